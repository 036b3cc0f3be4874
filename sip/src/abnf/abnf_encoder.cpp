// Tree builder and encoder: walks a rule over a tree of captured rules and writes the text.
#include <string>

#include "abnf/abnf.h"
#include "abnf/abnf_limits.h"

namespace abnf {

void TreeBuilder::open(uint32_t rule) {
  open_.push_back(uint32_t(t_.nodes.size()));
  t_.nodes.push_back({rule, 0, nullptr, 0});
}

void TreeBuilder::close() {
  uint32_t i = open_.back();
  open_.pop_back();
  t_.nodes[i].end = uint32_t(t_.nodes.size());
}

void TreeBuilder::leaf(uint32_t rule, std::string_view text) {
  uint32_t i = uint32_t(t_.nodes.size());
  t_.nodes.push_back({rule, i + 1, text.data() ? text.data() : "", uint32_t(text.size())});
}

void TreeBuilder::leafTrusted(uint32_t rule, std::string_view text) {
  leaf(rule, text);
  t_.nodes.back().trusted = true;
}

void TreeBuilder::leaf(uint32_t rule) {
  uint32_t i = uint32_t(t_.nodes.size());
  t_.nodes.push_back({rule, i + 1, nullptr, 0});
}

bool Encoder::encode(const Tree& tree, uint32_t root, std::string& out) {
  if (root >= tree.nodes.size()) return false;
  t_ = &tree;
  out_ = &out;
  budget_ = kStepsBase + kStepsPerByte * (tree.nodes.size() + 16) * 4;
  depth_ = 0;
  size_t mark = out.size();
  if (!node(tree.nodes[root].rule, root)) {
    out.resize(mark);
    return false;
  }
  return true;
}

bool Encoder::canonical(const Tree& empty, uint32_t ni, std::string& out) {
  t_ = &empty;
  out_ = &out;
  budget_ = kStepsBase * 64;
  depth_ = 0;
  uint32_t cur = 0;
  return walk(ni, cur, 0);
}

bool Encoder::node(uint32_t r, uint32_t i) {
  const auto& tn = t_->nodes[i];
  if (tn.end == i + 1 && tn.text != nullptr) {
    std::string_view text(tn.text, tn.len);
    if (!tn.trusted && !(fast_ && g_.quickAccept(g_.rules_[r].body, text)) && !check_.matches(r, text))
      return false;
    out_->append(text);
    return true;
  }
  uint32_t cur = i + 1;
  return walk(g_.rules_[r].body, cur, tn.end) && cur == tn.end;
}

bool Encoder::walk(uint32_t ni, uint32_t& cur, uint32_t end) {
  if (budget_ == 0) return false;
  --budget_;
  if (++depth_ > kMaxDepth) {
    --depth_;
    budget_ = 0;
    return false;
  }
  struct DepthGuard {
    unsigned& d;
    ~DepthGuard() { --d; }
  } guard{depth_};
  const Grammar::Node& n = g_.nodes_[ni];
  if (fast_ && (n.flags & Grammar::kFixed)) {  // written the same way whatever the tree
    out_->append(g_.canon_.data() + g_.canonOff_[ni], g_.canonLen_[ni]);
    return true;
  }
  switch (n.op) {
    case Grammar::Op::Empty: return true;
    case Grammar::Op::Lit:
    case Grammar::Op::LitCase: out_->append(g_.lits_[n.ref]); return true;
    case Grammar::Op::Class: {
      const auto& set = g_.classes_[n.ref];
      // The canonical character: the one written in the grammar, a space where allowed, else
      // the lowest one.
      if (n.emit >= 0) {
        out_->push_back(char(n.emit));
        return true;
      }
      if (set[' ']) {
        out_->push_back(' ');
        return true;
      }
      for (unsigned c = 0; c < 256; ++c)
        if (set[c]) {
          out_->push_back(char(c));
          return true;
        }
      return false;
    }
    case Grammar::Op::Ref: {
      if (cur >= end || t_->nodes[cur].rule != n.ref) return false;
      size_t mark = out_->size();
      if (!node(n.ref, cur)) {
        out_->resize(mark);
        return false;
      }
      cur = t_->nodes[cur].end;
      return true;
    }
    case Grammar::Op::Seq: {
      size_t mark = out_->size();
      uint32_t c0 = cur;
      for (uint32_t k = 0; k < n.count; ++k) {
        uint32_t ki = g_.kids_[n.first + k];
        const Grammar::Node& kn = g_.nodes_[ki];
        if (fast_ && (kn.flags & Grammar::kFixed)) {  // its fixed text, without a visit
          out_->append(g_.canon_.data() + g_.canonOff_[ki], g_.canonLen_[ki]);
          continue;
        }
        if (fast_ && kn.op == Grammar::Op::Ref) {  // the next tree node, written in place
          if (cur < end && t_->nodes[cur].rule == kn.ref && budget_ > 0) {
            --budget_;
            if (node(kn.ref, cur)) {
              cur = t_->nodes[cur].end;
              continue;
            }
          }
          out_->resize(mark);
          cur = c0;
          return false;
        }
        bool possible = g_.capNullable_[ki] || (cur < end && g_.capFirst(ki, t_->nodes[cur].rule));
        if (!possible || !walk(ki, cur, end)) {
          out_->resize(mark);
          cur = c0;
          return false;
        }
      }
      return true;
    }
    case Grammar::Op::Alt: {
      size_t mark = out_->size();
      uint32_t c0 = cur;
      // Prefer an alternative that takes the next tree node; else the first that needs none.
      if (cur < end) {
        uint32_t r = t_->nodes[cur].rule;
        for (uint32_t k = 0; k < n.count; ++k) {
          uint32_t ki = g_.kids_[n.first + k];
          if (!g_.capFirst(ki, r)) continue;
          if (walk(ki, cur, end) && cur != c0) return true;
          out_->resize(mark);
          cur = c0;
          if (budget_ == 0) return false;
        }
      }
      for (uint32_t k = 0; k < n.count; ++k) {
        uint32_t ki = g_.kids_[n.first + k];
        if (!g_.capNullable_[ki]) continue;
        if (walk(ki, cur, end)) return true;
        out_->resize(mark);
        cur = c0;
        if (budget_ == 0) return false;
      }
      return false;
    }
    case Grammar::Op::Rep: {
      size_t mark = out_->size();
      uint32_t c0 = cur;
      uint32_t count = 0;
      uint32_t ki = g_.kids_[n.first];
      while (count < n.max) {
        // Beyond the minimum, go on only while the next tree node can start the element.
        if (count >= n.min && (cur >= end || !g_.capFirst(ki, t_->nodes[cur].rule))) break;
        size_t m = out_->size();
        uint32_t before = cur;
        if (!walk(ki, cur, end)) {
          out_->resize(m);
          cur = before;
          break;
        }
        if (cur == before && count >= n.min) {  // beyond the minimum, only what the tree holds
          out_->resize(m);
          break;
        }
        ++count;
      }
      if (count < n.min) {
        out_->resize(mark);
        cur = c0;
        return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace abnf
