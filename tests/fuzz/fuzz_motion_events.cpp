// The motion-events side file reader on any text: never a crash, and what it gives is sorted,
// with every start at or before its end and no number below 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "recording/motion_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto spans = orv::recording::parseMotionEvents(std::string_view(reinterpret_cast<const char*>(data), size));
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].startMs < 0 || spans[i].endMs < spans[i].startMs) std::abort();
    if (i > 0 && spans[i - 1].startMs > spans[i].startMs) std::abort();
  }
  return 0;
}
