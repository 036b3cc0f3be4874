// The grammar engine's decoder program: the instruction set that abnf_vm.cpp compiles a
// grammar's nodes into and runs. Private to the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sip/abnf.h"

namespace abnf {

enum Opcode : uint8_t {
  kFail, kSet, kSetOr, kTest, kTestChoice, kSpan, kSpanLeaf, kLit, kLitOr, kLitCase,
  kLitCaseOr, kChoice, kCommit, kPartialCommit, kJmp, kCall, kTestCall, kRet, kCloseRet, kOpen,
  kEmptyLeaf, kDispatch, kMark, kProgress, kWalk, kSpanOne, kTestSpanChoice,
  kOpcodeCount
};

struct Inst {
  uint8_t op = kFail;
  uint16_t x = 0;
  uint32_t a = 0, b = 0, c = 0;
};

// Instructions, the entry of each rule, the character sets and literals (lower case where case
// does not matter) they use, and jump tables.
struct Grammar::Program {
  std::vector<Inst> prog;
  std::vector<uint32_t> ruleEntry;
  std::vector<CharSet> sets;
  std::vector<std::string> lits;
  std::vector<uint32_t> jump;
  bool ok = false;
};

}  // namespace abnf
