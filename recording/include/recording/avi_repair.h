// Repair of an AVI left without its index and final header (the client was killed or the
// machine lost power while recording): the chunks of the movie list are kept as long as they
// are whole, the index is rebuilt from them and the header is filled in. Nothing that was
// whole is dropped; a torn last chunk is cut off.
#pragma once
#include <cstdint>
#include <string>

namespace orv::recording {

struct RepairResult {
  bool repaired = false;  // the file was changed and now has its index
  std::string error;      // why not, when it needed a repair and could not get one
  uint32_t pictures = 0;  // chunks indexed as pictures
  uint32_t fillers = 0;
  uint32_t audioChunks = 0;
  uint64_t bytesCut = 0;  // bytes of a torn last chunk that were dropped
};

// Repairs the file when it needs it (AviReader::needsRepair); a sound file is left untouched.
RepairResult repairAvi(const std::string& path);

}  // namespace orv::recording
