// Shared by the grammar engine's files: the bounds of every walk (decoder and encoder) and
// the case-folding tables of literal compares.
#pragma once

#include <cstddef>

namespace abnf {

// Steps allowed per input byte (plus a constant); a legitimate text needs a small fraction.
constexpr size_t kStepsPerByte = 256;
constexpr size_t kStepsBase = 4096;
// Nesting limit of the walk (protects the thread's stack).
constexpr unsigned kMaxDepth = 1500;

// One level deeper in a walk; beyond the depth limit false, with the budget gone so that the
// whole walk gives up (it reports itself exhausted).
inline bool enterLevel(unsigned& depth, size_t& budget) {
  if (++depth <= kMaxDepth) return true;
  --depth;
  budget = 0;
  return false;
}

// ASCII lower case (literals of the grammar are ASCII; other bytes are left as they are), and
// the identity for case-sensitive compares.
struct CaseTable {
  unsigned char t[256];
  constexpr explicit CaseTable(bool fold) : t() {
    for (int i = 0; i < 256; ++i) t[i] = fold && i >= 'A' && i <= 'Z' ? (unsigned char)(i + 32) : (unsigned char)i;
  }
};
inline constexpr CaseTable kLower(true);
inline constexpr CaseTable kSame(false);

}  // namespace abnf
