// The figures' shapes shared by every measurement: percentiles of a set of samples, the
// table's row and number formats, and a tiny JSON writer for results.json (objects, arrays,
// numbers and plain strings).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
    size_t count = 0;
};

Percentiles percentiles(std::vector<double> values);

// One row of the table: label, the daemon's figure, the floor's, their ratio.
void row(const char* label, const std::string& daemon, const std::string& floor, const std::string& ratio);
std::string num(double v, const char* format = "%.0f");
// a / b with two decimals, or "-" when b is not positive.
std::string ratio(double a, double b);

class Json {
public:
    std::string text;
    void open(char c)
    {
        comma();
        text += c;
        first_ = true;
    }
    void close(char c)
    {
        text += c;
        first_ = false;
    }
    void key(const std::string& k)
    {
        comma();
        text += "\"" + k + "\":";
        first_ = true;
    }
    void number(double v)
    {
        comma();
        char area[40];
        snprintf(area, sizeof area, "%.6g", v);
        text += area;
    }
    void string(const std::string& s)
    {
        comma();
        text += "\"" + s + "\"";
    }
    void boolean(bool b)
    {
        comma();
        text += b ? "true" : "false";
    }
    void numbers(const std::vector<double>& values)
    {
        open('[');
        for (const double v : values) {
            number(v);
        }
        close(']');
    }
    void field(const std::string& k, double v)
    {
        key(k);
        number(v);
    }
    void stats(const std::string& k, const Percentiles& p)
    {
        key(k);
        open('{');
        field("p50_us", p.p50);
        field("p99_us", p.p99);
        field("max_us", p.max);
        field("count", static_cast<double>(p.count));
        close('}');
    }

private:
    void comma()
    {
        if (!first_) {
            text += ',';
        }
        first_ = false;
    }
    bool first_ = true;
};

}  // namespace bench
