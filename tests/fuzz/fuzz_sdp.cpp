// libFuzzer harness: SDP bodies through the parser, the encoder and the parser again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "abnf/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
