// The daemon's settings. They are compiled in: there is no command line, configuration file
// or environment setting. Both objects here are constant for the whole life of the process.
#pragma once

#include <string>
#include <vector>

struct ServerConfig {
    std::vector<int> pins;        // the board's GPIO numbers, in the order the hub creates them
    unsigned int port;            // TCP port of the public endpoint
    std::string endpoint_prefix;  // endpoint text before the port
};

// Root of the kernel's sysfs GPIO interface, with its trailing slash.
extern const std::string gpio_root;

namespace pinpub {
// Folder of the kernel's GPIO character devices (gpiochipN), with its trailing slash.
inline constexpr char kDeviceRoot[] = "/dev/";
}  // namespace pinpub

// The board's lines 17, 23 and 24 (or those of the build option PINPUB_PINS); "tcp://*:" and
// port 12345.
extern const ServerConfig default_config;
