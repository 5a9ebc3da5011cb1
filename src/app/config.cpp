// The compiled-in settings. gpio_root is defined before default_config, so it is constructed
// first.
#include "config.h"

const std::string gpio_root = "/sys/class/gpio/";

const ServerConfig default_config{{17, 23, 24}, 12345, "tcp://*:"};
