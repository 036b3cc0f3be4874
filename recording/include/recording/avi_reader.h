// AviReader: reads the AVI files of the recorder and of other writers: the stream description,
// the list of video and audio chunks, and chunk data. The list comes from the idx1 index; a file
// without one (still being recorded, or left by a crash) is read by walking the chunks of its
// movie list up to the last whole one. The file is only ever opened read-only.
//
// Every size and offset in the file is checked against the file's length; a damaged file gives
// an error, never a read outside the file or an allocation larger than the file.
//
// Thread: one thread at a time (the player's thread).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recording/avi_format.h"

namespace orv::recording {

// The stream description from a recorder's picture (H.263 source format, MPEG-4 VOL): handler,
// width and height. A handler other than H263 or XVID is left as it is unless the picture is
// H.263.
void describeFromPicture(const uint8_t* p, size_t n, AviHeaderInfo& info);

class AviReader {
 public:
  enum class Error { None, Open, NotAvi, NoVideo, NoIndex };
  struct Chunk {
    uint64_t offset;  // of the data
    uint32_t size;
    uint32_t flags;   // idx1 flags
  };

  AviReader();
  ~AviReader();
  AviReader(const AviReader&) = delete;
  AviReader& operator=(const AviReader&) = delete;

  Error open(const std::string& path);
  // Whether the chunk list came from the file's index (false: walked, the file has none).
  bool indexed() const { return indexed_; }
  // Reads from memory (the fuzz harness, tests).
  Error openMemory(std::vector<uint8_t> data);
  void close();

  uint32_t videoHandler() const { return videoHandler_; }  // fourcc, upper case
  int width() const { return width_; }
  int height() const { return height_; }
  // Pictures per second as the stream header states it (rate / scale); 0 when not stated.
  double frameRate() const { return frameRate_; }
  bool hasAudio() const { return audioFormat_ != 0; }
  int audioFormat() const { return audioFormat_; }  // WAVE format tag
  int audioRate() const { return audioRate_; }
  int audioChannels() const { return audioChannels_; }

  const std::vector<Chunk>& video() const { return video_; }
  const std::vector<Chunk>& audio() const { return audio_; }
  size_t largestVideoChunk() const { return largestVideo_; }
  uint64_t audioBytes() const { return audioBytes_; }

  // Reads a chunk's data; false when the file could not be read.
  bool read(const Chunk& c, std::vector<uint8_t>& out) const;
  // Reads up to n bytes from the start of a chunk.
  bool readHead(const Chunk& c, uint8_t* out, size_t n, size_t* got) const;

  // Whether the file at path lacks what a player needs (an index matching its chunks): a file
  // left behind by a crash.
  static bool needsRepair(const std::string& path);

 private:
  Error parse();
  bool parseHeaderList(uint64_t pos, uint64_t end, int depth, int* streamNo);
  bool parseIndex(uint64_t pos, uint32_t size);
  bool walkMovie();
  void addChunk(uint32_t id, uint64_t data, uint32_t len, uint32_t flags);
  bool readAt(uint64_t pos, void* out, size_t n) const;

  struct Source;
  std::unique_ptr<Source> src_;
  uint64_t size_ = 0;
  uint32_t videoHandler_ = 0;
  int width_ = 0, height_ = 0;
  double frameRate_ = 0;
  int audioFormat_ = 0, audioRate_ = 0, audioChannels_ = 0;
  int videoStream_ = -1, audioStream_ = -1;
  uint64_t moviPos_ = 0;  // position of the "movi" fourcc
  bool haveMovi_ = false;
  bool indexed_ = false;
  std::vector<Chunk> video_, audio_;
  size_t largestVideo_ = 0;
  uint64_t audioBytes_ = 0;
};

}  // namespace orv::recording
