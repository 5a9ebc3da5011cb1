// Captures the daemon's log in a test: while a LogCapture lives, standard output (the
// destination of L::log) goes into a string, read back as messages without time stamps.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture() : old_(std::cout.rdbuf(text_.rdbuf())) {}
    ~LogCapture() { std::cout.rdbuf(old_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every log line so far, without its time stamp and the two spaces after it; an empty
    // line stays empty, a line without a stamp is marked.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        std::istringstream lines(text_.str());
        for (std::string line; std::getline(lines, line);) {
            const size_t gap = line.find("  ");
            if (line.empty()) {
                out.push_back(line);
            } else {
                out.push_back(gap == std::string::npos ? "<no stamp> " + line : line.substr(gap + 2));
            }
        }
        return out;
    }

    std::string raw() const { return text_.str(); }

    void clear() { text_.str(""); }

private:
    std::stringstream text_;
    std::streambuf* old_;
};
