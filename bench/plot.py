#!/usr/bin/python3
"""Plots the edge-to-subscriber latency distributions of the daemon and the floor from the
benchmark's results.json: a histogram on a logarithmic time axis and the cumulative
distribution. Writes latency.png next to the JSON file. Needs Debian's python3-matplotlib.

The time axes carry plain numbers in µs (200, 500, 1000, ..., 10k), as many as the range of the
samples needs to read values off: every 1-2-5 step over several decades, more steps within
one. It fails when fewer than three labelled ticks fall inside the samples' range."""
import json
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FixedLocator, FuncFormatter, LogLocator, NullFormatter  # noqa: E402


def log_ticks(low, high):
    """The labelled values of a log axis from `low` to `high`: the steps of each decade that
    give at least five labels in the range, from 1-2-5 for wide ranges to every integer step."""
    ticks = []
    for steps in ((1, 2, 5), (1, 2, 3, 5, 7), (1, 1.5, 2, 3, 4, 5, 6, 7, 8)):
        decade = 10 ** math.floor(math.log10(low))
        ticks = []
        while decade <= high:
            ticks += [step * decade for step in steps if low <= step * decade <= high]
            decade *= 10
        if len(ticks) >= 5:
            break
    return ticks


def tick_text(value):
    """200, 1500, 5000, then 10k, 20k: short enough that neighbouring labels never touch."""
    return f"{value / 1000:g}k" if value >= 10000 else f"{value:g}"


def label_axis(axis, low, high):
    ticks = log_ticks(low, high)
    axis.xaxis.set_major_locator(FixedLocator(ticks))
    axis.xaxis.set_major_formatter(FuncFormatter(lambda value, _: tick_text(value)))
    axis.xaxis.set_minor_locator(LogLocator(base=10, subs=range(1, 10)))
    axis.xaxis.set_minor_formatter(NullFormatter())
    axis.set_xlim(low / 1.05, high * 1.05)
    return ticks


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: plot.py RESULTS.json")
    path = sys.argv[1]
    with open(path) as f:
        results = json.load(f)
    series = [(name, sorted(results[name]["latency_us"])) for name in ("daemon", "floor")]
    series = [(name, values) for name, values in series if values]
    if not series:
        sys.exit("plot.py: no latency samples in " + path)

    low = min(values[0] for _, values in series)
    high = max(values[-1] for _, values in series)
    edges = [low * (high / low) ** (i / 60) for i in range(61)] if high > low else 30

    figure, (hist, cdf) = plt.subplots(1, 2, figsize=(12, 4.5))
    for name, values in series:
        hist.hist(values, bins=edges, histtype="step", linewidth=1.5, label=f"{name} (n={len(values)})")
        cdf.plot(values, [(i + 1) / len(values) for i in range(len(values))], label=name)
    for axis in (hist, cdf):
        axis.set_xscale("log")
        ticks = label_axis(axis, low, high)
        axis.set_xlabel("edge to SUB receive (µs)")
        axis.grid(True, which="both", alpha=0.3)
        axis.legend()
    hist.set_ylabel("edges")
    hist.set_title("latency distribution")
    cdf.set_ylabel("fraction of edges")
    cdf.set_title("cumulative")
    figure.suptitle(f"pinpub: edge to subscriber over TCP, daemon vs floor ({results.get('mode', '?')} run)")
    figure.tight_layout()
    out = os.path.join(os.path.dirname(os.path.abspath(path)), "latency.png")
    figure.savefig(out, dpi=100)
    print("plot:", out, "- latency axis labelled at", ", ".join(tick_text(t) for t in ticks), "µs")
    if len(ticks) < 3:
        sys.exit(f"plot.py: only {len(ticks)} labelled ticks between {low:g} and {high:g} µs")


if __name__ == "__main__":
    main()
