// libFuzzer harness: the AVI reader on arbitrary files (the recordings player opens whatever
// the user picks, with an index or walked by its chunks), then every listed chunk read back: each
// must lie inside the file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "recording/avi_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::recording::AviReader r;
  if (r.openMemory(std::vector<uint8_t>(data, data + size)) != orv::recording::AviReader::Error::None) return 0;
  std::vector<uint8_t> buf;
  size_t total = 0;
  for (const auto& c : r.video()) {
    if (!r.read(c, buf)) __builtin_trap();
    total += buf.size();
  }
  for (const auto& c : r.audio()) {
    uint8_t head[16];
    size_t got = 0;
    if (!r.readHead(c, head, sizeof head, &got)) __builtin_trap();
    total += got;
  }
  static volatile size_t sink;
  sink = total;
  return 0;
}
