// The subscription-flood measurement of pinpub-bench: one XSUB peer of a program's port sends
// the same subscription message as fast as its connection takes it, for a given time, while
// the program's resident memory is read every 10 ms and the lines its log gains are counted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

struct FloodFigures {
    long rss_before_kib = 0;  // just before the flood
    long rss_peak_kib = 0;  // the most during it
    double seconds = 0;  // how long it lasted
    double messages_per_second = 0;  // sends of the peer (its socket drops what does not fit)
    double log_lines_per_second = 0;  // lines the program's log gained
};

// Floods 127.0.0.1:`port` of the process `pid`, whose standard output goes to `log_path`.
FloodFigures measure_subscription_flood(pid_t pid, int port, const std::string& log_path,
                                        std::chrono::duration<double> duration);
