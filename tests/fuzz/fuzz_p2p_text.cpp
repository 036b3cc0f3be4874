// Feeds arbitrary text to the readers of the peer-to-peer set-up texts (the "<*=?>" bodies of the
// UPDATEs, "uas = ..." and "uac = ...") and of the request-URI parameters "p2p_dst" and "qma":
// every field read stays bounded, and an announcement or result read back from its own writing is
// the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "call/p2p.h"

namespace {
constexpr size_t kMaxField = 128;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  P2PAnnouncement a;
  if (P2PParseAnnouncement(text, &a)) {
    if (a.status.size() > kMaxField || a.audioAddr.size() > kMaxField || a.videoAddr.size() > kMaxField) std::abort();
    P2PAnnouncement back;
    if (a.status == "fin" && P2PParseAnnouncement(P2PFormatAnnouncement(a), &back) &&
        (back.audioAddr != a.audioAddr || back.audioPort != a.audioPort || back.videoPort != a.videoPort))
      std::abort();
  }
  P2PResult r;
  if (P2PParseResult(text, &r)) {
    if (r.status.size() > kMaxField || r.audioAddr.size() > kMaxField || r.videoAddr.size() > kMaxField) std::abort();
    P2PResult back;
    if (r.status == "fin" && P2PParseResult(P2PFormatResult(r), &back) &&
        (back.audioAddr != r.audioAddr || back.audioPort != r.audioPort || back.videoPort != r.videoPort))
      std::abort();
  }
  const P2PUriParams u = P2PReadUriParams(text);
  if (u.present && u.host.size() > kMaxField) std::abort();
  return 0;
}
