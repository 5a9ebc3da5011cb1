#!/usr/bin/python3
"""Plots the edge-to-subscriber latency distributions of the daemon and the floor from the
benchmark's results.json: a histogram on a logarithmic time axis and the cumulative
distribution. Writes latency.png next to the JSON file. Needs Debian's python3-matplotlib."""
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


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
    print("plot:", out)


if __name__ == "__main__":
    main()
