#pragma once
// Order statistics of a set of samples and the texts the table shows them in.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct Summary {
    double median = 0;  // in the unit the samples were given in
    double p99 = 0;     // nearest rank: the smallest sample at or above 99 % of them
    double max = 0;
    std::size_t n = 0;
};

// Summary of the samples (taken by value: they are sorted). All zero when empty.
Summary summarize(std::vector<double> samples);

double to_ms(std::chrono::nanoseconds d);

// "0.412 ms", "12.3 ms", "1.52 s": three significant digits or so.
std::string format_ms(double ms);
// "1.9×"; "n/a" for a zero or negative base.
std::string format_ratio(double value, double base);
std::string format_number(double v, int decimals);
// "1,000,000".
std::string format_count(long long n);

}  // namespace bench
