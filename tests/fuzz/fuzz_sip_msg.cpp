// libFuzzer harness: SIP messages (with SDP and other bodies) through the parser, the check, the
// encoder and the parser again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "abnf/sip_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  size_t left = size;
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
