// AviReader: reads the AVI files of the recorder and of other writers that carry an idx1 index:
// the stream description, the index of the video and audio chunks, and chunk data.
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

namespace orv::recording {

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
  std::vector<Chunk> video_, audio_;
  size_t largestVideo_ = 0;
  uint64_t audioBytes_ = 0;
};

}  // namespace orv::recording
