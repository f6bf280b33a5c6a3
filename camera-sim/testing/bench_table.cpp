/*
 * Computes the median of timing samples and prints one aligned benchmark row that pairs a figure
 * with its reference and their ratio.
 */
#include "bench_table.h"

#include <algorithm>
#include <cstdio>

namespace camera_testing {

// Sorts its own copy; an empty list gives 0 and an even count averages the middle two, so
// {4,1,3,2} gives 2.5.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void print_figure(const std::string& what, double figure, const std::string& unit, double reference,
                  const std::string& reference_name, const std::string& goal, double ratio)
{
    // A negative ratio means work it out; a reference of zero or less gives ratio 0 instead of a
    // division.
    if (ratio < 0)
        ratio = reference > 0 ? figure / reference : 0.0;
    std::printf("%-52s %9.2f %-6s | %-34s %9.2f %-6s | ratio %5.2f (goal %s)\n", what.c_str(), figure, unit.c_str(),
                reference_name.c_str(), reference, unit.c_str(), ratio, goal.c_str());
    std::fflush(stdout);
}

}  // namespace camera_testing
