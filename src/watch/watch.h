// The body of the watcher thread. It waits for the reports of its edge source (the lines'
// sysfs value files, or a character-device line request), logs a heartbeat after every wait,
// lets the source refresh every reported line, logs it, and sends one notification text
// ("pin:value", e.g. "24:1") per refreshed line on a PAIR socket connected to
// "inproc://notify", where the hub takes it. Its start reads every line once more through the
// source and hooks a rotary dial decoder to lines 23 and 24, behind a filter that keeps
// contact bounce from it (not from the notifications), which logs each dialed digit.
// It returns as soon as `stop_fd` becomes readable, also while a send waits for room, with
// its socket closed and the decoder's handlers taken off the lines again; any failure is
// thrown. From its start until it returns it is the only user of `lines` and `edges`.
#pragma once

#include <zmq.hpp>

#include <string>
#include <vector>

#include "edge_source.h"
#include "gpio.h"

void watch_gpios(std::vector<Gpio>& lines, EdgeSource& edges, zmq::context_t& context, int stop_fd);

// The notification text of a line: its pin number, ":", its stored value.
std::string notification_text(const Gpio& line);
