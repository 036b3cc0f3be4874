// Feeds arbitrary bytes to the tunnel's reading of an HTTP response head (the camera's answer to
// our GET of "/stream.cgi"): the status is a three-digit code or -1, and the reading never looks
// past the bytes given.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exact-size heap copy without a terminating zero, so a read past the head is caught.
  std::vector<char> head(data, data + size);
  const int code = tunnelHttpStatus(head.data(), head.size());
  if (code != -1 && (code < 0 || code > 999)) std::abort();
  return 0;
}
