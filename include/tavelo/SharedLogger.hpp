// The library's shared system log as a host or a test sees it: attach a sink
// to receive every line it writes, and switch its info level on or off.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <tavelo/Export.hpp>

namespace tavelo::SharedLog {

// Receives one line: the subsystem (the bundle identifier), the category
// ("shared") and the message. The views live only for the call. A sink may be
// called from any thread, also from several at once; what it throws is dropped.
using Sink = std::function<void(std::string_view subsystem, std::string_view category, std::string_view message)>;

enum class SinkHandle : std::uint64_t {};

TAVELO_EXPORT SinkHandle addSink(Sink sink);
// No line that starts after the return reaches the sink; a line that another
// thread is delivering at that moment may still finish.
TAVELO_EXPORT void removeSink(SinkHandle handle);

// The info level is on unless switched off. While it is off, writing a line
// costs one level test and nothing else.
TAVELO_EXPORT void setInfoEnabled(bool enabled);
TAVELO_EXPORT bool isInfoEnabled();

}  // namespace tavelo::SharedLog
