// The daemon's settings. They are compiled in: there is no command line, configuration file
// or environment setting (the CURVE keys of kCurveFolder, when there, are the one exception). Both objects here are constant for the whole life of the process.
#pragma once

#include <string>
#include <vector>

struct ServerConfig {
    std::vector<int> pins;  // the board's GPIO numbers, in the order the hub creates them
    unsigned int port;  // TCP port of the public endpoint
    std::string endpoint_prefix;  // endpoint text before the port
};

// Root of the kernel's sysfs GPIO interface, with its trailing slash.
extern const std::string gpio_root;

namespace pinpub {
// Folder of the kernel's GPIO character devices (gpiochipN), with its trailing slash.
inline constexpr char kDeviceRoot[] = "/dev/";
// Folder of the public socket's CURVE keys, with its trailing slash: with a server.key in
// it, only the clients whose public keys are in its clients/ get in (see
// curve/curve_keys.h). The one file the daemon reads that is no part of the board.
inline constexpr char kCurveFolder[] = "/etc/pinpub/curve/";
}  // namespace pinpub

// The board's lines 17, 23 and 24 (or those of the build option PINPUB_PINS); "tcp://*:" and
// port 12345.
extern const ServerConfig default_config;
