// The benchmark's clock and the small conversions every measurement uses.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

inline std::string errno_text(const std::string& what)
{
    return what + ": " + strerror(errno);
}

}  // namespace bench
