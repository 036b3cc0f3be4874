/*
 * Compiles ABNF text into flat tables of rules, nodes and child lists, then matches input against
 * a rule and records the captured rules in a tree. The Grammar constructor feeds its texts to
 * Compiler::add, and Compiler::finish then resolves references, simplifies the node table and runs
 * the analysis passes, whose order matters because later ones read sets and flags left by earlier
 * ones. Decoder reads those tables by ordered choice: the first alternative that matches is kept,
 * and a failed part restores position and tree. A step budget and a nesting depth, shared by the
 * walk functions, bound the work on hostile or ambiguous text.
 */
#include "sip/abnf.h"
#include "abnf/abnf_program.h"
#include "abnf/abnf_internal.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace abnf {

namespace {

// Rule names are compared through this, so they match in any letter case. The cast matters because
// std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}


}  // namespace

// ------------------------------------------------------------------------------------------
// Compiler: ABNF text -> node table.

class Compiler {
 public:
  explicit Compiler(Grammar& g) : g_(g) {}

  // May be called for several texts before finish(). A reference may name a rule of a later text,
  // since definitions are checked at the end, but indented lines cannot continue a rule from the
  // previous text because the last rule is flushed here.
  void add(std::string_view text) {
    // Split into rule definitions: a line starting in column 0 starts a rule, indented lines
    // continue it. Comments run from ';' (outside quotes) to the end of the line.
    std::string cur;
    // The emptiness test lets the first rule line call flush() before anything has been gathered.
    auto flush = [&] {
      if (!cur.empty()) define(cur);
      cur.clear();
    };
    size_t i = 0;
    while (i < text.size()) {
      size_t e = text.find('\n', i);
      // A last line without a newline ends at the end of the text; i then becomes size + 1 and the
      // loop stops.
      if (e == std::string_view::npos) e = text.size();
      std::string_view line = text.substr(i, e - i);
      i = e + 1;
      std::string stripped;
      bool inq = false;
      for (char c : line) {
        // Quotes are tracked per line, so the ';' in a literal such as ";" stays part of the rule
        // instead of starting a comment.
        if (c == '"') inq = !inq;
        if (c == ';' && !inq) break;
        if (c == '\r') continue;
        stripped += c;
      }
      bool blank = stripped.find_first_not_of(" \t") == std::string::npos;
      // Blank and comment-only lines are dropped before the column test, so they do not end a rule
      // that continues below them.
      if (blank) continue;
      if (stripped[0] != ' ' && stripped[0] != '\t') flush();
      // The added space keeps the last word of one line from fusing with the first word of the
      // next. It also means each definition starts with a space, which define() skips.
      cur += ' ';
      cur += stripped;
    }
    flush();
  }

  // Runs once, after the last add(): whether a rule exists and is captured is not known until all
  // texts are read. The undefined check comes first because an undefined rule has body 0, which
  // resolve() would take for a real node.
  void finish() {
    for (auto& r : g_.rules_)
      if (!r.defined) throw std::runtime_error("abnf: undefined rule " + r.name);
    // Inline references to rules that are not captured, then fold alternatives of single
    // characters into character classes.
    for (size_t r = 0; r < g_.rules_.size(); ++r) g_.rules_[r].body = resolve(g_.rules_[r].body);
    // Children are redirected in place. The bypassed Ref nodes stay in the table, but no child
    // list leads to them any more.
    for (auto& k : g_.kids_) k = resolve(k);
    // Ordered choice keeps its meaning when nested alternatives are flattened and neighbouring
    // single-character alternatives are merged into one class.
    for (size_t i = 0; i < g_.nodes_.size(); ++i) {
      if (g_.nodes_[i].op != Grammar::Op::Alt) continue;
      std::vector<uint32_t> flat;
      std::vector<uint32_t> stack;
      // Children are pushed last to first so that they pop in written order: a / (b / c) / d comes
      // out as a, b, c, d. Order must survive, since the first match wins.
      for (uint32_t k = g_.nodes_[i].count; k-- > 0;) stack.push_back(g_.kids_[g_.nodes_[i].first + k]);
      int guard = 0;
      // Alternations that contain each other would expand forever. The limit stops that, and the
      // non-empty stack left behind tells the code below to keep the node as it was.
      while (!stack.empty() && ++guard < 10000) {
        uint32_t k = stack.back();
        stack.pop_back();
        const auto& kn = g_.nodes_[k];
        if (kn.op == Grammar::Op::Alt && k != i) {
          for (uint32_t j = kn.count; j-- > 0;) stack.push_back(g_.kids_[kn.first + j]);
          continue;
        }
        if (kn.op == Grammar::Op::Class && !flat.empty() && g_.nodes_[flat.back()].op == Grammar::Op::Class) {
          // The union and the emit value are read before cls() is called, because cls() appends to
          // nodes_ and classes_ and may move them, which ends the life of kn.
          std::bitset<256> set = g_.classes_[g_.nodes_[flat.back()].ref] | g_.classes_[kn.ref];
          // The merged class keeps the emit of its first member: "a" / "b" becomes one class of a,
          // A, b and B that still emits 'a'.
          int16_t emit = g_.nodes_[flat.back()].emit;
          flat.back() = cls(set);
          g_.nodes_[flat.back()].emit = emit;
          continue;
        }
        flat.push_back(k);
      }
      if (!stack.empty()) continue;  // a cycle of alternatives: leave it
      // The reference is taken after the loop, as cls() may have moved the node table meanwhile.
      auto& n = g_.nodes_[i];
      // The new list goes to the end of kids_ and the old entries stay unused, so the first index
      // of every other node remains valid.
      n.first = uint32_t(g_.kids_.size());
      n.count = uint32_t(flat.size());
      g_.kids_.insert(g_.kids_.end(), flat.begin(), flat.end());
    }
    // A sequence inside a sequence is the same sequence spliced in (a failure anywhere
    // restores the start either way): one node visit instead of two.
    for (size_t i = 0; i < g_.nodes_.size(); ++i) {
      if (g_.nodes_[i].op != Grammar::Op::Seq) continue;
      std::vector<uint32_t> flat;
      std::vector<uint32_t> stack;
      // Reversed here too, so the spliced parts keep their order.
      for (uint32_t k = g_.nodes_[i].count; k-- > 0;) stack.push_back(g_.kids_[g_.nodes_[i].first + k]);
      int guard = 0;
      bool nested = false, self = false;
      while (!stack.empty() && ++guard < 10000) {
        uint32_t k = stack.back();
        stack.pop_back();
        const auto& kn = g_.nodes_[k];
        if (kn.op == Grammar::Op::Seq && k != i) {
          for (uint32_t j = kn.count; j-- > 0;) stack.push_back(g_.kids_[kn.first + j]);
          nested = true;
          continue;
        }
        if (k == i) {  // a sequence that holds itself: leave it
          self = true;
          break;
        }
        flat.push_back(k);
      }
      // Without a nested sequence the list would be copied unchanged, so the node is left alone. A
      // self-containing sequence or one that hit the limit also keeps its old list.
      if (self || !stack.empty() || !nested) continue;
      auto& n = g_.nodes_[i];
      n.first = uint32_t(g_.kids_.size());
      n.count = uint32_t(flat.size());
      g_.kids_.insert(g_.kids_.end(), flat.begin(), flat.end());
    }
    bool changed = true;
    // Turning an inner alternation into a class can make an outer one all classes, so passes
    // repeat until one changes nothing. Each change removes an Alt, which guarantees the end.
    while (changed) {
      changed = false;
      for (auto& n : g_.nodes_) {
        if (n.op != Grammar::Op::Alt) continue;
        bool all = true;
        for (uint32_t k = 0; k < n.count && all; ++k)
          all = g_.nodes_[g_.kids_[n.first + k]].op == Grammar::Op::Class;
        if (!all) continue;
        std::bitset<256> set;
        for (uint32_t k = 0; k < n.count; ++k) set |= g_.classes_[g_.nodes_[g_.kids_[n.first + k]].ref];
        n.emit = g_.nodes_[g_.kids_[n.first]].emit;
        n.op = Grammar::Op::Class;
        n.ref = uint32_t(g_.classes_.size());
        // Only classes_ grows in this loop. Adding to nodes_ here would invalidate n and the range
        // loop.
        g_.classes_.push_back(set);
        changed = true;
      }
    }
    // The order is binding. Shortcuts, second sets and dispatch read the first sets and the
    // nullable flag; computeShortcuts() resets the other flags, so passes that add flags come
    // after it; computeCanonical() reads the capture flag it sets.
    g_.computeFirstSets();
    g_.computeCaptureSets();
    g_.computeShortcuts();
    g_.computeSecondSets();
    g_.buildDispatch();
    g_.computeCanonical();
    g_.compileProgram();
  }

 private:
  Grammar& g_;
  // Lower-case rule name to rule number.
  std::unordered_map<std::string, uint32_t> index_;
  // The definition being parsed and the position in it. The view points into the local string of
  // add(), so it is valid only while define() runs.
  std::string_view s_;
  size_t p_ = 0;

  // The first mention of a name, as definition or reference, creates an undefined entry and fixes
  // its number, which lets rules refer forward. Adding an entry may move rules_, so references
  // into it must not be held across a call.
  uint32_t ruleIndex(std::string_view name) {
    auto key = lower(name);
    auto it = index_.find(key);
    if (it != index_.end()) return it->second;
    uint32_t r = uint32_t(g_.rules_.size());
    g_.rules_.push_back({std::string(name), 0, false, false});
    index_.emplace(key, r);
    return r;
  }

  // Follows Ref nodes to rules that are not captured.
  uint32_t resolve(uint32_t n) {
    // The limit catches rules that lead only to each other, such as a = b with b = a, which would
    // otherwise be followed forever.
    for (int guard = 0; guard < 64; ++guard) {
      const auto& node = g_.nodes_[n];
      if (node.op != Grammar::Op::Ref || g_.rules_[node.ref].capture) return n;
      n = g_.rules_[node.ref].body;
    }
    throw std::runtime_error("abnf: rule cycle without content");
  }

  // Returns an index rather than a reference, because the table moves as it grows.
  uint32_t newNode(Grammar::Node n) {
    g_.nodes_.push_back(n);
    return uint32_t(g_.nodes_.size() - 1);
  }
  // Callers gather the children in a vector first: nested lists append to kids_ during parsing,
  // while the children of one node must lie side by side. A single child is returned as it is, so
  // brackets or a lone alternative add no node.
  uint32_t list(Grammar::Op op, const std::vector<uint32_t>& kids) {
    if (kids.size() == 1) return kids[0];
    Grammar::Node n;
    n.op = op;
    n.first = uint32_t(g_.kids_.size());
    n.count = uint32_t(kids.size());
    g_.kids_.insert(g_.kids_.end(), kids.begin(), kids.end());
    return newNode(n);
  }
  uint32_t cls(const std::bitset<256>& set) {
    Grammar::Node n;
    n.op = Grammar::Op::Class;
    n.ref = uint32_t(g_.classes_.size());
    g_.classes_.push_back(set);
    return newNode(n);
  }
  // A one-character literal becomes a class, which lets finish() merge it with its neighbours. "a"
  // gives the set a and A with emit 'a'; with caseSensitive the set holds just the one byte.
  uint32_t lit(std::string text, bool caseSensitive) {
    if (text.size() == 1) {
      std::bitset<256> set;
      unsigned char c = static_cast<unsigned char>(text[0]);
      set.set(c);
      if (!caseSensitive) {
        set.set(static_cast<unsigned char>(std::tolower(c)));
        set.set(static_cast<unsigned char>(std::toupper(c)));
      }
      uint32_t n = cls(set);
      g_.nodes_[n].emit = int16_t(c);
      return n;
    }
    Grammar::Node n;
    // The text is now either empty or at least two characters long. The analysis passes rely on
    // this when they read the first character of a Lit or LitCase.
    n.op = text.empty() ? Grammar::Op::Empty : caseSensitive ? Grammar::Op::LitCase : Grammar::Op::Lit;
    n.ref = uint32_t(g_.lits_.size());
    g_.lits_.push_back(std::move(text));
    return newNode(n);
  }

  // Quotes up to 40 characters around the error, starting 20 before it: at position 50 the message
  // shows characters 30 to 69.
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("abnf: ") + what + " near '" +
                             std::string(s_.substr(p_ > 20 ? p_ - 20 : 0, 40)) + "'");
  }
  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n')) ++p_;
  }
  // Skips white space as a side effect but does not consume c; the caller advances past it.
  bool at(char c) {
    ws();
    return p_ < s_.size() && s_[p_] == c;
  }
  static bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

  // Parses one whole definition, with '@' before the name marking a captured rule. The capture
  // flag is stored by the '=' form alone; "=/" leaves the flag of the first definition as it is.
  void define(std::string_view def) {
    s_ = def;
    p_ = 0;
    ws();
    bool capture = false;
    if (p_ < s_.size() && s_[p_] == '@') {
      capture = true;
      ++p_;
    }
    size_t b = p_;
    while (p_ < s_.size() && nameChar(s_[p_])) ++p_;
    if (b == p_) fail("rule name expected");
    uint32_t r = ruleIndex(s_.substr(b, p_ - b));
    ws();
    bool incremental = false;
    // Tested before '=', which is a prefix of it.
    if (s_.substr(p_, 2) == "=/") {
      incremental = true;
      p_ += 2;
    } else if (p_ < s_.size() && s_[p_] == '=') {
      ++p_;
    } else {
      fail("'=' expected");
    }
    uint32_t body = alternation();
    ws();
    // alternation() stops at an unmatched ')' or ']' without an error of its own; such leftovers
    // are caught here.
    if (p_ != s_.size()) fail("unexpected text");
    // Fetched after the body is parsed, since new names in the body may have moved rules_.
    auto& rule = g_.rules_[r];
    if (incremental) {
      if (!rule.defined) fail("=/ on undefined rule");
      // The addition goes after the existing body and so has lower priority. Repeated "=/" lines
      // nest alternations, which finish() flattens.
      rule.body = list(Grammar::Op::Alt, {rule.body, body});
    } else {
      if (rule.defined) fail("rule defined twice");
      rule.body = body;
      rule.defined = true;
      rule.capture = capture;
    }
  }

  // '/' binds weaker than adjacency: a b / c is the choice between the sequence a b and c.
  uint32_t alternation() {
    std::vector<uint32_t> alts{concatenation()};
    while (at('/')) {
      ++p_;
      alts.push_back(concatenation());
    }
    return list(Grammar::Op::Alt, alts);
  }

  uint32_t concatenation() {
    std::vector<uint32_t> seq;
    for (;;) {
      ws();
      // These characters end the sequence but are not consumed, as they belong to the caller:
      // alternation() takes '/', element() takes the closing bracket.
      if (p_ >= s_.size() || s_[p_] == '/' || s_[p_] == ')' || s_[p_] == ']') break;
      seq.push_back(repetition());
    }
    // Empty sequences are refused, so every Seq and Alt node has at least one child and later
    // passes may read the first one unchecked.
    if (seq.empty()) fail("element expected");
    return list(Grammar::Op::Seq, seq);
  }

  // Reads as many digits as the base allows and stops at the first other character. In base 16,
  // "1F" gives 1, then 1 * 16 + 15 = 31.
  uint32_t number(int base) {
    size_t b = p_;
    uint32_t v = 0;
    while (p_ < s_.size()) {
      int d;
      char c = s_[p_];
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) d = std::tolower(c) - 'a' + 10;
      else break;
      v = v * uint32_t(base) + uint32_t(d);
      ++p_;
    }
    if (b == p_) fail("number expected");
    return v;
  }

  // The prefix sets the bounds: 2*4x means 2 to 4, *x means 0 or more, 1*x means 1 or more, 3x
  // means exactly 3. UINT32_MAX stands for no upper limit, and the decoder tests for that value.
  uint32_t repetition() {
    ws();
    bool rep = false;
    uint32_t mn = 1, mx = 1;
    if (p_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '*')) {
      rep = true;
      mn = 0;
      mx = UINT32_MAX;
      if (std::isdigit(static_cast<unsigned char>(s_[p_]))) mn = number(10);
      if (p_ < s_.size() && s_[p_] == '*') {
        ++p_;
        if (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) mx = number(10);
      } else {
        mx = mn;
      }
    }
    uint32_t e = element();
    if (!rep) return e;
    Grammar::Node n;
    n.op = Grammar::Op::Rep;
    n.min = mn;
    n.max = mx;
    // A Rep has exactly one child, and the other code reads it as kids_[first] without looking at
    // count.
    n.first = uint32_t(g_.kids_.size());
    n.count = 1;
    g_.kids_.push_back(e);
    return newNode(n);
  }

  uint32_t element() {
    ws();
    if (p_ >= s_.size()) fail("element expected");
    char c = s_[p_];
    if (c == '(' || c == '[') {
      ++p_;
      uint32_t inner = alternation();
      if (!at(c == '(' ? ')' : ']')) fail("closing bracket expected");
      ++p_;
      // Round brackets only group, so the inner node is returned; square brackets become a
      // repetition of 0 to 1.
      if (c == '(') return inner;
      Grammar::Node n;
      n.op = Grammar::Op::Rep;
      n.min = 0;
      n.max = 1;
      n.first = uint32_t(g_.kids_.size());
      n.count = 1;
      g_.kids_.push_back(inner);
      return newNode(n);
    }
    if (c == '"') return quoted(false);
    if (c == '%') {
      ++p_;
      if (p_ >= s_.size()) fail("bad %");
      // %s makes a quoted string case-sensitive, while %i is the same as plain quotes. Otherwise
      // the letter chooses the number base.
      char k = char(std::tolower(s_[p_++]));
      if (k == 's') return quoted(true);
      if (k == 'i') return quoted(false);
      int base = k == 'x' ? 16 : k == 'd' ? 10 : 0;
      if (!base) fail("bad % value");
      uint32_t v = number(base);
      if (p_ < s_.size() && s_[p_] == '-') {
        ++p_;
        uint32_t hi = number(base);
        std::bitset<256> set;
        // The bound of 256 keeps the index inside the bitset. %x41-43 gives the set A, B, C, and a
        // range whose end is below its start gives an empty set.
        for (uint32_t x = v; x <= hi && x < 256; ++x) set.set(x);
        return cls(set);
      }
      // Dotted values form one literal: %x0D.0A is the two bytes CR LF. Numeric values match
      // exactly, without case folding.
      std::string text(1, char(v));
      while (p_ < s_.size() && s_[p_] == '.') {
        ++p_;
        text += char(number(base));
      }
      return lit(text, true);
    }
    if (nameChar(c)) {
      size_t b = p_;
      while (p_ < s_.size() && nameChar(s_[p_])) ++p_;
      Grammar::Node n;
      n.op = Grammar::Op::Ref;
      n.ref = ruleIndex(s_.substr(b, p_ - b));
      return newNode(n);
    }
    fail("bad element");
  }

  // There are no escapes: the next quote ends the string, so a quote character itself has to be
  // written as %x22.
  uint32_t quoted(bool caseSensitive) {
    if (p_ >= s_.size() || s_[p_] != '"') fail("quote expected");
    size_t e = s_.find('"', p_ + 1);
    if (e == std::string_view::npos) fail("unterminated string");
    std::string text(s_.substr(p_ + 1, e - p_ - 1));
    p_ = e + 1;
    return lit(text, caseSensitive);
  }
};

// One Compiler takes all texts, so they share one set of rule names. Names and literals are
// copied, so the texts need not outlive this call.
Grammar::Grammar(std::vector<std::string_view> texts) {
  Compiler c(*this);
  for (auto t : texts) c.add(t);
  c.finish();
}

// Gives each alternation of six or more choices a table by next character. The slice from start[c]
// to start[c + 1] lists the choices that can begin with c; slot 256 stands for the end of the text
// and holds just the nullable ones.
void Grammar::buildDispatch() {
  for (auto& n : nodes_) {
    if (n.op != Op::Alt || n.count < 6) continue;
    Dispatch d;
    for (unsigned c = 0; c <= 256; ++c) {
      d.start[c] = uint32_t(d.kids.size());
      for (uint32_t k = 0; k < n.count; ++k) {
        uint32_t ki = kids_[n.first + k];
        // Choices are added in their original order, so the decoder still finds the same first
        // match. A nullable choice appears in every slot because it can match whatever follows.
        if (nodes_[ki].nullable() || (c < 256 && first_[ki].test((unsigned char)c))) d.kids.push_back(ki);
      }
    }
    d.start[257] = uint32_t(d.kids.size());
    n.dispatch = int32_t(dispatch_.size());
    dispatch_.push_back(std::move(d));
  }
}

// Finds, per node, which rules can be the first captured one inside it, and whether it can be
// passed without any. A Ref adds its own bit and its body is not entered. For a sequence of "x",
// @a and @b the set is {a}, and the node cannot be passed without a capture.
void Grammar::computeCaptureSets() {
  // One bit per rule, rounded up to whole words: 65 rules need 2.
  capWords_ = (rules_.size() + 63) / 64;
  capFirst_.assign(nodes_.size() * capWords_, 0);
  capNullable_.assign(nodes_.size(), 1);
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].op == Op::Ref) capNullable_[i] = 0;
  bool changed = true;
  std::vector<uint64_t> set(capWords_);
  while (changed) {
    changed = false;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const auto& n = nodes_[i];
      std::fill(set.begin(), set.end(), 0);
      uint8_t nullable = 1;
      auto add = [&](uint32_t k) {
        for (size_t w = 0; w < capWords_; ++w) set[w] |= capFirst_[k * capWords_ + w];
      };
      switch (n.op) {
        case Op::Ref:
          set[n.ref / 64] |= uint64_t(1) << (n.ref % 64);
          nullable = 0;
          break;
        case Op::Seq:
          // Stops after the first part that must hold a captured rule, as later parts cannot come
          // first.
          for (uint32_t k = 0; k < n.count && nullable; ++k) {
            add(kids_[n.first + k]);
            nullable = capNullable_[kids_[n.first + k]];
          }
          break;
        case Op::Alt:
          nullable = 0;
          for (uint32_t k = 0; k < n.count; ++k) {
            add(kids_[n.first + k]);
            nullable |= capNullable_[kids_[n.first + k]];
          }
          break;
        case Op::Rep:
          add(kids_[n.first]);
          // This nullable concerns captures, not text: a class counts as nullable here although it
          // consumes a character.
          nullable = n.min == 0 || capNullable_[kids_[n.first]];
          break;
        default: break;
      }
      if (nullable != capNullable_[i] ||
          !std::equal(set.begin(), set.end(), capFirst_.begin() + long(i * capWords_))) {
        std::copy(set.begin(), set.end(), capFirst_.begin() + long(i * capWords_));
        capNullable_[i] = nullable;
        changed = true;
      }
    }
  }
}

// Lower-cases and compares every name in turn, so a caller that matches often does better to keep
// the number. Throws std::out_of_range for an unknown name.
uint32_t Grammar::rule(std::string_view name) const {
  for (uint32_t i = 0; i < rules_.size(); ++i)
    if (lower(rules_[i].name) == lower(name)) return i;
  throw std::out_of_range("abnf: no rule " + std::string(name));
}

// Computes which characters can start each node and whether it can match the empty text. Rules may
// be recursive, so the sets start empty and grow over repeated passes until nothing changes.
void Grammar::computeFirstSets() {
  first_.assign(nodes_.size(), CharSet{});
  auto toSet = [](const std::bitset<256>& b) {
    CharSet c;
    for (unsigned i = 0; i < 256; ++i)
      if (b[i]) c.set((unsigned char)i);
    return c;
  };
  std::vector<CharSet> classSets;
  for (const auto& c : classes_) classSets.push_back(toSet(c));
  bool changed = true;
  while (changed) {
    changed = false;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      auto& n = nodes_[i];
      CharSet set;
      bool nullable = false;
      switch (n.op) {
        case Op::Empty: nullable = true; break;
        case Op::Class: set = classSets[n.ref]; break;
        case Op::Lit: {
          unsigned char c = static_cast<unsigned char>(lits_[n.ref][0]);
          set.set(static_cast<unsigned char>(std::tolower(c)));
          set.set(static_cast<unsigned char>(std::toupper(c)));
          break;
        }
        case Op::LitCase: set.set(static_cast<unsigned char>(lits_[n.ref][0])); break;
        case Op::Ref: {
          uint32_t b = rules_[n.ref].body;
          set = first_[b];
          nullable = nodes_[b].nullable();
          break;
        }
        case Op::Seq:
          nullable = true;
          // Goes on only while the parts so far can be empty. For an optional "-" followed by a
          // digit the set is '-' plus the digits, and the digit makes the whole not nullable.
          for (uint32_t k = 0; k < n.count && nullable; ++k) {
            uint32_t c = kids_[n.first + k];
            set |= first_[c];
            nullable = nodes_[c].nullable();
          }
          break;
        case Op::Alt:
          for (uint32_t k = 0; k < n.count; ++k) {
            uint32_t c = kids_[n.first + k];
            set |= first_[c];
            nullable = nullable || nodes_[c].nullable();
          }
          break;
        case Op::Rep: {
          uint32_t c = kids_[n.first];
          set = first_[c];
          nullable = n.min == 0 || nodes_[c].nullable();
          break;
        }
      }
      if (!(set == first_[i]) || nullable != n.nullable()) {
        first_[i] = set;
        // Replaces the nullable bit and leaves the other flags alone.
        n.flags = uint8_t((n.flags & ~kNullable) | (nullable ? kNullable : 0));
        changed = true;
      }
    }
  }
}

// Boils the sets down to one action per node and next character, so the decoder can often settle a
// child with a table lookup instead of a call.
void Grammar::computeShortcuts() {
  const size_t count = nodes_.size();
  // Nodes that hold a captured rule somewhere inside.
  std::vector<uint8_t> cap(count, 0), miss(count, 0);
  bool changed = true;
  while (changed) {
    changed = false;
    for (size_t i = 0; i < count; ++i) {
      const auto& n = nodes_[i];
      uint8_t c = 0;
      if (n.op == Op::Ref) c = 1;
      else if (n.op == Op::Seq || n.op == Op::Alt || n.op == Op::Rep)
        for (uint32_t k = 0; k < (n.op == Op::Rep ? 1u : n.count) && !c; ++k) c = cap[kids_[n.first + k]];
      if (c != cap[i]) {
        cap[i] = c;
        changed = true;
      }
    }
  }
  // Nodes without captures that surely match the empty text when the next character cannot
  // start them: every part of a sequence does, one alternative does, a repetition needs at
  // most one empty element.
  changed = true;
  while (changed) {
    changed = false;
    for (size_t i = 0; i < count; ++i) {
      const auto& n = nodes_[i];
      // A node with captures stays at 0: even when it matches empty text it may owe the tree a
      // leaf, which skipping it would lose.
      if (cap[i]) continue;
      uint8_t m = 0;
      switch (n.op) {
        case Op::Empty: m = 1; break;
        case Op::Seq:
          m = 1;
          for (uint32_t k = 0; k < n.count && m; ++k) m = miss[kids_[n.first + k]];
          break;
        case Op::Alt:
          for (uint32_t k = 0; k < n.count && !m; ++k) m = miss[kids_[n.first + k]];
          break;
        // With min 2 or more an empty element is not enough, because the decoder ends a repetition
        // after the first empty one, at a count of 1.
        case Op::Rep: m = n.min == 0 || (n.min == 1 && miss[kids_[n.first]]); break;
        default: break;
      }
      if (m != miss[i]) {
        miss[i] = m;
        changed = true;
      }
    }
  }
  ruleEmptyOnMiss_.assign(rules_.size(), 0);
  for (size_t r = 0; r < rules_.size(); ++r) ruleEmptyOnMiss_[r] = miss[rules_[r].body];
  for (size_t i = 0; i < count; ++i) {
    auto& n = nodes_[i];
    // Everything but the nullable bit is cleared, then rebuilt here and in the later passes.
    n.flags = uint8_t(n.flags & kNullable);
    if (cap[i]) n.flags |= kCapture;
    if (miss[i] || (n.op == Op::Ref && ruleEmptyOnMiss_[n.ref])) n.flags |= kEmptyOnMiss;
  }
  // Single-character matches: a class, or an alternation whose first candidate for a
  // character is a class (or such an alternation) holding it.
  one_.assign(count, CharSet{});
  // A nested alternation is known one pass after its inner one. Nesting deeper than the passes
  // reach just leaves characters out of the set, and those take the ordinary walk.
  for (int pass = 0; pass < 4; ++pass) {
    for (size_t i = 0; i < count; ++i) {
      const auto& n = nodes_[i];
      if (n.op == Op::Class) {
        one_[i] = first_[i];
        continue;
      }
      if (n.op != Op::Alt) continue;
      CharSet set;
      for (unsigned c = 0; c < 256; ++c) {
        for (uint32_t k = 0; k < n.count; ++k) {
          uint32_t ki = kids_[n.first + k];
          // Only the first candidate decides, as in the decoder. With a digit class before the
          // literal "12", the character '1' is in the set; with the literal first it is not,
          // because the literal has to be tried.
          if (!nodes_[ki].nullable() && !first_[ki].test((unsigned char)c)) continue;
          if (one_[ki].test((unsigned char)c)) set.set((unsigned char)c);
          break;
        }
      }
      one_[i] = set;
    }
  }
  for (size_t i = 0; i < count; ++i)
    if (nodes_[i].op == Op::Rep && nodes_[kids_[nodes_[i].first]].op == Op::Class) nodes_[i].flags |= kRun;
  std::vector<uint8_t> full(count * 256, kActFail);
  for (size_t i = 0; i < count; ++i) {
    auto& n = nodes_[i];
    // The action when the next character cannot start the node. A captured rule that matches empty
    // still needs its leaf; a nullable node not proved to match empty has to be tried.
    uint8_t miss = kActFail;
    if (n.flags & kEmptyOnMiss) miss = (n.op == Op::Ref && rules_[n.ref].capture) ? kActEmptyLeaf : kActEmpty;
    else if (n.nullable()) miss = kActTry;
    // At the end of the text there is no character to look up, so the miss action applies.
    n.endAct = miss;
    for (unsigned c = 0; c < 256; ++c) {
      uint8_t a = miss;
      // one_ is filled for classes and alternations but not for Ref nodes, so taking the character
      // directly skips no captured rule.
      if (one_[i].test((unsigned char)c)) a = kActOne;
      else if (first_[i].test((unsigned char)c)) a = kActGo;
      full[i * 256 + c] = a;
    }
  }  // Character classes: characters with the same action at every node.
  std::map<std::string, uint8_t> classOf;
  std::vector<unsigned> representative;
  for (unsigned c = 0; c < 256; ++c) {
    // The column lists the actions of all nodes for this byte. Bytes with equal columns share a
    // class number, which shrinks the table from 256 columns to the number of distinct ones.
    std::string column(count, '\0');
    for (size_t i = 0; i < count; ++i) column[i] = char(full[i * 256 + c]);
    // The number is the map size before insertion, at most 255, so it fits a byte. For a known
    // column emplace() keeps the earlier number.
    auto [it, added] = classOf.emplace(std::move(column), uint8_t(classOf.size()));
    if (added) representative.push_back(c);
    charClass_[c] = it->second;
  }
  actStride_ = representative.size();
  act_.assign(count * actStride_, kActFail);
  // Any byte of a class gives the same actions, so its representative fills the column.
  for (size_t i = 0; i < count; ++i)
    for (size_t k = 0; k < actStride_; ++k) act_[i * actStride_ + k] = full[i * 256 + representative[k]];
}

void Grammar::computeSecondSets() {
  // Per node: whether it can match exactly one character, and which characters can come
  // second in a longer match. Both over-approximate (ordered choice and greedy repetition only
  // remove matches), so a node judged unable to match really cannot.
  const size_t count = nodes_.size();
  second_.assign(count, CharSet{});
  std::vector<uint8_t> one(count, 0);
  bool changed = true;
  while (changed) {
    changed = false;
    for (size_t i = 0; i < count; ++i) {
      const auto& n = nodes_[i];
      CharSet set;
      uint8_t o = 0;
      switch (n.op) {
        case Op::Empty: break;
        case Op::Class: o = 1; break;
        case Op::Lit:
        case Op::LitCase: {
          const std::string& l = lits_[n.ref];
          if (l.size() == 1) o = 1;
          if (l.size() >= 2) {
            unsigned char c = static_cast<unsigned char>(l[1]);
            set.set(c);
            if (n.op == Op::Lit) {
              set.set(static_cast<unsigned char>(std::tolower(c)));
              set.set(static_cast<unsigned char>(std::toupper(c)));
            }
          }
          break;
        }
        case Op::Ref: {
          uint32_t b = rules_[n.ref].body;
          set = second_[b];
          o = one[b];
          break;
        }
        case Op::Seq: {
          bool null = true;  // the parts so far can match the empty text
          bool single = false;  // ... or exactly one character
          // For "a" followed by 1*DIGIT: the first part sets single and clears null, so the second
          // part adds the digits as possible second characters. Neither flag then holds, and the
          // sequence cannot match just one character.
          for (uint32_t k = 0; k < n.count; ++k) {
            uint32_t c = kids_[n.first + k];
            if (single) set |= first_[c];
            if (null) set |= second_[c];
            bool cn = nodes_[c].nullable();
            // Must be computed before null is updated, since it needs the state ahead of this
            // part.
            single = (single && cn) || (null && one[c]);
            null = null && cn;
            // At least two characters are used by now, so later parts cannot supply the second
            // one.
            if (!null && !single) break;
          }
          o = single;
          break;
        }
        case Op::Alt:
          for (uint32_t k = 0; k < n.count; ++k) {
            uint32_t c = kids_[n.first + k];
            set |= second_[c];
            o |= one[c];
          }
          break;
        case Op::Rep: {
          uint32_t c = kids_[n.first];
          set = second_[c];
          o = n.max >= 1 && one[c];
          // After a one-character element, the second character comes from the start of the next
          // element.
          if (n.max >= 2 && one[c]) set |= first_[c];
          break;
        }
      }
      if (!(set == second_[i]) || o != one[i]) {
        second_[i] = set;
        one[i] = o;
        changed = true;
      }
    }
  }
  // Such a node needs at least two characters, which lets walkAlt() reject it by looking at the
  // second one.
  for (size_t i = 0; i < count; ++i)
    if (!nodes_[i].nullable() && !one[i]) nodes_[i].flags |= kLong;
}

// Stores the canonical text of nodes without captures, which does not depend on a tree, so an
// empty one serves.
void Grammar::computeCanonical() {
  canonOff_.assign(nodes_.size(), 0);
  canonLen_.assign(nodes_.size(), 0);
  Tree empty;
  Encoder e(*this);
  e.setShortcuts(false);
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].flags & kCapture) continue;
    std::string out;
    if (!e.canonical(empty, i, out)) continue;  // (a rule cycle: walked each time)
    nodes_[i].flags |= kFixed;
    // Offsets are kept instead of pointers, because canon_ still grows and may move.
    canonOff_[i] = uint32_t(canon_.size());
    canonLen_[i] = uint32_t(out.size());
    canon_ += out;
  }
}

// True means the whole text matches the node. False does not mean it fails: sequences, literals
// and references are not examined here, so the caller then needs a full match.
bool Grammar::quickAccept(uint32_t ni, std::string_view text) const {
  for (int guard = 0; guard < 8; ++guard) {
    const Node& n = nodes_[ni];
    switch (n.op) {
      case Op::Class: return text.size() == 1 && first_[ni].test((unsigned char)text[0]);
      case Op::Rep: {
        uint32_t k = kids_[n.first];
        // An element with no single-character match cannot be judged by counting characters.
        if (text.size() < n.min || text.size() > n.max || !one_[k].any()) return false;
        const uint8_t* row = act_.data() + size_t(k) * actStride_;
        for (char c : text)
          if (row[charClass_[(unsigned char)c]] != kActOne) return false;
        return true;
      }
      case Op::Alt: {
        // The first alternative that can start with the first character is the one taken.
        uint32_t next = UINT32_MAX;
        for (uint32_t k = 0; k < n.count; ++k) {
          uint32_t ki = kids_[n.first + k];
          if (nodes_[ki].nullable() || (!text.empty() && first_[ki].test((unsigned char)text[0]))) {
            next = ki;
            break;
          }
        }
        if (next == UINT32_MAX) return false;
        // Continues in the chosen alternative, through at most eight nodes in all. Later
        // alternatives are not tried, as ordered choice may only reach them after this one fails.
        ni = next;
        break;
      }
      default: return false;
    }
  }
  return false;
}

// ------------------------------------------------------------------------------------------
// Decoder.

long Decoder::match(uint32_t r, const char* text, size_t len, Tree& tree, bool whole) {
  // Returns the number of bytes consumed, or -1. Tree nodes point into text, so it must stay alive
  // as long as the tree is used.
  s_ = reinterpret_cast<const unsigned char*>(text);
  n_ = len;
  // The allowance grows linearly with the text, which bounds the backtracking.
  budget_ = kStepsBase + kStepsPerByte * len;
  depth_ = 0;
  tree_ = &tree;
  build_ = true;
  // The tree may already hold nodes. New ones are appended, and a failure cuts back to this mark.
  size_t mark = tree.nodes.size();
  size_t pos = 0;
  // A budget of 0 is a failure even if start() succeeded, because running out may have cut a
  // repetition short.
  if (!start(r, pos) || budget_ == 0 || (whole && pos != len)) {
    tree.nodes.resize(mark);
    return -1;
  }
  return long(pos);
}

bool Decoder::matches(uint32_t r, std::string_view text) {
  s_ = reinterpret_cast<const unsigned char*>(text.data());
  n_ = text.size();
  budget_ = kStepsBase + kStepsPerByte * text.size();
  depth_ = 0;
  tree_ = nullptr;
  // With build_ false the walk functions leave the null tree_ alone.
  build_ = false;
  size_t pos = 0;
  return start(r, pos) && budget_ > 0 && pos == n_;
}

bool Decoder::start(uint32_t r, size_t& pos) {
  // The compiled program needs to be built and marked ok, and the text shorter than UINT32_MAX;
  // otherwise the node tables are walked.
  if (fast_ && g_.program_ && g_.program_->ok && n_ < UINT32_MAX) return run(r, pos);
  return rule(r, pos);
}

// Records a captured rule that matched nothing: end is the next index, meaning no children, and
// the text pointer still marks the place.
void Decoder::emptyLeaf(uint32_t r, size_t pos) {
  if (!build_ || !g_.rules_[r].capture) return;
  auto& nodes = tree_->nodes;
  uint32_t idx = uint32_t(nodes.size());
  nodes.push_back({r, idx + 1, reinterpret_cast<const char*>(s_ + pos), 0});
}

// The node goes in before its children, so the tree is stored parent first. Its end index and
// length are filled in after the body matched: a rule at index 3 with leaves at 4 and 5 gets end
// 6.
bool Decoder::rule(uint32_t r, size_t& pos) {
  const auto& rl = g_.rules_[r];
  if (fast_ && g_.ruleEmptyOnMiss_[r] && (pos >= n_ || !first_[rl.body].test(s_[pos]))) {
    emptyLeaf(r, pos);
    return true;
  }
  if (!rl.capture || !build_) return fast_ ? step(rl.body, pos) : walk(rl.body, pos);
  auto& nodes = tree_->nodes;
  // An index is kept because matching the body appends nodes and may move the vector.
  uint32_t idx = uint32_t(nodes.size());
  size_t start = pos;
  nodes.push_back({r, 0, reinterpret_cast<const char*>(s_ + pos), 0});
  if (!(fast_ ? step(rl.body, pos) : walk(rl.body, pos))) {
    nodes.resize(idx);
    return false;
  }
  nodes[idx].end = uint32_t(nodes.size());
  nodes[idx].len = uint32_t(pos - start);
  return true;
}

// One child: literals and rule references without the general walk's call.
__attribute__((always_inline)) inline bool Decoder::step(uint32_t ki, size_t& pos) {
  const Grammar::Node& c = nodes_[ki];
  switch (c.op) {
    case Grammar::Op::Lit:
    case Grammar::Op::LitCase: {
      if (budget_ == 0) return false;
      --budget_;
      const std::string& l = g_.lits_[c.ref];
      // pos never exceeds n_, so the subtraction cannot wrap.
      if (n_ - pos < l.size()) return false;
      if (c.op == Grammar::Op::LitCase) {
        if (std::memcmp(s_ + pos, l.data(), l.size()) != 0) return false;
      } else {
        for (size_t i = 0; i < l.size(); ++i)
          if (kLower.t[s_[pos + i]] != kLower.t[static_cast<unsigned char>(l[i])]) return false;
      }
      pos += l.size();
      return true;
    }
    case Grammar::Op::Ref: {
      if (budget_ == 0) return false;
      --budget_;
      // A successful enterLevel() must be paired with one decrement of depth_; after a refusal the
      // return skips it.
      if (!enterLevel(depth_, budget_)) return false;
      bool ok = rule(c.ref, pos);
      --depth_;
      return ok;
    }
    case Grammar::Op::Seq:
    case Grammar::Op::Alt:
      // walk() charges the budget itself, so the plain mode leaves before the charge below.
      if (!fast_) return walk(ki, pos);
      if (budget_ == 0) return false;
      --budget_;
      return c.op == Grammar::Op::Seq ? walkSeq(c, pos) : walkAlt(ki, c, pos);
    case Grammar::Op::Rep: {
      if (!fast_) return walk(ki, pos);
      if (!(c.flags & Grammar::kRun)) {
        if (budget_ == 0) return false;
        --budget_;
        return walkRep(c, pos);
      }
      // A run of one character class, scanned in place.
      if (budget_ == 0) return false;
      const uint8_t* row = act_ + size_t(kids_[c.first]) * stride_;
      // Compares the bytes left with max instead of adding first, so a large max cannot overflow.
      // With 100 bytes at position 90, max 20 gives the limit 100 and max 5 gives 95.
      size_t lim = c.max == UINT32_MAX || n_ - pos < size_t(c.max) ? n_ : pos + c.max;
      size_t p = pos;
      while (p < lim && row[cls_[s_[p]]] == Grammar::kActOne) ++p;
      size_t took = p - pos;
      if (took < c.min) return false;
      // Costs one step plus one per character and stops at 0 instead of wrapping. A budget of 10
      // with 9 characters taken ends at 0 and counts as exhausted. pos is not yet changed, so
      // nothing has to be restored.
      budget_ = budget_ > took + 1 ? budget_ - took - 1 : 0;
      if (budget_ == 0) return false;
      pos = p;
      return true;
    }
    default: return walk(ki, pos);
  }
}

bool Decoder::walk(uint32_t ni, size_t& pos) {
  if (budget_ == 0) return false;
  --budget_;
  const Grammar::Node& n = nodes_[ni];
  if (!fast_) return walkPlain(n, pos);
  switch (n.op) {
    case Grammar::Op::Empty: return true;
    case Grammar::Op::Class:
      if (pos < n_ && first_[ni].test(s_[pos])) {
        ++pos;
        return true;
      }
      return false;
    case Grammar::Op::Lit:
    case Grammar::Op::LitCase:
    case Grammar::Op::Ref: return walkPlain(n, pos);
    case Grammar::Op::Seq: return walkSeq(n, pos);
    case Grammar::Op::Alt: return walkAlt(ni, n, pos);
    case Grammar::Op::Rep: return walkRep(n, pos);
  }
  return false;
}

bool Decoder::walkSeq(const Grammar::Node& n, size_t& pos) {
  size_t p0 = pos;
  // Without captures inside, nothing can be added to the tree, so there is nothing to cut back.
  const bool tracked = build_ && (n.flags & Grammar::kCapture);
  size_t t0 = tracked ? tree_->nodes.size() : 0;
  const uint32_t* kids = kids_ + n.first;
  for (uint32_t k = 0; k < n.count; ++k) {
    uint32_t ki = kids[k];
    // Inside this switch, continue moves on to the next child, while break falls through to the
    // failure code below it.
    switch (act(ki, pos)) {
      case Grammar::kActOne: ++pos; continue;
      case Grammar::kActEmpty: continue;
      case Grammar::kActEmptyLeaf: emptyLeaf(nodes_[ki].ref, pos); continue;
      case Grammar::kActFail: break;
      default:
        if (step(ki, pos)) continue;
        break;
    }
    // Position and tree return to the start, so that the caller can try another alternative from a
    // clean state.
    pos = p0;
    if (tracked) tree_->nodes.resize(t0);
    return false;
  }
  return true;
}

bool Decoder::walkAlt(uint32_t ni, const Grammar::Node& n, size_t& pos) {
  switch (act(ni, pos)) {
    case Grammar::kActOne: ++pos; return true;
    case Grammar::kActFail: return false;
    default: break;
  }
  int ch = pos < n_ ? s_[pos] : -1;
  const uint32_t* kids = kids_ + n.first;
  uint32_t count = n.count;
  if (n.dispatch >= 0) {  // only the choices that can start with this character
    const auto& d = g_.dispatch_[size_t(n.dispatch)];
    unsigned slot = ch < 0 ? 256u : unsigned(ch);
    kids = d.kids.data() + d.start[slot];
    count = d.start[slot + 1] - d.start[slot];
  }
  // The first choice that matches is final: if something after the alternation fails, the later
  // choices are not revisited.
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t ki = kids[k];
    switch (act(ki, pos)) {
      case Grammar::kActFail: continue;
      case Grammar::kActOne: ++pos; return true;
      // A choice that matches empty text wins here, and the ones after it are not tried.
      case Grammar::kActEmpty: return true;
      case Grammar::kActEmptyLeaf: emptyLeaf(nodes_[ki].ref, pos); return true;
      default: break;
    }
    // A choice of two or more characters whose second character cannot follow: skipped.
    if ((nodes_[ki].flags & Grammar::kLong) && (pos + 1 >= n_ || !second_[ki].test(s_[pos + 1])))
      continue;
    if (!enterLevel(depth_, budget_)) return false;
    bool ok = step(ki, pos);
    --depth_;
    if (ok) return true;
    if (budget_ == 0) return false;
  }
  return false;
}

// Takes as many elements as it can and gives none back: *DIGIT DIGIT fails on "12", because the
// repetition has already used both digits.
bool Decoder::walkRep(const Grammar::Node& n, size_t& pos) {
  uint32_t ki = kids_[n.first];
  const uint8_t* row = act_ + size_t(ki) * stride_;
  uint32_t count = 0;
  size_t p0 = pos;
  const bool tracked = build_ && (n.flags & Grammar::kCapture);
  size_t t0 = tracked ? tree_->nodes.size() : 0;
  if (!enterLevel(depth_, budget_)) return false;
  while (count < n.max) {
    unsigned a = act(ki, pos);
    if (a == Grammar::kActOne) {
      // A run of single characters costs one step each, without a call.
      size_t run = pos;
      // Only the elements still allowed count: with max 5, 2 taken and position 10, the scan stops
      // at 13.
      size_t lim = n.max == UINT32_MAX || n_ - pos < size_t(n.max - count) ? n_ : pos + (n.max - count);
      ++pos;
      while (pos < lim && row[cls_[s_[pos]]] == Grammar::kActOne) ++pos;
      size_t took = pos - run;
      count += uint32_t(took);
      budget_ = budget_ > took ? budget_ - took : 0;
      continue;
    }
    if (a == Grammar::kActFail) break;
    if (a == Grammar::kActEmpty || a == Grammar::kActEmptyLeaf) {  // one empty element ends it
      if (a == Grammar::kActEmptyLeaf) emptyLeaf(nodes_[ki].ref, pos);
      // The empty element is counted, so a repetition with min 1 can succeed on empty text.
      ++count;
      break;
    }
    size_t before = pos;
    if (!step(ki, pos)) break;
    ++count;
    // An element that consumed nothing would match again at the same place without end.
    if (pos == before) break;
  }
  --depth_;
  // A spent budget fails the repetition too, since it may have stopped early for that reason and
  // not because the text ended it.
  if (count < n.min || budget_ == 0) {
    pos = p0;
    if (tracked) tree_->nodes.resize(t0);
    return false;
  }
  return true;
}

// The plain walk: every node visited, no shortcut (the reference the shortcuts must agree with).
bool Decoder::walkPlain(const Grammar::Node& n, size_t& pos) {
  switch (n.op) {
    case Grammar::Op::Empty: return true;
    case Grammar::Op::Class:
      if (pos < n_ && g_.classes_[n.ref][s_[pos]]) {
        ++pos;
        return true;
      }
      return false;
    case Grammar::Op::Lit: {
      const std::string& l = g_.lits_[n.ref];
      if (n_ - pos < l.size()) return false;
      for (size_t i = 0; i < l.size(); ++i)
        if (kLower.t[s_[pos + i]] != kLower.t[static_cast<unsigned char>(l[i])]) return false;
      pos += l.size();
      return true;
    }
    case Grammar::Op::LitCase: {
      const std::string& l = g_.lits_[n.ref];
      if (n_ - pos < l.size() || std::memcmp(s_ + pos, l.data(), l.size()) != 0) return false;
      pos += l.size();
      return true;
    }
    case Grammar::Op::Ref: {
      if (!enterLevel(depth_, budget_)) return false;
      bool ok = rule(n.ref, pos);
      --depth_;
      return ok;
    }
    case Grammar::Op::Seq: {
      size_t p0 = pos;
      // Noted for every sequence, since this walk does not consult the capture flag.
      size_t t0 = build_ ? tree_->nodes.size() : 0;
      for (uint32_t k = 0; k < n.count; ++k) {
        uint32_t ki = g_.kids_[n.first + k];
        const auto& c = g_.nodes_[ki];
        // First sets are used here as well: a child that needs a character and cannot start with
        // the next one fails without a visit.
        bool ok = (c.nullable() || (pos < n_ && g_.first_[ki].test(s_[pos]))) && walk(ki, pos);
        if (!ok) {
          pos = p0;
          if (build_) tree_->nodes.resize(t0);
          return false;
        }
      }
      return true;
    }
    case Grammar::Op::Alt: {
      // -1 marks the end of the text, where only nullable choices are tried.
      int ch = pos < n_ ? s_[pos] : -1;
      for (uint32_t k = 0; k < n.count; ++k) {
        uint32_t ki = g_.kids_[n.first + k];
        const auto& c = g_.nodes_[ki];
        if (!c.nullable() && (ch < 0 || !g_.first_[ki].test((unsigned char)ch))) continue;
        if (!enterLevel(depth_, budget_)) return false;
        bool ok = walk(ki, pos);
        --depth_;
        if (ok) return true;
        if (budget_ == 0) return false;
      }
      return false;
    }
    case Grammar::Op::Rep: {
      uint32_t ki = g_.kids_[n.first];
      const auto& c = g_.nodes_[ki];
      uint32_t count = 0;
      size_t p0 = pos;
      size_t t0 = build_ ? tree_->nodes.size() : 0;
      if (!enterLevel(depth_, budget_)) return false;
      while (count < n.max) {
        if (!c.nullable() && (pos >= n_ || !g_.first_[ki].test(s_[pos]))) break;
        size_t before = pos;
        if (!walk(ki, pos)) break;
        ++count;
        if (pos == before) break;
      }
      --depth_;
      // The budget is not tested here; match() and matches() refuse a result reached with none
      // left.
      if (count < n.min) {
        pos = p0;
        if (build_) tree_->nodes.resize(t0);
        return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace abnf
