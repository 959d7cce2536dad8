// The console line: one line on standard error with the time, the process
// name and id, and the same text to the journal.
#pragma once

#include <string_view>

namespace tavelo {

void consoleLog(std::string_view message);

}  // namespace tavelo
