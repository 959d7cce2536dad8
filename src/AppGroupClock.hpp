// The clock the session record's time rules read, which tests set so that
// each boundary is met exactly.
#pragma once

#include <chrono>
#include <functional>

namespace tavelo::appgroup {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Installs `clock` for every thread; an empty one restores the system clock.
// Meant for tests, which set it while no session call runs.
void setClock(Clock clock);

std::chrono::system_clock::time_point now();

}  // namespace tavelo::appgroup
