// The compiled-in settings. gpio_root is defined before default_config, so it is constructed
// first.
#include "app/config.h"

const std::string gpio_root = "/sys/class/gpio/";

#ifdef PINPUB_PINS
// The board's lines given to CMake with -DPINPUB_PINS, for inputs wired to other pins.
const ServerConfig default_config{{PINPUB_PINS}, 12345, "tcp://*:"};
#else
const ServerConfig default_config{{17, 23, 24}, 12345, "tcp://*:"};
#endif
