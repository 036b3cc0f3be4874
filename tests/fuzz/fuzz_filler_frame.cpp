// libFuzzer harness: the recorder's filler frames from a camera's pictures (MPEG-4 VOL and VOP
// headers as they arrive): the filler is always a not-coded P-VOP once a VOL was read, else zeros.
#include <cstddef>
#include <cstdint>

#include "recording/filler_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::recording::FillerFrame f;
  // Two pictures: the input split in two, so a VOL in one and a VOP in the other is seen too.
  const size_t half = size / 2;
  f.notePicture(data, half, false);
  f.notePicture(data + half, size - half, false);
  const auto& b = f.bytes();
  const int bits = f.timeIncrementBits();
  if (bits < 0 || bits > 16) __builtin_trap();
  if (bits == 0) {
    for (uint8_t v : b)
      if (v != 0) __builtin_trap();
  } else if (b[0] != 0 || b[1] != 0 || b[2] != 1 || b[3] != 0xB6 || (b[4] >> 6) != 1) {
    __builtin_trap();
  }
  return 0;
}
