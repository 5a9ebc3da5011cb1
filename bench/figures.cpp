// Percentiles and the table's formats.
#include "figures.h"

#include <algorithm>

namespace bench {

Percentiles percentiles(std::vector<double> values)
{
    Percentiles p;
    p.count = values.size();
    if (values.empty()) {
        return p;
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        const size_t index = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
        return values[std::min(index, values.size() - 1)];
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    p.max = values.back();
    return p;
}

void row(const char* label, const std::string& daemon, const std::string& floor, const std::string& ratio)
{
    printf("  %-40s %14s %14s %8s\n", label, daemon.c_str(), floor.c_str(), ratio.c_str());
}

std::string num(double v, const char* format)
{
    char area[48];
    snprintf(area, sizeof area, format, v);
    return area;
}

std::string ratio(double a, double b)
{
    return b > 0 ? num(a / b, "%.2f") : "-";
}

}  // namespace bench
