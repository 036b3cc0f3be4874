// Feeds arbitrary texts of a camera's MESSAGE to the command reply reader, the INFO reply and the
// model rules, and reads every field of the reply as the dialogs do.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/camera/command/camera_command.h"

using namespace orv::camera;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Reply r = readReply(text);
  if (r.kind == ReplyKind::None) return 0;
  if (r.list.size() > size) std::abort();
  for (int n = 0; n <= 40; ++n) {
    const std::string f = r.field(n);
    if (f.size() > r.list.size()) std::abort();
    (void)r.number(n);
    if (r.restAfter(n).size() > r.list.size()) std::abort();
  }
  if (r.kind == ReplyKind::Info) {
    if (auto info = parseInfoReply(r)) (void)modelFeatures(info->model);
  }
  return 0;
}
