// The body of the watcher thread. It sleeps in poll(2) on the value files of all lines,
// refreshes every line whose file reports an edge, logs it, and sends one notification text
// ("pin:value", e.g. "24:1") per refreshed line on a PAIR socket connected to
// "inproc://notify", where the hub takes it. Its start hooks a rotary dial decoder to lines
// 23 and 24, behind a filter that keeps contact bounce from it (not from the notifications),
// which logs each dialed digit. A line whose value file has gone (unexported,
// its chip or board removed) is refreshed at most once more and then taken out of the poll
// with one log line, so the file's endless reports cannot make it spin. A line whose read
// failed otherwise is read again about every second until a read succeeds. It returns as soon
// as `stop_fd` becomes readable, also while a send waits for room, with its socket closed
// and the decoder's handlers taken off the lines again; any failure is thrown. From its
// start until it returns it is the only user of `lines`.
#pragma once

#include <zmq.hpp>

#include <string>
#include <vector>

#include "gpio.h"

void watch_gpios(std::vector<Gpio>& lines, zmq::context_t& context, int stop_fd);

// The notification text of a line: its pin number, ":", its stored value.
std::string notification_text(const Gpio& line);
