// libFuzzer harness: SDP bodies through the parser, the encoder and the parser again; and
// through the grammar engine with and without its shortcuts, which must agree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/abnf.h"
#include "sip/sdp_records.h"
#include "abnf/sip_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    const SdpRules& R = SdpRules::get();
    abnf::Decoder fast(R.g), plain(R.g);
    plain.setShortcuts(false);
    abnf::Tree tf, tp;
    const char* p = reinterpret_cast<const char*>(data);
    long a = fast.match(R.session, p, size, tf);
    long b = plain.match(R.session, p, size, tp);
    // (The plain walk takes more steps and nests deeper: at a limit the two may differ.)
    bool limited = plain.exhausted() || fast.exhausted();
    if (!limited && (a != b || tf.nodes.size() != tp.nodes.size())) __builtin_trap();
    if (limited) tf.nodes.clear();
    for (size_t i = 0; i < tf.nodes.size(); ++i)
      if (tf.nodes[i].rule != tp.nodes[i].rule || tf.nodes[i].end != tp.nodes[i].end ||
          tf.nodes[i].text != tp.nodes[i].text || tf.nodes[i].len != tp.nodes[i].len)
        __builtin_trap();
    if (a >= 0 && !tf.nodes.empty()) {
      abnf::Encoder ef(R.g), ep(R.g);
      ep.setShortcuts(false);
      std::string of, op;
      bool okf = ef.encode(tf, 0, of), okp = ep.encode(tp, 0, op);
      if (!ef.exhausted() && !ep.exhausted() && (okf != okp || of != op)) __builtin_trap();
    }
  }
  SdpSession s;
  if (SdpParse(reinterpret_cast<const char*>(data), size, s) != 0) return 0;
  std::string text;
  if (SdpEncode(s, text) == 0) {
    if (text.size() > kSdpMaxText) __builtin_trap();
    SdpSession again;
    if (SdpParse(text.data(), text.size(), again) != 0) __builtin_trap();
    if (again.media.size() != s.media.size()) __builtin_trap();
    for (size_t i = 0; i < s.media.size(); ++i)
      if (again.media[i].payloads.size() != s.media[i].payloads.size() ||
          again.media[i].port != s.media[i].port)
        __builtin_trap();
  }
  return 0;
}
