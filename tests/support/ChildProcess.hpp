// Runs one test of the current test binary in a second, real process that
// shares this process's home and configuration folders.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavelo::testing {

// Environment variable a child test sees; the test skips unless it is set.
inline constexpr const char* kChildProcessVariable = "TAVELO_TEST_CHILD";

// Starts /proc/self/exe with --gtest_filter=`testName`, the extra environment
// and kChildProcessVariable set, waits, and returns its exit status (-1 when
// it could not run).
int runChildTest(const std::string& testName, const std::vector<std::pair<std::string, std::string>>& environment);

}  // namespace tavelo::testing
