#pragma once
// The table every benchmark prints: each figure beside its reference,
// measured in the same run, and their ratio.

#include <string>
#include <vector>

namespace camera_testing {

constexpr double kMiB = 1024.0 * 1024.0;

double median(std::vector<double> values);

// One line: the figure, its reference, their ratio (figure / reference
// unless given) and the goal for that ratio.
void print_figure(const std::string& what, double figure, const std::string& unit, double reference,
                  const std::string& reference_name, const std::string& goal, double ratio = -1);

}  // namespace camera_testing
