// The library's one logger, with subsystem equal to the bundle identifier and
// category "shared", and the function the text processor writes through.
#pragma once

#include <string_view>

#include <spdlog/logger.h>

namespace tavelo {

// Created on first use, also under concurrent first use, and never released.
spdlog::logger& tvSharedLogger();

// One line at the info level; nothing happens, not even a copy, while the
// info level is off.
void tvSharedLog(std::string_view message);

}  // namespace tavelo
