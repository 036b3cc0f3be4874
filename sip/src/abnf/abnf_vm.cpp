// The decoder's program: the rule tables compiled, when a grammar is built, into instructions
// that one loop executes (ordered choice with a stack of choice points, the way parsing
// machines for PEGs work). The program is derived from the same node table the plain walk
// interprets and matches exactly what that walk matches: the tests and fuzzers compare the
// two on every input.
//
// What the compilation decides once instead of per visit:
// - a part that cannot start with the next character (its first set) is skipped or fails with
//   one test, without a choice point; a choice that needs two characters and whose second one
//   cannot follow is skipped likewise;
// - a single-character or literal choice takes its text and leaves the alternation in one
//   instruction; wide alternations jump straight to the candidates of the next character;
// - runs of one character class are scanned in place;
// - captured rules are subroutines that open and close their tree node; a rule that matches
//   the empty text whenever the next character cannot start it adds its empty leaf in place;
// - nodes that hold themselves (recursive rules such as comments) become subroutines; any
//   other shape the compiler does not handle is handed to the recursive walk.
//
// Work bounds: every choice point, call and loop iteration costs a step of the same budget as
// the walk, a run costs one step a character, and the stack of choice points and calls is
// limited to the walk's depth limit.
#include <algorithm>
#include <map>

#include "sip/abnf.h"
#include "abnf/abnf_internal.h"
#include "abnf/abnf_program.h"

namespace abnf {

namespace {

constexpr uint32_t kNone = UINT32_MAX;
// Largest program a grammar may compile into; beyond it the decoder walks the tables.
constexpr size_t kMaxProgram = 1u << 20;
// Repetitions with more mandatory or optional elements than this go to the recursive walk.
constexpr uint32_t kMaxUnrolled = 8;

}  // namespace

class ProgramBuilder {
 public:
  explicit ProgramBuilder(Grammar& g) : g_(g) {}

  bool build() {
    auto& prog = g_.program_->prog;
    prog.clear();
    emit(kFail);  // pc 0: the shared failure
    g_.program_->ruleEntry.assign(g_.rules_.size(), kNone);
    for (uint32_t r = 0; r < g_.rules_.size() && ok_; ++r) {
      g_.program_->ruleEntry[r] = pc();
      const auto& rl = g_.rules_[r];
      if (rl.capture) emit(kOpen, r);
      inProgress_.assign(g_.nodes_.size(), 0);
      node(rl.body);
      emit(rl.capture ? kCloseRet : kRet);
    }
    // Subroutines of nodes that hold themselves.
    while (ok_ && !pendingSubs_.empty()) {
      uint32_t ni = pendingSubs_.back();
      pendingSubs_.pop_back();
      subEntry_[ni] = pc();
      inProgress_.assign(g_.nodes_.size(), 0);
      inProgress_[ni] = 1;
      body(ni);
      emit(kRet);
    }
    if (!ok_) return false;
    // A call opens the captured rule's node itself and enters after the rule's own opening.
    for (auto [at, r] : ruleCalls_) prog[at].b = g_.program_->ruleEntry[r] + (g_.rules_[r].capture ? 1 : 0);
    for (auto [at, ni] : subCalls_) prog[at].b = subEntry_[ni];
    return true;
  }

 private:
  Grammar& g_;
  bool ok_ = true;
  std::vector<uint8_t> inProgress_;
  std::map<uint32_t, uint32_t> subEntry_;
  std::vector<uint32_t> pendingSubs_;
  std::vector<std::pair<uint32_t, uint32_t>> ruleCalls_, subCalls_;
  std::map<std::vector<uint64_t>, uint32_t> setIndex_;

  uint32_t pc() const { return uint32_t(g_.program_->prog.size()); }
  uint32_t emit(uint8_t op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint16_t x = 0) {
    if (g_.program_->prog.size() >= kMaxProgram) {
      ok_ = false;
      return 0;
    }
    Inst in;
    in.op = op;
    in.a = a;
    in.b = b;
    in.c = c;
    in.x = x;
    g_.program_->prog.push_back(in);
    return pc() - 1;
  }
  // Points the jump of instruction `at` (field b, or c) to the current end of the program.
  void land(uint32_t at) {
    if (ok_) g_.program_->prog[at].b = pc();
  }
  void landC(uint32_t at) {
    if (ok_) g_.program_->prog[at].c = pc();
  }
  uint32_t set(const Grammar::CharSet& s) {
    std::vector<uint64_t> key(s.w, s.w + 4);
    auto it = setIndex_.find(key);
    if (it != setIndex_.end()) return it->second;
    uint32_t i = uint32_t(g_.program_->sets.size());
    g_.program_->sets.push_back(s);
    setIndex_.emplace(std::move(key), i);
    return i;
  }
  uint32_t lit(const std::string& text, bool caseSensitive) {
    uint32_t i = uint32_t(g_.program_->lits.size());
    std::string l = text;
    if (!caseSensitive)
      for (auto& ch : l) ch = char(kLower.t[static_cast<unsigned char>(ch)]);
    g_.program_->lits.push_back(std::move(l));
    return i;
  }
  const Grammar::Node& n(uint32_t ni) const { return g_.nodes_[ni]; }
  bool nullable(uint32_t ni) const { return g_.nodes_[ni].nullable(); }

  // A test that jumps to the returned instruction's target when the next character cannot
  // start node `ni` (only for nodes that cannot match the empty text).
  uint32_t guard(uint32_t ni) { return emit(kTest, set(g_.first_[ni]), kNone, kNone); }
  // A choice point whose failure goes to field b; for a node that cannot match the empty text,
  // taken only when the next character can start it (and, for a node of two or more
  // characters, when the one after can come second); else straight to b.
  uint32_t choicePoint(uint32_t ni, bool second) {
    if (nullable(ni)) return emit(kChoice, 0, kNone);
    const auto& nd = n(ni);
    if (nd.op == Grammar::Op::Seq && nd.count >= 2) {
      // A run that may be empty, then a part that cannot: the part must start where the run
      // ends (a run takes all it can), so both are tested before the choice point is made
      // (the optional folded-line start of linear white space).
      uint32_t k0 = g_.kids_[nd.first], k1 = g_.kids_[nd.first + 1];
      const auto& r0 = n(k0);
      if (r0.op == Grammar::Op::Rep && (r0.flags & Grammar::kRun) && r0.min == 0 && r0.max == UINT32_MAX &&
          !nullable(k1))
        return emit(kTestSpanChoice, set(g_.first_[g_.kids_[r0.first]]), kNone, set(g_.first_[k1]));
    }
    uint32_t sec = second && (n(ni).flags & Grammar::kLong) ? set(g_.second_[ni]) : kNone;
    return emit(kTestChoice, set(g_.first_[ni]), kNone, sec);
  }

  void node(uint32_t ni) {
    if (!ok_) return;
    if (inProgress_[ni]) {  // the node holds itself: call its subroutine
      if (!subEntry_.count(ni)) {
        subEntry_[ni] = kNone;
        pendingSubs_.push_back(ni);
      }
      subCalls_.push_back({emit(kCall, kNone, kNone), ni});
      return;
    }
    inProgress_[ni] = 1;
    body(ni);
    inProgress_[ni] = 0;
  }

  void body(uint32_t ni) {
    const auto& nd = n(ni);
    switch (nd.op) {
      case Grammar::Op::Empty: return;
      case Grammar::Op::Class: emit(kSet, set(g_.first_[ni])); return;
      case Grammar::Op::Lit:
      case Grammar::Op::LitCase: {
        const std::string& l = g_.lits_[nd.ref];
        emit(nd.op == Grammar::Op::Lit ? kLit : kLitCase, lit(l, nd.op == Grammar::Op::LitCase),
             uint32_t(l.size()));
        return;
      }
      case Grammar::Op::Ref: ref(nd.ref); return;
      case Grammar::Op::Seq:
        for (uint32_t k = 0; k < nd.count; ++k) node(g_.kids_[nd.first + k]);
        return;
      case Grammar::Op::Alt: alt(ni); return;
      case Grammar::Op::Rep: rep(ni); return;
    }
  }

  void ref(uint32_t r) {
    const auto& rl = g_.rules_[r];
    const auto& body = n(rl.body);
    if (rl.capture && body.op == Grammar::Op::Rep && (body.flags & Grammar::kRun) && r <= UINT16_MAX) {
      // A captured run: its leaf in one instruction.
      emit(kSpanLeaf, set(g_.first_[g_.kids_[body.first]]), body.min, body.max, uint16_t(r));
      return;
    }
    if (g_.ruleEmptyOnMiss_[r]) {
      // The next character cannot start the body: the rule matches the empty text there.
      uint32_t t = emit(kTest, set(g_.first_[rl.body]), kNone, kNone);
      ruleCalls_.push_back({emit(kCall, rl.capture ? r : kNone, kNone), r});
      uint32_t j = emit(kJmp, 0, kNone);
      land(t);
      if (rl.capture) emit(kEmptyLeaf, r);
      land(j);
      return;
    }
    if (!nullable(rl.body))  // the next character must be able to start the body
      ruleCalls_.push_back({emit(kTestCall, rl.capture ? r : kNone, kNone, set(g_.first_[rl.body])), r});
    else
      ruleCalls_.push_back({emit(kCall, rl.capture ? r : kNone, kNone), r});
  }

  // Ordered choice among `kids`; a failure of the last one is the alternation's failure.
  // `firstKnown`: the next character is known to be able to start every choice that cannot
  // match the empty text (a block of a dispatch table).
  void choices(const uint32_t* kids, uint32_t count, bool firstKnown) {
    std::vector<uint32_t> toEnd;
    for (uint32_t k = 0; k < count && ok_; ++k) {
      uint32_t ki = kids[k];
      const auto& c = n(ki);
      bool last = k + 1 == count;
      if (c.op == Grammar::Op::Class) {  // one character: take it and leave
        toEnd.push_back(emit(kSetOr, set(g_.first_[ki]), kNone));
        if (last) emit(kFail);
        continue;
      }
      if (c.op == Grammar::Op::Lit || c.op == Grammar::Op::LitCase) {
        const std::string& l = g_.lits_[c.ref];
        toEnd.push_back(emit(c.op == Grammar::Op::Lit ? kLitOr : kLitCaseOr,
                             lit(l, c.op == Grammar::Op::LitCase), kNone, uint32_t(l.size())));
        if (last) emit(kFail);
        continue;
      }
      const bool longOne = !nullable(ki) && (c.flags & Grammar::kLong);
      if (last) {
        if (!nullable(ki) && (!firstKnown || longOne)) {
          const Grammar::CharSet all = allChars();
          emit(kTest, set(firstKnown ? all : g_.first_[ki]), 0, longOne ? set(g_.second_[ki]) : kNone);
        }
        node(ki);
        continue;
      }
      uint32_t ch;
      if (firstKnown && !nullable(ki)) {
        if (longOne) {
          const Grammar::CharSet all = allChars();
          ch = emit(kTestChoice, set(all), kNone, set(g_.second_[ki]));
        } else {
          ch = emit(kChoice, 0, kNone);
        }
      } else {
        ch = choicePoint(ki, true);
      }
      node(ki);
      toEnd.push_back(emit(kCommit, 0, kNone, kNone));
      land(ch);
    }
    if (count == 0) emit(kFail);
    for (uint32_t t : toEnd) land(t);
  }
  static Grammar::CharSet allChars() {
    Grammar::CharSet a;
    for (auto& w : a.w) w = ~uint64_t(0);
    return a;
  }

  void alt(uint32_t ni) {
    const auto& nd = n(ni);
    if (nd.dispatch < 0) {
      choices(g_.kids_.data() + nd.first, nd.count, false);
      return;
    }
    // A jump per next character to the block of the choices that can start with it.
    const auto& d = g_.dispatch_[size_t(nd.dispatch)];
    uint32_t table = uint32_t(g_.program_->jump.size());
    g_.program_->jump.resize(g_.program_->jump.size() + 257, 0);
    emit(kDispatch, table);
    std::map<std::vector<uint32_t>, uint32_t> blocks;
    std::vector<uint32_t> toEnd;
    for (unsigned slot = 0; slot <= 256 && ok_; ++slot) {
      std::vector<uint32_t> list(d.kids.begin() + d.start[slot], d.kids.begin() + d.start[slot + 1]);
      if (list.empty()) continue;  // the shared failure
      auto it = blocks.find(list);
      if (it == blocks.end()) {
        uint32_t at = pc();
        choices(list.data(), uint32_t(list.size()), true);
        toEnd.push_back(emit(kJmp, 0, kNone));
        it = blocks.emplace(std::move(list), at).first;
      }
      g_.program_->jump[table + slot] = it->second;
    }
    for (uint32_t t : toEnd) land(t);
  }

  void rep(uint32_t ni) {
    const auto& nd = n(ni);
    uint32_t ki = g_.kids_[nd.first];
    if (nd.flags & Grammar::kRun) {
      emit(kSpan, set(g_.first_[ki]), nd.min, nd.max);
      return;
    }
    bool bounded = nd.max != UINT32_MAX;
    if (nd.min > nd.max || nd.min > kMaxUnrolled || (bounded && nd.max - nd.min > kMaxUnrolled)) {
      emit(kWalk, ni);
      return;
    }
    const bool null = nullable(ki);
    std::vector<uint32_t> toEnd;
    for (uint32_t i = 0; i < nd.min && ok_; ++i) {
      // An element that takes no text counts once and ends the repetition: short of the
      // minimum that is a failure, at the minimum the repetition is complete.
      if (null) emit(kMark);
      node(ki);
      if (null) {
        uint32_t p = emit(kProgress, 0, kNone);
        if (i + 1 == nd.min) toEnd.push_back(p);
      }
    }
    if (nd.max == nd.min) {
      for (uint32_t t : toEnd) land(t);
      return;
    }
    if (!bounded) {
      // One choice point for the whole loop, moved on after each element; the loop ends when
      // the next character cannot start an element, when an element fails (back to the end of
      // the previous one) or when an element takes no text (it counts once).
      // Elements that are single characters taken by a class (an alternation whose first
      // candidate for the character is a class) are scanned in place, before and between the
      // walked ones.
      uint16_t one = 0;
      if (g_.one_[ki].any()) {
        uint32_t os = set(g_.one_[ki]);
        if (os < UINT16_MAX) {
          one = uint16_t(os + 1);
          emit(kSpanOne, os);
        }
      }
      uint32_t ch = choicePoint(ki, false);
      uint32_t head = pc();
      node(ki);
      uint32_t pcm = emit(kPartialCommit, null ? kNone : set(g_.first_[ki]), head, kNone, one);
      land(ch);
      landC(pcm);
    } else {
      std::vector<uint32_t> noProgress;
      for (uint32_t i = nd.min; i < nd.max && ok_; ++i) {
        uint32_t ch = choicePoint(ki, false);
        node(ki);
        uint32_t cm = emit(kCommit, 0, kNone, kNone);
        if (null) noProgress.push_back(cm);  // an empty element is counted and ends it
        land(cm);
        toEnd.push_back(ch);
      }
      for (uint32_t t : noProgress) landC(t);
    }
    for (uint32_t t : toEnd) land(t);
  }
};

void Grammar::compileProgram() {
  program_ = std::make_shared<Program>();
  ProgramBuilder b(*this);
  program_->ok = b.build();
  if (!program_->ok) {
    program_->prog.clear();
    program_->jump.clear();
  }
}

namespace {

struct Entry {
  uint32_t pc;    // choice: where to go on failure; call: where to return
  uint32_t tree;  // choice: tree size to restore; call: its open tree node
  uint32_t pos;   // choice: position to restore; call: where the rule's text starts; mark
  uint32_t kind;  // kChoiceEntry, kCallEntry or kMarkEntry
};
constexpr uint32_t kChoiceEntry = 0, kCallEntry = 1, kMarkEntry = 2;
constexpr uint32_t kReturnToEnd = UINT32_MAX;

// The stack of choice points and calls, one per thread, reused by every match.
struct Stack {
  std::vector<Entry> v;
  bool busy = false;
};
thread_local Stack tlStack;

}  // namespace

bool Decoder::run(uint32_t r, size_t& posio) {
  const Inst* const prog = g_.program_->prog.data();
  const Grammar::CharSet* const sets = g_.program_->sets.data();
  const std::string* const lits = g_.program_->lits.data();
  const uint32_t* const jump = g_.program_->jump.data();
  const unsigned char* const s = s_;
  const uint32_t n = uint32_t(n_);
  const bool build = build_;
  std::vector<Tree::Node>* const nodes = build ? &tree_->nodes : nullptr;
  uint32_t pos = uint32_t(posio);
  size_t budget = budget_;

  // The stack: the thread's own, or a private one should a match ever run inside another.
  std::vector<Entry> own;
  Stack& ts = tlStack;
  std::vector<Entry>& store = ts.busy ? own : ts.v;
  const bool owner = !ts.busy;
  ts.busy = true;
  if (store.size() < kMaxDepth + 2) store.resize(kMaxDepth + 2);
  Entry* const base = store.data();
  Entry* const limit = base + kMaxDepth;
  Entry* sp = base;  // next free entry
  *sp++ = {kReturnToEnd, 0, pos, kCallEntry};
  uint32_t pc = g_.program_->ruleEntry[r];
  const Inst* in;
  bool ok = false;

  static const void* const kLabels[] = {
      &&op_fail,      &&op_set,           &&op_set_or,   &&op_test,        &&op_test_choice,
      &&op_span,      &&op_span_leaf,     &&op_lit,      &&op_lit_or,      &&op_lit_case,
      &&op_lit_case_or, &&op_choice,      &&op_commit,   &&op_partial_commit, &&op_jmp,
      &&op_call,      &&op_test_call,     &&op_ret,      &&op_close_ret,   &&op_open,
      &&op_empty_leaf, &&op_dispatch,     &&op_mark,     &&op_progress,    &&op_walk,
      &&op_span_one,  &&op_test_span_choice};
  static_assert(sizeof kLabels / sizeof kLabels[0] == kOpcodeCount);
#define ORV_NEXT()          \
  do {                      \
    in = &prog[pc];         \
    goto* kLabels[in->op];  \
  } while (0)

  ORV_NEXT();

op_set:
  if (pos < n && sets[in->a].test(s[pos])) {
    ++pos;
    ++pc;
    ORV_NEXT();
  }
  goto fail;
op_set_or:
  if (pos < n && sets[in->a].test(s[pos])) {
    ++pos;
    pc = in->b;
  } else {
    ++pc;
  }
  ORV_NEXT();
op_test:
  if (pos < n && sets[in->a].test(s[pos]) && (in->c == kNone || (pos + 1 < n && sets[in->c].test(s[pos + 1]))))
    ++pc;
  else
    pc = in->b;
  ORV_NEXT();
op_test_choice:
  if (!(pos < n && sets[in->a].test(s[pos]) && (in->c == kNone || (pos + 1 < n && sets[in->c].test(s[pos + 1]))))) {
    pc = in->b;
    ORV_NEXT();
  }
  goto choice;
op_span:
op_span_leaf: {
  // A run; a captured one (its rule in x) adds its leaf.
  const Grammar::CharSet& cs = sets[in->a];
  uint32_t lim = in->c == UINT32_MAX || n - pos < in->c ? n : pos + in->c;
  uint32_t p = pos;
  while (p < lim && cs.test(s[p])) ++p;
  uint32_t took = p - pos;
  if (took < in->b) goto fail;
  if (budget <= size_t(took) + 1) goto exhausted;
  budget -= took + 1;
  if (in->op == kSpanLeaf && build) {
    uint32_t idx = uint32_t(nodes->size());
    nodes->push_back({in->x, idx + 1, reinterpret_cast<const char*>(s + pos), took});
  }
  pos = p;
  ++pc;
  ORV_NEXT();
}
op_lit:
op_lit_or:
op_lit_case:
op_lit_case_or: {
  // Literals without case are stored in lower case; the text is folded to compare.
  const bool plain = in->op == kLit || in->op == kLitCase;
  const unsigned char* fold = in->op == kLit || in->op == kLitOr ? kLower.t : kSame.t;
  const uint32_t len = plain ? in->b : in->c;
  bool match = n - pos >= len;
  if (match) {
    const char* l = lits[in->a].data();
    for (uint32_t i = 0; i < len; ++i)
      if (fold[s[pos + i]] != static_cast<unsigned char>(l[i])) {
        match = false;
        break;
      }
  }
  if (plain) {
    if (!match) goto fail;
    pos += len;
    ++pc;
  } else if (match) {
    pos += len;
    pc = in->b;
  } else {
    ++pc;
  }
  ORV_NEXT();
}
op_test_span_choice: {
  const Grammar::CharSet& cs = sets[in->a];
  uint32_t p = pos;
  while (p < n && cs.test(s[p])) ++p;
  if (budget <= size_t(p - pos) + 1) goto exhausted;
  budget -= p - pos;
  if (!(p < n && sets[in->c].test(s[p]))) {
    pc = in->b;
    ORV_NEXT();
  }
  goto choice;
}
op_choice:
choice:
  if (budget <= 1 || sp >= limit) goto exhausted;
  --budget;
  *sp++ = {in->b, build ? uint32_t(nodes->size()) : 0, pos, kChoiceEntry};
  ++pc;
  ORV_NEXT();
op_commit: {
  --sp;
  pc = in->c != kNone && sp->pos == pos ? in->c : in->b;
  ORV_NEXT();
}
op_partial_commit: {
  Entry& e = sp[-1];
  if (e.pos == pos) {  // an element that took no text: counted, and the loop ends
    --sp;
    pc = in->c;
    ORV_NEXT();
  }
  if (budget <= 1) goto exhausted;
  --budget;
  if (in->x) {  // single-character elements
    const Grammar::CharSet& cs = sets[in->x - 1];
    uint32_t p = pos;
    while (p < n && cs.test(s[p])) ++p;
    if (budget <= size_t(p - pos) + 1) goto exhausted;
    budget -= p - pos;
    pos = p;
  }
  if (in->a != kNone && !(pos < n && sets[in->a].test(s[pos]))) {  // no further element
    --sp;
    pc = in->c;
    ORV_NEXT();
  }
  e.pos = pos;
  if (build) e.tree = uint32_t(nodes->size());
  pc = in->b;
  ORV_NEXT();
}
op_jmp:
  pc = in->b;
  ORV_NEXT();
op_test_call:
  if (!(pos < n && sets[in->c].test(s[pos]))) goto fail;

op_call:
  if (budget <= 1 || sp >= limit) goto exhausted;
  --budget;
  // A captured rule opens its tree node here.
  if (in->a != kNone && build) {
    *sp++ = {pc + 1, uint32_t(nodes->size()), pos, kCallEntry};
    nodes->push_back({in->a, 0, reinterpret_cast<const char*>(s + pos), 0});
  } else {
    *sp++ = {pc + 1, 0, pos, kCallEntry};
  }
  pc = in->b;
  ORV_NEXT();
op_ret: {
  uint32_t to = (--sp)->pc;
  if (to == kReturnToEnd) {
    ok = true;
    goto done;
  }
  pc = to;
  ORV_NEXT();
}
op_open:
  if (build) {
    Entry& e = sp[-1];
    e.tree = uint32_t(nodes->size());
    e.pos = pos;
    nodes->push_back({in->a, 0, reinterpret_cast<const char*>(s + pos), 0});
  }
  ++pc;
  ORV_NEXT();
op_close_ret: {
  --sp;
  if (build) {
    Tree::Node& tn = (*nodes)[sp->tree];
    tn.end = uint32_t(nodes->size());
    tn.len = pos - sp->pos;
  }
  if (sp->pc == kReturnToEnd) {
    ok = true;
    goto done;
  }
  pc = sp->pc;
  ORV_NEXT();
}
op_span_one: {
  const Grammar::CharSet& cs = sets[in->a];
  uint32_t p = pos;
  while (p < n && cs.test(s[p])) ++p;
  if (budget <= size_t(p - pos) + 1) goto exhausted;
  budget -= p - pos;
  pos = p;
  ++pc;
  ORV_NEXT();
}
op_empty_leaf:
  if (build) {
    uint32_t idx = uint32_t(nodes->size());
    nodes->push_back({in->a, idx + 1, reinterpret_cast<const char*>(s + pos), 0});
  }
  ++pc;
  ORV_NEXT();
op_dispatch:
  pc = jump[in->a + (pos < n ? s[pos] : 256u)];
  ORV_NEXT();
op_mark:
  if (sp >= limit) goto exhausted;
  *sp++ = {0, 0, pos, kMarkEntry};
  ++pc;
  ORV_NEXT();
op_progress: {
  uint32_t from = (--sp)->pos;
  if (from == pos) {  // an element that took no text
    if (in->b == kNone) goto fail;
    pc = in->b;
    ORV_NEXT();
  }
  ++pc;
  ORV_NEXT();
}
op_walk: {
  // A shape the program does not cover: the recursive walk, on the same budget.
  budget_ = budget;
  depth_ = unsigned(sp - base);
  size_t p = pos;
  bool w = walk(in->a, p);
  budget = budget_;
  if (budget == 0) goto exhausted;
  if (!w) goto fail;
  pos = uint32_t(p);
  ++pc;
  ORV_NEXT();
}
op_fail:
fail:
  // Back to the latest choice point (calls and marks above it are abandoned).
  while (sp > base && sp[-1].kind != kChoiceEntry) --sp;
  if (sp == base) goto done;
  --sp;
  pos = sp->pos;
  if (build) nodes->resize(sp->tree);
  pc = sp->pc;
  ORV_NEXT();
#undef ORV_NEXT

exhausted:
  budget = 0;
  ok = false;
done:
  if (owner) ts.busy = false;
  budget_ = budget;
  if (ok) posio = pos;
  return ok;
}

}  // namespace abnf
