// Tree builder and encoder: walks a rule over a tree of captured rules and writes the text.
#include <algorithm>
#include <string>

#include "sip/abnf.h"
#include "abnf/abnf_internal.h"

namespace abnf {

namespace {

// Bounds of an encoder's plans (together under half a megabyte): entries, key, offset and depth
// words, fixed text; children of a node beyond which no plan is kept. Every header and start
// line of the test corpus and the torture messages together need fewer than a hundred plans.
constexpr size_t kMaxPlans = 2048;
constexpr size_t kPlanSlots = 4096;  // power of two, at least twice kMaxPlans
constexpr size_t kMaxPlanWords = 64 * 1024;
constexpr size_t kMaxPlanText = 128 * 1024;
constexpr uint32_t kMaxPlanKids = 256;
constexpr uint32_t kMaxWholeNodes = 1024;  // nodes of a tree beyond which it has no whole plan
constexpr uint32_t kWholeKey = 0x80000000u;  // marks the key of a whole plan

}  // namespace

void Encoder::Out::grow(size_t n) { buf.resize(std::max({buf.size() * 2, len + n, size_t(256)})); }

bool Encoder::encode(const Tree& tree, uint32_t root, std::string& out) {
  if (root >= tree.nodes.size() || tree.nodes[root].rule >= g_.rules_.size()) return false;
  t_ = &tree;
  text_.len = 0;
  budget_ = kStepsBase + kStepsPerByte * (tree.nodes.size() + 16) * 4;
  depth_ = 0;
  recording_ = wholeRecording_ = false;  // (in case an allocation failed in the last encoding)
  writes_.clear();
  if (mru_.size() != g_.rules_.size()) mru_.assign(g_.rules_.size(), 0);
  if (plansFull_) {  // start afresh (never while a plan is being replayed)
    std::fill(mru_.begin(), mru_.end(), 0);
    std::fill(wholeMru_.begin(), wholeMru_.end(), 0);
    plans_.clear();
    planSlots_.clear();
    planWords_.clear();
    planText_.clear();
    plansFull_ = false;
  }
  uint32_t r = tree.nodes[root].rule;
  bool ok;
  uint32_t end = tree.nodes[root].end;
  if (fast_ && plansOn_ && end > root + 1 && end <= tree.nodes.size() && end - root - 1 <= kMaxWholeNodes) {
    ok = whole(r, root);
  } else {
    ok = node(r, root);
  }
  if (ok) out.append(text_.data(), text_.len);
  if (text_.buf.size() > 65536) text_ = Out{};  // (a large text's buffer is not kept)
  return ok;
}

// A plan of a whole tree (the root given to encode()): when no text failed its check while the
// tree was written, everything between its text leaves depends only on the tree's shape (its
// rules and how they nest, which nodes are text leaves), so the tree is written from the plan
// by checking and copying its text leaves with the fixed texts between them.
bool Encoder::whole(uint32_t r, uint32_t root) {
  if (wholeMru_.size() != g_.rules_.size()) wholeMru_.assign(g_.rules_.size(), 0);
  uint32_t m = wholeMru_[r];
  uint64_t h = 0;
  int32_t p = -1;
  if (m != 0 && sameWhole(m - 1, root)) {
    p = int32_t(m - 1);
  } else {
    h = wholeHash(r, root);
    p = findWhole(h, r, root);
    if (p >= 0) wholeMru_[r] = uint32_t(p) + 1;
  }
  if (p >= 0) {
    if (replayWhole(uint32_t(p), root)) return true;
    text_.len = 0;  // a text failed its check: write the tree as without the plan
    return node(r, root);
  }
  leafWrites_.clear();
  wholeRecording_ = true;
  leafFailed_ = false;
  bool ok = node(r, root);
  wholeRecording_ = false;
  if (ok && !leafFailed_ && budget_ > 0) recordWhole(h, r, root);
  return ok;
}

bool Encoder::canonical(const Tree& empty, uint32_t ni, std::string& out) {
  t_ = &empty;
  text_.len = 0;
  budget_ = kStepsBase * 64;
  depth_ = 0;
  uint32_t cur = 0;
  bool ok = walk(ni, cur, 0);
  if (ok) out.append(text_.data(), text_.len);
  return ok;
}

bool Encoder::leafText(uint32_t r, const Tree::Node& tn) {
  std::string_view text(tn.text, tn.len);
  if (!tn.trusted && !(fast_ && g_.quickAccept(g_.rules_[r].body, text)) && !check_.matches(r, text)) {
    leafFailed_ = true;
    return false;
  }
  if (wholeRecording_) leafWrites_.push_back({uint32_t(&tn - t_->nodes.data()), uint32_t(text_.len), tn.len, 0});
  text_.append(text);
  return true;
}

bool Encoder::node(uint32_t r, uint32_t i) {
  const auto& tn = t_->nodes[i];
  if (tn.end == i + 1 && tn.text != nullptr) return leafText(r, tn);
  if (fast_ && plansOn_) {
    // The plan this rule had last, when the node has its shape; else the others.
    uint32_t m = mru_[r];
    if (m == 0 || !sameShape(m - 1, i) || depth_ + plans_[m - 1].reach > kMaxDepth) return planned(r, i);
    size_t start = text_.size();
    if (replay(m - 1, i)) return true;
    // A child failed: walk the node as without a plan (the walk takes the same way up to
    // that child, then another way or none).
    text_.resize(start);
    if (budget_ == 0) return false;
  }
  uint32_t cur = i + 1;
  return walk(g_.rules_[r].body, cur, tn.end) && cur == tn.end;
}

bool Encoder::planned(uint32_t r, uint32_t i) {
  uint32_t cur = i + 1;
  uint32_t end = t_->nodes[i].end;
  uint32_t kids = 0;
  uint64_t h = planHash(r, i, kids);
  size_t start = text_.size();
  bool rec = kids <= kMaxPlanKids;
  int32_t p = rec ? findPlan(h, r, i, kids) : -1;
  if (p >= 0) {
    mru_[r] = uint32_t(p) + 1;
    // (A plan that would go deeper than allowed from here is left to the walk, which fails
    // where it always did.)
    if (depth_ + plans_[size_t(p)].reach <= kMaxDepth) {
      if (replay(uint32_t(p), i)) return true;
      text_.resize(start);
      if (budget_ == 0) return false;
    }
    rec = false;
  }
  size_t base = writes_.size();
  bool savedRecording = recording_, savedFailed = childFailed_;
  unsigned savedFrame = frameDepth_;
  recording_ = rec;
  childFailed_ = false;
  frameDepth_ = depth_;
  peak_ = depth_;
  bool ok = walk(g_.rules_[r].body, cur, end) && cur == end;
  if (ok && rec && !childFailed_ && budget_ > 0) record(h, r, i, kids, start, base);
  writes_.resize(base);
  recording_ = savedRecording;
  childFailed_ = savedFailed;
  frameDepth_ = savedFrame;
  return ok;
}

bool Encoder::child(uint32_t r, uint32_t c) {
  if (!recording_) return node(r, c);
  size_t at = text_.size();
  unsigned peak = peak_;  // the depth the child's own walk reaches is not this node's
  bool ok = node(r, c);
  peak_ = peak;
  if (!ok) {
    childFailed_ = true;
    return false;
  }
  writes_.push_back({c, uint32_t(at), uint32_t(text_.size() - at), depth_ - frameDepth_});
  return true;
}

uint64_t Encoder::planHash(uint32_t r, uint32_t i, uint32_t& kids) const {
  const auto* nodes = t_->nodes.data();
  uint32_t end = nodes[i].end;
  uint64_t h = 0xcbf29ce484222325ull ^ r;
  kids = 0;
  for (uint32_t c = i + 1; c < end;) {
    uint32_t e = nodes[c].end;
    if (e <= c || e > end || ++kids > kMaxPlanKids) {  // (not a tree the builder makes)
      kids = kMaxPlanKids + 1;
      return h;
    }
    h = (h ^ nodes[c].rule) * 0x100000001b3ull;
    c = e;
  }
  return (h ^ kids) * 0x9e3779b97f4a7c15ull;
}

int32_t Encoder::findPlan(uint64_t h, uint32_t r, uint32_t i, uint32_t kids) const {
  if (planSlots_.empty()) return -1;
  const auto* nodes = t_->nodes.data();
  size_t mask = planSlots_.size() - 1;
  for (size_t s = size_t(h >> 7) & mask;; s = (s + 1) & mask) {
    uint32_t e = planSlots_[s];
    if (e == 0) return -1;
    const Plan& p = plans_[e - 1];
    if (p.hash != h) continue;
    const uint32_t* key = planWords_.data() + p.key;
    if (key[0] != r || key[1] != kids) continue;
    bool same = true;
    uint32_t k = 2;
    for (uint32_t c = i + 1; k < kids + 2; c = nodes[c].end, ++k)
      if (nodes[c].rule != key[k]) {
        same = false;
        break;
      }
    if (same) return int32_t(e - 1);
  }
}

bool Encoder::sameShape(uint32_t pi, uint32_t i) const {
  const auto* nodes = t_->nodes.data();
  const uint32_t* key = planWords_.data() + plans_[pi].key;
  uint32_t kids = key[1], end = nodes[i].end, k = 0;
  for (uint32_t c = i + 1; c < end; ++k) {
    uint32_t e = nodes[c].end;
    if (k == kids || nodes[c].rule != key[k + 2] || e <= c) return false;
    c = e;
  }
  return k == kids;
}

bool Encoder::replay(uint32_t pi, uint32_t i) {
  if (budget_ == 0) return false;
  --budget_;
  // Indices, not pointers: the children may add plans (the vectors grow, nothing is removed
  // while an encoding runs).
  const Plan p = plans_[pi];
  uint32_t kids = planWords_[p.key + 1];
  auto piece = [&](uint32_t k) {
    uint32_t a = planWords_[p.pieces + k], b = planWords_[p.pieces + k + 1];
    if (b > a) text_.append(planText_.data() + a, b - a);
  };
  piece(0);
  unsigned base = depth_;
  uint32_t c = i + 1;
  for (uint32_t k = 0; k < kids; ++k) {
    const Tree::Node& cn = t_->nodes[c];
    if (cn.end == c + 1 && cn.text != nullptr) {
      if (!leafText(cn.rule, cn)) return false;
    } else {
      // Each child at the depth the walk reaches it.
      depth_ = base + planWords_[p.pieces + kids + 2 + k];
      bool ok = node(cn.rule, c);
      depth_ = base;
      if (!ok) return false;
    }
    c = t_->nodes[c].end;
    piece(k + 1);
  }
  return true;
}

void Encoder::record(uint64_t h, uint32_t r, uint32_t i, uint32_t kids, size_t start, size_t base) {
  size_t len = text_.size() - start;
  if (plans_.size() >= kMaxPlans || planWords_.size() + 3 * size_t(kids) + 4 > kMaxPlanWords ||
      planText_.size() + len > kMaxPlanText) {
    plansFull_ = true;
    return;
  }
  // The children's final writes, last to first: the last write of each child (earlier ones
  // were taken back when the walk went another way).
  const auto* nodes = t_->nodes.data();
  kidTmp_.clear();
  for (uint32_t c = i + 1; c < nodes[i].end; c = nodes[c].end) kidTmp_.push_back(c);
  segTmp_.assign(2 * size_t(kids), 0);
  depthTmp_.assign(kids, 0);
  size_t w = writes_.size();
  size_t limit = text_.size();
  for (uint32_t k = kids; k-- > 0;) {
    while (w > base && writes_[w - 1].node != kidTmp_[k]) --w;
    if (w == base) return;
    const Write& wr = writes_[--w];
    if (wr.off < start || size_t(wr.off) + wr.len > limit) return;
    segTmp_[2 * k] = wr.off;
    segTmp_[2 * k + 1] = wr.off + wr.len;
    depthTmp_[k] = wr.depth;
    limit = wr.off;
  }
  Plan p{h, uint32_t(planWords_.size()), 0, peak_ - depth_};
  planWords_.push_back(r);
  planWords_.push_back(kids);
  for (uint32_t c : kidTmp_) planWords_.push_back(nodes[c].rule);
  p.pieces = uint32_t(planWords_.size());
  addPieces(start, kids);
  planWords_.insert(planWords_.end(), depthTmp_.begin(), depthTmp_.end());
  mru_[r] = filePlan(p);
}

void Encoder::addPieces(size_t from, uint32_t leaves) {
  for (uint32_t k = 0; k <= leaves; ++k) {
    size_t to = k < leaves ? segTmp_[2 * k] : text_.size();
    planWords_.push_back(uint32_t(planText_.size()));
    planText_.append(text_.data() + from, to - from);
    if (k < leaves) from = segTmp_[2 * k + 1];
  }
  planWords_.push_back(uint32_t(planText_.size()));
}

uint32_t Encoder::filePlan(const Plan& p) {
  if (planSlots_.empty()) planSlots_.assign(kPlanSlots, 0);
  size_t mask = planSlots_.size() - 1;
  size_t s = size_t(p.hash >> 7) & mask;
  while (planSlots_[s] != 0) s = (s + 1) & mask;
  plans_.push_back(p);
  planSlots_[s] = uint32_t(plans_.size());
  return uint32_t(plans_.size());
}

bool Encoder::walk(uint32_t ni, uint32_t& cur, uint32_t end) {
  if (budget_ == 0) return false;
  --budget_;
  if (!enterLevel(depth_, budget_)) return false;
  if (depth_ > peak_) peak_ = depth_;
  struct DepthGuard {
    unsigned& d;
    ~DepthGuard() { --d; }
  } guard{depth_};
  const Grammar::Node& n = g_.nodes_[ni];
  if (fast_ && (n.flags & Grammar::kFixed)) {  // written the same way whatever the tree
    text_.append(g_.canon_.data() + g_.canonOff_[ni], g_.canonLen_[ni]);
    return true;
  }
  switch (n.op) {
    case Grammar::Op::Empty: return true;
    case Grammar::Op::Lit:
    case Grammar::Op::LitCase: text_.append(g_.lits_[n.ref]); return true;
    case Grammar::Op::Class: {
      const auto& set = g_.classes_[n.ref];
      // The canonical character: the one written in the grammar, a space where allowed, else
      // the lowest one.
      if (n.emit >= 0) {
        text_.push_back(char(n.emit));
        return true;
      }
      if (set[' ']) {
        text_.push_back(' ');
        return true;
      }
      for (unsigned c = 0; c < 256; ++c)
        if (set[c]) {
          text_.push_back(char(c));
          return true;
        }
      return false;
    }
    case Grammar::Op::Ref: {
      if (cur >= end || t_->nodes[cur].rule != n.ref) return false;
      size_t mark = text_.size();
      if (!child(n.ref, cur)) {
        text_.resize(mark);
        return false;
      }
      cur = t_->nodes[cur].end;
      return true;
    }
    case Grammar::Op::Seq: {
      size_t mark = text_.size();
      uint32_t c0 = cur;
      for (uint32_t k = 0; k < n.count; ++k) {
        uint32_t ki = g_.kids_[n.first + k];
        const Grammar::Node& kn = g_.nodes_[ki];
        if (fast_ && (kn.flags & Grammar::kFixed)) {  // its fixed text, without a visit
          text_.append(g_.canon_.data() + g_.canonOff_[ki], g_.canonLen_[ki]);
          continue;
        }
        if (fast_ && kn.op == Grammar::Op::Ref) {  // the next tree node, written in place
          if (cur < end && t_->nodes[cur].rule == kn.ref && budget_ > 0) {
            --budget_;
            if (child(kn.ref, cur)) {
              cur = t_->nodes[cur].end;
              continue;
            }
          }
          text_.resize(mark);
          cur = c0;
          return false;
        }
        bool possible = g_.capNullable_[ki] || (cur < end && g_.capFirst(ki, t_->nodes[cur].rule));
        if (!possible || !walk(ki, cur, end)) {
          text_.resize(mark);
          cur = c0;
          return false;
        }
      }
      return true;
    }
    case Grammar::Op::Alt: {
      size_t mark = text_.size();
      uint32_t c0 = cur;
      // Prefer an alternative that takes the next tree node; else the first that needs none.
      if (cur < end) {
        uint32_t r = t_->nodes[cur].rule;
        for (uint32_t k = 0; k < n.count; ++k) {
          uint32_t ki = g_.kids_[n.first + k];
          if (!g_.capFirst(ki, r)) continue;
          if (walk(ki, cur, end) && cur != c0) return true;
          text_.resize(mark);
          cur = c0;
          if (budget_ == 0) return false;
        }
      }
      for (uint32_t k = 0; k < n.count; ++k) {
        uint32_t ki = g_.kids_[n.first + k];
        if (!g_.capNullable_[ki]) continue;
        if (walk(ki, cur, end)) return true;
        text_.resize(mark);
        cur = c0;
        if (budget_ == 0) return false;
      }
      return false;
    }
    case Grammar::Op::Rep: {
      size_t mark = text_.size();
      uint32_t c0 = cur;
      uint32_t count = 0;
      uint32_t ki = g_.kids_[n.first];
      while (count < n.max) {
        // Beyond the minimum, go on only while the next tree node can start the element.
        if (count >= n.min && (cur >= end || !g_.capFirst(ki, t_->nodes[cur].rule))) break;
        size_t m = text_.size();
        uint32_t before = cur;
        if (!walk(ki, cur, end)) {
          text_.resize(m);
          cur = before;
          break;
        }
        if (cur == before && count >= n.min) {  // beyond the minimum, only what the tree holds
          text_.resize(m);
          break;
        }
        ++count;
      }
      if (count < n.min) {
        text_.resize(mark);
        cur = c0;
        return false;
      }
      return true;
    }
  }
  return false;
}

// Key of a whole plan: the root's rule (marked), the node count, then per node its rule and
// its extent (end - index) times two, plus one for a text leaf.
uint64_t Encoder::wholeHash(uint32_t r, uint32_t root) const {
  const auto* nodes = t_->nodes.data();
  uint32_t end = nodes[root].end;
  uint64_t h = 0x84222325cbf29ce4ull ^ r;
  for (uint32_t j = root + 1; j < end; ++j) {
    const auto& n = nodes[j];
    h = (h ^ n.rule) * 0x100000001b3ull;
    h = (h ^ wholeShape(n, j)) * 0x100000001b3ull;
  }
  return (h ^ (end - root)) * 0x9e3779b97f4a7c15ull;
}

bool Encoder::sameWhole(uint32_t pi, uint32_t root) const {
  const auto* nodes = t_->nodes.data();
  const uint32_t* key = planWords_.data() + plans_[pi].key;
  uint32_t end = nodes[root].end;
  if (key[1] != end - root - 1) return false;
  key += 2;
  for (uint32_t j = root + 1; j < end; ++j, key += 2)
    if (nodes[j].rule != key[0] || wholeShape(nodes[j], j) != key[1]) return false;
  return true;
}

int32_t Encoder::findWhole(uint64_t h, uint32_t r, uint32_t root) const {
  if (planSlots_.empty()) return -1;
  size_t mask = planSlots_.size() - 1;
  for (size_t s = size_t(h >> 7) & mask;; s = (s + 1) & mask) {
    uint32_t e = planSlots_[s];
    if (e == 0) return -1;
    const Plan& p = plans_[e - 1];
    if (p.hash == h && planWords_[p.key] == (r | kWholeKey) && sameWhole(e - 1, root)) return int32_t(e - 1);
  }
}

bool Encoder::replayWhole(uint32_t pi, uint32_t root) {
  const auto* nodes = t_->nodes.data();
  const Plan& p = plans_[pi];
  const uint32_t* piece = planWords_.data() + p.pieces;  // (nothing is added while replaying)
  const char* fixed = planText_.data();
  uint32_t end = nodes[root].end;
  text_.append(fixed + piece[0], piece[1] - piece[0]);
  ++piece;
  for (uint32_t j = root + 1; j < end; ++j) {
    const auto& n = nodes[j];
    if (n.end != j + 1 || n.text == nullptr) continue;
    if (n.trusted) text_.append(n.text, n.len);
    else if (!leafText(n.rule, n)) return false;
    text_.append(fixed + piece[0], piece[1] - piece[0]);
    ++piece;
  }
  return true;
}

void Encoder::recordWhole(uint64_t h, uint32_t r, uint32_t root) {
  const auto* nodes = t_->nodes.data();
  uint32_t end = nodes[root].end, count = end - root - 1;
  kidTmp_.clear();  // the text leaves, in order
  for (uint32_t j = root + 1; j < end; ++j)
    if (nodes[j].end == j + 1 && nodes[j].text != nullptr) kidTmp_.push_back(j);
  uint32_t leaves = uint32_t(kidTmp_.size());
  if (plans_.size() >= kMaxPlans || planWords_.size() + 2 * size_t(count) + leaves + 4 > kMaxPlanWords ||
      planText_.size() + text_.len > kMaxPlanText) {
    plansFull_ = true;
    return;
  }
  if (h == 0) h = wholeHash(r, root);
  // Each leaf's last write (earlier ones were taken back when the walk went another way).
  segTmp_.assign(2 * size_t(leaves), 0);
  size_t w = leafWrites_.size();
  size_t limit = text_.len;
  for (uint32_t k = leaves; k-- > 0;) {
    while (w > 0 && leafWrites_[w - 1].node != kidTmp_[k]) --w;
    if (w == 0) return;
    const Write& wr = leafWrites_[--w];
    if (size_t(wr.off) + wr.len > limit) return;
    segTmp_[2 * k] = wr.off;
    segTmp_[2 * k + 1] = wr.off + wr.len;
    limit = wr.off;
  }
  Plan p{h, uint32_t(planWords_.size()), 0, 0};
  planWords_.push_back(r | kWholeKey);
  planWords_.push_back(count);
  for (uint32_t j = root + 1; j < end; ++j) {
    planWords_.push_back(nodes[j].rule);
    planWords_.push_back(wholeShape(nodes[j], j));
  }
  p.pieces = uint32_t(planWords_.size());
  addPieces(0, leaves);
  wholeMru_[r] = filePlan(p);
}

}  // namespace abnf
