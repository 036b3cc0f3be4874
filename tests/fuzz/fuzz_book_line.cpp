// Feeds arbitrary lines of the camera book ("key=value" as the section read gives them) to the
// line reader and to the conversion into a camera table entry. A record written back from what
// was read must read back the same, and its key must be a single line without '='.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/shell/camera_book.h"

using namespace orv::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const BookRecord r = CameraBook::parseLine(line);
  const CameraBookFields f = CameraBook::toFields(r);
  if (f.phone.size() > 39 || f.name.size() > 39 || f.ip.size() > 63 || f.password.size() > 167) std::abort();
  const BookRecord clean = cleanRecord(r);
  const std::string key = CameraBook::makeKey(clean);
  if (key.find_first_of("=\r\n") != std::string::npos) std::abort();
  if (!(CameraBook::parseLine(key + "=reserve") == clean)) std::abort();
  return 0;
}
