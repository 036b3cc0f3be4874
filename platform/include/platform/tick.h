// Millisecond tick: the stand-in of the system millisecond tick and timeGetTime.
#pragma once
#include <cstdint>

namespace orv {

// Milliseconds of CLOCK_MONOTONIC as a wrapping unsigned 32-bit value. Compare two ticks by
// unsigned subtraction: `tickMs() - start >= timeout` stays right across the wrap.
uint32_t tickMs();

}  // namespace orv
