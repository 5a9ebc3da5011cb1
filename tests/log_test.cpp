// The layout of a log line: the time stamp text, the two spaces after it, and the stream
// that only names the destination.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "log.h"

namespace {

// Runs the test body with the time zone set to `zone`, restoring the old setting after.
class ZoneTest : public ::testing::Test {
protected:
    void use_zone(const char* zone)
    {
        const char* old = getenv("TZ");
        had_old_ = old != nullptr;
        if (had_old_) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    void TearDown() override
    {
        if (had_old_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_old_ = false;
    std::string old_;
};

// 2026-12-31 09:03:27 UTC
constexpr time_t instant = 1798707807;

struct MillisCase {
    suseconds_t micros;
    const char* text;
};

TEST_F(ZoneTest, MillisecondsHaveNoLeadingZeros)
{
    use_zone("UTC");
    const MillisCase cases[] = {
        {0, "UTC 2026-12-31 09:03:27.0"},       {7000, "UTC 2026-12-31 09:03:27.7"},
        {7999, "UTC 2026-12-31 09:03:27.7"},    {70000, "UTC 2026-12-31 09:03:27.70"},
        {700000, "UTC 2026-12-31 09:03:27.700"}, {999999, "UTC 2026-12-31 09:03:27.999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_timestamp(timeval{instant, c.micros}), c.text) << c.micros << " us";
    }
}

TEST_F(ZoneTest, LocalTimeAndZoneAbbreviation)
{
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(format_timestamp(timeval{instant, 45000}), "CET 2026-12-31 10:03:27.45");
    // 2026-07-01 12:00:00 UTC, summer time
    EXPECT_EQ(format_timestamp(timeval{1782907200, 0}), "CEST 2026-07-01 14:00:00.0");
}

TEST_F(ZoneTest, LineStartsWithStampAndTwoSpaces)
{
    use_zone("UTC");
    std::ostringstream out;
    log_begin(out, "hello") << " world" << std::endl;
    log_begin(out, 17) << std::endl;
    log_begin(out, 12345u) << std::endl;

    std::istringstream lines(out.str());
    const char* expected[] = {"hello world", "17", "12345"};
    for (const char* message : expected) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        ASSERT_EQ(line.rfind("UTC ", 0), 0u) << line;
        // "UTC YYYY-MM-DD HH:MM:SS." is 24 characters, then one to three digits.
        const size_t gap = line.find("  ");
        ASSERT_NE(gap, std::string::npos) << line;
        EXPECT_GE(gap, 25u);
        EXPECT_LE(gap, 27u);
        EXPECT_EQ(line.substr(gap + 2), message);
    }
    std::string rest;
    EXPECT_FALSE(std::getline(lines, rest));
}

TEST(Logstream, PointsAtStdoutAndDiscardsOwnText)
{
    EXPECT_EQ(L::log.dest, &std::cout);
    testing::internal::CaptureStdout();
    L::log << "lost" << 42 << std::endl;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(L::log.good());
}

TEST(Printable, EscapesEverythingButPrintableAscii)
{
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"17:", "17:"},
        {std::string("\x01" "17", 3), "\\x0117"},
        {std::string("\0", 1), "\\x00"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {"\xe2\x99\xa5 ~", "\\xe2\\x99\\xa5 ~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.in), c.out);
    }
}

}  // namespace
