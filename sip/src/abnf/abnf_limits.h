// Bounds of every walk of the grammar engine (decoder and encoder).
#pragma once

#include <cstddef>

namespace abnf {

// Steps allowed per input byte (plus a constant); a legitimate text needs a small fraction.
constexpr size_t kStepsPerByte = 256;
constexpr size_t kStepsBase = 4096;
// Nesting limit of the walk (protects the thread's stack).
constexpr unsigned kMaxDepth = 1500;

}  // namespace abnf
