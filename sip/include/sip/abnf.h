// Grammar engine. A grammar is data: ABNF text (RFC 5234 syntax plus %s"..." for case-sensitive
// strings) compiled into a table of rules. One decoder walks a rule over a text and builds a tree
// of the rules marked for capture; one encoder walks the same rule over such a tree and writes
// text. Adding a grammar needs no change here.
//
// Matching is ordered choice (the first alternative that matches wins) with greedy repetition;
// grammars are written with that in mind (longer literals before their prefixes). Every walk is
// bounded: the number of steps is limited to a constant times the input length and the nesting
// depth is limited, so no input can make the decoder take more than linear time or stack.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace abnf {

// A rule marked for capture is written "@name = ..." in the grammar text.
class Grammar {
 public:
  // Compiles the rule texts (joined). Throws std::runtime_error on a bad grammar (a programming
  // error, found by the first use in any test).
  explicit Grammar(std::vector<std::string_view> texts);

  // Rule index of a name (case-insensitive); throws std::out_of_range when unknown.
  uint32_t rule(std::string_view name) const;
  const std::string& ruleName(uint32_t rule) const { return rules_[rule].name; }
  size_t ruleCount() const { return rules_.size(); }

  enum class Op : uint8_t { Seq, Alt, Rep, Lit, LitCase, Class, Ref, Empty };
  // Flags of a node.
  static constexpr uint8_t kNullable = 1;    // can match the empty text
  static constexpr uint8_t kCapture = 2;     // contains a captured rule
  static constexpr uint8_t kEmptyOnMiss = 4; // matches the empty text whenever the next
                                             // character cannot start it (and adds no node
                                             // but, for a Ref, one empty leaf)
  static constexpr uint8_t kFixed = 8;       // written the same way whatever the tree
  static constexpr uint8_t kRun = 16;        // a repetition of single characters (a run)
  static constexpr uint8_t kLong = 32;       // every match is at least two characters long
  // Compact node: the character sets live in their own tables, indexed like the nodes.
  struct Node {
    Op op = Op::Empty;
    uint8_t flags = 0;
    int16_t emit = -1;              // Class: the character the encoder writes (-1: lowest)
    uint32_t first = 0, count = 0;  // children (Seq, Alt: indices into kids_; Rep: kids_[first])
    uint32_t min = 0, max = 0;      // Rep
    uint32_t ref = 0;               // Ref: rule index; Lit: index into lits_; Class: into classes_
    int32_t dispatch = -1;          // Alt with many choices: index into dispatch_
    uint8_t endAct = 0;             // action at the end of the text (see Act)
    bool nullable() const { return flags & kNullable; }
  };
  // What a node does on a given next character, precomputed per node and character so that
  // a sequence, repetition or alternation decides about a child without visiting it.
  enum Act : uint8_t {
    kActFail = 0,       // cannot match here
    kActOne = 1,        // matches exactly this one character
    kActGo = 2,         // the character can start it: walk it
    kActEmpty = 3,      // matches the empty text (nothing to add to the tree)
    kActEmptyLeaf = 4,  // a captured rule that matches the empty text: one empty leaf
    kActTry = 5,        // may match the empty text: walk it
  };
  // 256-bit character set.
  struct CharSet {
    uint64_t w[4] = {0, 0, 0, 0};
    bool test(unsigned char c) const { return (w[c >> 6] >> (c & 63)) & 1; }
    void set(unsigned char c) { w[c >> 6] |= uint64_t(1) << (c & 63); }
    bool any() const { return (w[0] | w[1] | w[2] | w[3]) != 0; }
    CharSet& operator|=(const CharSet& o) {
      for (int i = 0; i < 4; ++i) w[i] |= o.w[i];
      return *this;
    }
    bool operator==(const CharSet&) const = default;
  };
  // Candidates of a wide alternation per next character (257th entry: at the end of the text).
  struct Dispatch {
    uint32_t start[258];
    std::vector<uint32_t> kids;
  };
  struct Rule {
    std::string name;
    uint32_t body = 0;
    bool capture = false;
    bool defined = false;
  };

 private:
  friend class Decoder;
  friend class Encoder;
  friend class Compiler;
  friend class ProgramBuilder;
  std::vector<Node> nodes_;
  std::vector<uint32_t> kids_;
  std::vector<std::string> lits_;
  std::vector<std::bitset<256>> classes_;
  std::vector<Rule> rules_;
  std::vector<Dispatch> dispatch_;
  // Per node: the characters that can start a match, and the characters on which the node
  // matches exactly that one character (a class, or an alternation whose first candidate for
  // the character is a class).
  std::vector<CharSet> first_;
  std::vector<CharSet> one_;
  // Per node: the characters that can come second in a match of two or more characters (a
  // superset); with kLong, a node whose second character is not in it cannot match.
  std::vector<CharSet> second_;
  // Characters that every node treats alike share a class; act_ holds one action per node and
  // class (actStride_ classes per node).
  uint8_t charClass_[256] = {};
  size_t actStride_ = 0;
  std::vector<uint8_t> act_;
  // Per rule: whether a captured rule's body is empty on a miss (see kEmptyOnMiss).
  std::vector<uint8_t> ruleEmptyOnMiss_;
  // Per node without captures: the text the encoder writes for it (it depends on no tree).
  std::vector<uint32_t> canonOff_, canonLen_;
  std::string canon_;
  // The decoder's program (abnf_vm.cpp), compiled from the nodes; its instruction set is the
  // engine's own business (abnf/abnf_program.h).
  struct Program;
  std::shared_ptr<Program> program_;
  void compileProgram();
  void buildDispatch();
  void computeShortcuts();
  void computeCanonical();
  // Encoder guidance per node: the captured rules whose node can come first in what the node
  // consumes (capWords_ words per node), and whether it can be written without any tree node.
  size_t capWords_ = 0;
  std::vector<uint64_t> capFirst_;
  std::vector<uint8_t> capNullable_;
  bool capFirst(uint32_t node, uint32_t rule) const {
    return (capFirst_[node * capWords_ + rule / 64] >> (rule % 64)) & 1;
  }
  void computeFirstSets();
  void computeSecondSets();
  void computeCaptureSets();
  // True when `text` surely matches node `ni` whole, judged by character sets alone (false
  // means "unknown": the caller walks the rule).
  bool quickAccept(uint32_t ni, std::string_view text) const;
};

// A tree of captured rules in pre-order. Node i's children are i+1 .. end-1, each child j
// followed by its siblings at nodes[j].end.
struct Tree {
  struct Node {
    uint32_t rule;
    uint32_t end;      // index after the last node of this subtree
    const char* text;  // matched text (decoder) or leaf text (encoder input); may be nullptr
    uint32_t len;
    bool trusted = false;  // encoder input known to fit its rule (written without a check)
  };
  std::vector<Node> nodes;
  void clear() { nodes.clear(); }
  std::string_view text(uint32_t i) const { return {nodes[i].text ? nodes[i].text : "", nodes[i].len}; }
};

// Decoder: matches a rule at the start of a text.
class Decoder {
 public:
  explicit Decoder(const Grammar& g)
      : g_(g),
        nodes_(g.nodes_.data()),
        kids_(g.kids_.data()),
        first_(g.first_.data()),
        second_(g.second_.data()),
        act_(g.act_.data()),
        cls_(g.charClass_),
        stride_(g.actStride_) {}
  // Matches `rule` at text[0..]; appends the captured nodes to `tree` and returns the length
  // matched, or -1. With `whole`, only a match of the entire text counts.
  long match(uint32_t rule, const char* text, size_t len, Tree& tree, bool whole = false);
  // True when the entire text matches `rule` (no tree).
  bool matches(uint32_t rule, std::string_view text);
  // Without shortcuts the decoder visits every node plainly (the same result, more steps);
  // used to cross-check the shortcuts.
  void setShortcuts(bool on) { fast_ = on; }
  // True when the last walk ran out of steps or depth (its result then says "no match").
  bool exhausted() const { return budget_ == 0; }

 private:
  const Grammar& g_;
  const Grammar::Node* nodes_;
  const uint32_t* kids_;
  const Grammar::CharSet* first_;
  const Grammar::CharSet* second_;
  const uint8_t* act_;
  const uint8_t* cls_;
  size_t stride_;
  const unsigned char* s_ = nullptr;
  size_t n_ = 0;
  size_t budget_ = 0;
  unsigned depth_ = 0;
  Tree* tree_ = nullptr;
  bool build_ = true;
  bool fast_ = true;
  bool start(uint32_t rule, size_t& pos);  // the program when there is one, else the walk
  bool run(uint32_t rule, size_t& pos);  // the compiled program (abnf_vm.cpp)
  bool walk(uint32_t node, size_t& pos);
  bool walkPlain(const Grammar::Node& n, size_t& pos);
  bool walkSeq(const Grammar::Node& n, size_t& pos);
  bool walkAlt(uint32_t ni, const Grammar::Node& n, size_t& pos);
  bool walkRep(const Grammar::Node& n, size_t& pos);
  bool step(uint32_t kid, size_t& pos);
  unsigned act(uint32_t node, size_t pos) const {
    return pos < n_ ? act_[size_t(node) * stride_ + cls_[s_[pos]]] : nodes_[node].endAct;
  }
  void emptyLeaf(uint32_t r, size_t pos);
  bool rule(uint32_t r, size_t& pos);
};

// Builds a tree to encode: open/close captured rules, add leaves with their text.
class TreeBuilder {
 public:
  explicit TreeBuilder(Tree& t) : t_(t) {}
  void open(uint32_t rule) {
    // Until it is closed, an open node's `end` links to the node open before it (+1).
    uint32_t i = uint32_t(t_.nodes.size());
    t_.nodes.push_back({rule, top_, nullptr, 0});
    top_ = i + 1;
  }
  void close() {
    uint32_t i = top_ - 1;
    top_ = t_.nodes[i].end;
    t_.nodes[i].end = uint32_t(t_.nodes.size());
  }
  // A leaf: its text is written as is, after checking that it matches the rule. A leaf without
  // text (nullptr) is written by walking the rule (for rules made of literals only).
  void leaf(uint32_t rule, std::string_view text) {
    uint32_t i = uint32_t(t_.nodes.size());
    t_.nodes.push_back({rule, i + 1, text.data() ? text.data() : "", uint32_t(text.size())});
  }
  void leaf(uint32_t rule) {
    uint32_t i = uint32_t(t_.nodes.size());
    t_.nodes.push_back({rule, i + 1, nullptr, 0});
  }
  // A leaf whose text is known to fit the rule (digits the codec formatted itself).
  void leafTrusted(uint32_t rule, std::string_view text) {
    uint32_t i = uint32_t(t_.nodes.size());
    t_.nodes.push_back({rule, i + 1, text.data() ? text.data() : "", uint32_t(text.size()), true});
  }

 private:
  Tree& t_;
  uint32_t top_ = 0;  // innermost open node + 1 (0: none)
};

// Encoder: walks a rule over a tree whose root is a node of that rule and appends the text.
//
// With shortcuts on, the encoder remembers how it wrote a captured node (an encoding plan: the
// fixed texts between the node's children), keyed by the node's rule and its children's rules,
// when that walk made no decision that depends on the texts (no child failed its check). The
// next node of the same shape is written from the plan: fixed texts and children, each child
// still written and checked by the encoder; when a child fails, the node is walked as without a
// plan. Plans are kept per encoder object (bounded in number and size), so an encoder that lives
// long (one per thread) writes most nodes without walking their rules.
class Encoder {
 public:
  explicit Encoder(const Grammar& g) : g_(g), check_(g) {}
  // Without shortcuts every node is walked and every copied text matched by the decoder.
  void setShortcuts(bool on) { fast_ = on; check_.setShortcuts(on); }
  // Plans on or off (on by default; only used with shortcuts on).
  void setPlans(bool on) { plansOn_ = on; }
  // True when the last encoding ran out of steps or depth.
  bool exhausted() const { return budget_ == 0; }
  // Returns false when the tree does not fit the grammar (out is then restored).
  bool encode(const Tree& tree, uint32_t root, std::string& out);
  // Number of plans held (for tests).
  size_t planCount() const { return plans_.size(); }

 private:
  const Grammar& g_;
  Decoder check_;
  // The text being written (appended to the caller's string when the encoding succeeds).
  struct Out {
    std::vector<char> buf;  // its size is the capacity
    size_t len = 0;
    size_t size() const { return len; }
    const char* data() const { return buf.data(); }
    void resize(size_t n) { len = n; }  // (only ever shorter)
    void append(const char* p, size_t n) {
      if (n == 0) return;
      if (n > buf.size() - len) grow(n);
      char* d = buf.data() + len;
      len += n;
      if (n > 8) {
        std::memcpy(d, p, n);
        return;
      }
      for (size_t k = 0; k < n; ++k) d[k] = p[k];  // (separators: shorter than a call)
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void push_back(char c) {
      if (len == buf.size()) grow(1);
      buf[len++] = c;
    }
    void grow(size_t n);
  };
  const Tree* t_ = nullptr;
  Out text_;
  size_t budget_ = 0;
  unsigned depth_ = 0;
  bool fast_ = true;
  bool plansOn_ = true;
  // Plans: entries found through an open-addressed table of slots (entry index + 1, 0 free);
  // a plan's key (rule, child count, child rules), its piece offsets (child count + 2 offsets
  // into planText_) and the depth of each child's visit (relative to the node) are in
  // planWords_.
  struct Plan {
    uint64_t hash;
    uint32_t key;
    uint32_t pieces;
    unsigned reach;  // how much deeper than the node its walk went (its children not counted)
  };
  std::vector<Plan> plans_;
  std::vector<uint32_t> planSlots_;
  std::vector<uint32_t> planWords_;
  std::string planText_;
  std::vector<uint32_t> mru_;  // per rule: its plan used last (index + 1, 0 none)
  // While a node is walked to record its plan: the writes of its children (tree node, output
  // offset and length), and whether one of them failed.
  struct Write {
    uint32_t node, off, len;
    unsigned depth;
  };
  std::vector<Write> writes_;
  std::vector<uint32_t> kidTmp_, segTmp_, depthTmp_;
  unsigned frameDepth_ = 0;  // depth at which the node being recorded is walked
  unsigned peak_ = 0;        // deepest level of the walk being recorded
  // A whole tree being written to record its plan: every text leaf's write, and whether a text
  // failed its check.
  std::vector<Write> leafWrites_;
  std::vector<uint32_t> wholeMru_;  // per root rule: its whole plan used last
  bool wholeRecording_ = false;
  bool leafFailed_ = false;
  bool recording_ = false;
  bool childFailed_ = false;
  bool plansFull_ = false;
  friend class Grammar;
  // Writes node `ni` of a node without captures over an empty tree (its fixed text).
  bool canonical(const Tree& empty, uint32_t ni, std::string& out);
  bool node(uint32_t rule, uint32_t treeNode);
  bool leafText(uint32_t rule, const Tree::Node& leaf);
  [[gnu::noinline]] bool planned(uint32_t rule, uint32_t treeNode);
  bool child(uint32_t rule, uint32_t treeNode);
  bool walk(uint32_t node, uint32_t& cur, uint32_t end);
  uint64_t planHash(uint32_t rule, uint32_t treeNode, uint32_t& kids) const;
  int32_t findPlan(uint64_t hash, uint32_t rule, uint32_t treeNode, uint32_t kids) const;
  bool sameShape(uint32_t plan, uint32_t treeNode) const;
  bool whole(uint32_t rule, uint32_t root);
  static uint32_t wholeShape(const Tree::Node& n, uint32_t index) {
    return ((n.end - index) << 1) | (n.end == index + 1 && n.text != nullptr ? 1 : 0);
  }
  uint64_t wholeHash(uint32_t rule, uint32_t root) const;
  bool sameWhole(uint32_t plan, uint32_t root) const;
  int32_t findWhole(uint64_t hash, uint32_t rule, uint32_t root) const;
  bool replayWhole(uint32_t plan, uint32_t root);
  void recordWhole(uint64_t hash, uint32_t rule, uint32_t root);
  bool replay(uint32_t plan, uint32_t treeNode);
  void record(uint64_t hash, uint32_t rule, uint32_t treeNode, uint32_t kids, size_t start, size_t writes);
  // Plan making: the fixed texts of the output from `from` on around the leaf segments in
  // segTmp_, and the plan filed under its hash (returns its number, counted from 1).
  void addPieces(size_t from, uint32_t leaves);
  uint32_t filePlan(const Plan& p);
};

}  // namespace abnf
