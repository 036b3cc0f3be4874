// libFuzzer harness: SIP messages (with SDP and other bodies) through the parser, the check, the
// encoder and the parser again; and every line through the grammar engine with and without its
// shortcuts, which must agree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sip/abnf.h"
#include "abnf/sip_codec.h"
#include "abnf/sip_rules.h"

namespace {

bool sameTree(const abnf::Tree& a, const abnf::Tree& b) {
  if (a.nodes.size() != b.nodes.size()) return false;
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    const auto& x = a.nodes[i];
    const auto& y = b.nodes[i];
    if (x.rule != y.rule || x.end != y.end || x.text != y.text || x.len != y.len) return false;
  }
  return true;
}

// The header rule and the start-line rules on each line (at most a few), fast and plain walks.
void crossCheck(const char* p, size_t n) {
  const SipRules& R = SipRules::get();
  abnf::Decoder fast(R.g), plain(R.g);
  plain.setShortcuts(false);
  // The fast encoder lives on from input to input, so that its plans made on one input are
  // replayed on others.
  static abnf::Encoder efast(R.g);
  abnf::Encoder eplain(R.g);
  eplain.setShortcuts(false);
  size_t pos = 0;
  for (int line = 0; line < 6 && pos < n; ++line) {
    for (uint32_t rule : {R.messageHeader, R.requestLine, R.statusLine}) {
      abnf::Tree tf, tp;
      long a = fast.match(rule, p + pos, n - pos, tf);
      long b = plain.match(rule, p + pos, n - pos, tp);
      // The plain walk takes more steps and nests deeper: where it hits a limit the two may
      // differ by design.
      if (plain.exhausted() || fast.exhausted()) continue;
      if (a != b || !sameTree(tf, tp)) __builtin_trap();
      if (a > 0 && !tf.nodes.empty()) {
        std::string of, op;
        bool okf = efast.encode(tf, 0, of), okp = eplain.encode(tp, 0, op);
        if (!efast.exhausted() && !eplain.exhausted() && (okf != okp || of != op)) __builtin_trap();
      }
    }
    const void* nl = std::memchr(p + pos, '\n', n - pos);
    if (!nl) break;
    pos = size_t(static_cast<const char*>(nl) - p) + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  size_t left = size;
  crossCheck(p, size);
  // Like a TCP stream: parse messages one after the other.
  for (int i = 0; i < 8 && left > 0; ++i) {
    SipMessage m;
    size_t consumed = 0;
    int r = SipParsePacket(p, left, m, consumed);
    if (consumed > left) __builtin_trap();
    if (r == SIP_PARSE_OK || r == SIP_PARSE_OK_OTHER_BODY) {
      std::string reason;
      SipCheckPacket(m, &reason);
      for (bool shortNames : {false, true}) {
        std::string text;
        if (SipEncodePacket(SipEncodeOptions{shortNames}, m, text) == 0) {
          // What the encoder writes must parse again.
          SipMessage again;
          size_t c2 = 0;
          int r2 = SipParsePacket(text.data(), text.size(), again, c2);
          if (r2 != SIP_PARSE_OK && r2 != SIP_PARSE_OK_OTHER_BODY) __builtin_trap();
          if (c2 != text.size() || again.callId != m.callId || again.via != m.via) __builtin_trap();
        }
      }
      SipMessage copy;
      SipCopyPkt(copy, m);
    }
    if (consumed == 0) break;
    p += consumed;
    left -= consumed;
  }
  return 0;
}
