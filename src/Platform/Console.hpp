// The console line: one line on standard error with the time, the process
// name and id, and the same text to the journal.
#pragma once

#include <sys/uio.h>

#include <string_view>

namespace tavelo {

void consoleLog(std::string_view message);

// sd_journal_sendv for every journal entry of the library.
int journalSend(const iovec* fields, int count);

}  // namespace tavelo
