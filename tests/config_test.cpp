// The compiled-in settings: the lines this build was configured for (17, 23 and 24 unless
// PINPUB_PINS named others), the public endpoint and the sysfs root. The pins, default or
// PINPUB_PINS, are the board's own numbers (GPIO17 of a Raspberry Pi is 17 on every kernel);
// the daemon finds the kernel's line for each at start, so they go into the settings as given.
#include <gtest/gtest.h>

#include <vector>

#include "app/config.h"

namespace {

TEST(ConfigTest, WatchesTheConfiguredLinesInOrder)
{
    EXPECT_EQ(default_config.pins, (std::vector<int>{PINPUB_EXPECTED_PINS}));
}

TEST(ConfigTest, PublishesOnTcpPort12345OfEveryInterface)
{
    EXPECT_EQ(default_config.endpoint_prefix + std::to_string(default_config.port), "tcp://*:12345");
    EXPECT_EQ(gpio_root, "/sys/class/gpio/");
}

}  // namespace
