/*
 * Turns sample sets into median, 99th percentile and maximum, and formats times, ratios and counts
 * as text for the table.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

Summary summarize(std::vector<double> samples) {
    Summary s;
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    s.n = samples.size();
    const std::size_t mid = s.n / 2;
    // Example: samples 1, 2, 3, 4 give (2 + 3) / 2 = 2.5; samples 1, 2, 3 give 2.
    s.median = (s.n % 2 == 1) ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2.0;
    // Nearest rank: 50 samples give ceil(49.5) = 50, the largest; 200 give 198, the 198th
    // smallest; the clamp keeps the rank at least 1.
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(s.n)));
    s.p99 = samples[std::clamp<std::size_t>(rank, 1, s.n) - 1];
    s.max = samples.back();
    return s;
}

double to_ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

std::string format_number(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string format_count(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    // Digits are grouped without the sign: 1234567 gets commas inserted at 4 and then at 1, giving
    // 1,234,567.
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
    return n < 0 ? "-" + digits : digits;
}

std::string format_ms(double ms) {
    // Fewer decimals as the value grows: 12.34 gives "12.3 ms", 1520 gives "1.52 s", 12500 gives
    // "12.5 s".
    if (ms >= 1000.0) return format_number(ms / 1000.0, ms >= 10000.0 ? 1 : 2) + " s";
    if (ms >= 100.0) return format_number(ms, 0) + " ms";
    if (ms >= 10.0) return format_number(ms, 1) + " ms";
    if (ms >= 1.0) return format_number(ms, 2) + " ms";
    return format_number(ms, 3) + " ms";
}

std::string format_ratio(double value, double base) {
    if (base <= 0) return "n/a";
    const double r = value / base;
    // Example: 3.8 against a base of 2 gives 1.9, shown with one decimal as "1.9×".
    return format_number(r, r >= 10.0 ? 0 : (r >= 1.0 ? 1 : 2)) + "×";
}

}  // namespace bench
