// AviWriter: one AVI file as the recorder writes it (see avi_format.h). The header area is
// written at open with the stream description and zero counts, chunks are appended from 2048,
// and close writes idx1, fills in the header and cuts the file to its final length.
//
// A chunk that fails to write is dropped and the file is cut back to the end of the last whole
// chunk, so the file stays readable (and repairable after a crash) up to that chunk.
//
// Thread: one thread at a time (the recorder's writer thread).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "recording/avi_format.h"
#include "recording/filler_frame.h"

namespace orv::recording {

class AviWriter {
 public:
  struct IndexEntry {
    uint32_t id, flags, offset, size;
  };

  AviWriter() = default;
  ~AviWriter();  // closes
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  // Creates the file (never replaces an existing one; owner read and write). On failure returns
  // false with the system's reason in *error.
  bool open(const std::string& path, int width, int height, uint32_t handler, std::string* error = nullptr);
  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The picture size given at open may be unknown (0 x 0); the first picture fixes it.
  void setPictureSize(int width, int height);
  void setAudioFormat(uint16_t formatTag) { info_.audioFormat = formatTag; }
  void setHandler(uint32_t handler) { info_.handler = handler; }

  // One "00db" chunk, indexed as a picture (or as a filler frame). False when refused (the size
  // limit) or when the write failed.
  // key: the picture is a key frame (H.264 files mark only those in the index; the other
  // handlers mark every picture).
  bool writeVideo(const uint8_t* data, size_t len, bool filler = false, bool key = true);
  // A filler frame that decoders take as "no new picture" (see filler_frame.h).
  bool writeFiller();
  bool writeAudio(const uint8_t* data, size_t len);
  // Why the last chunk write failed (the system's reason); empty when it was only refused for
  // the size limit or nothing failed since open.
  const std::string& writeError() const { return writeError_; }
  // Whether a chunk of len bytes still fits below the size limit, index included.
  bool fits(size_t len) const;

  // Writes the index and the header and closes. False when the index could not be written (the
  // header then says the file has none) or the header failed.
  bool close();

  uint64_t fileSize() const { return end_; }
  uint32_t videoFrames() const { return info_.videoFrames; }
  uint32_t audioChunks() const { return audioChunks_; }
  uint32_t audioBytes() const { return info_.audioBytes; }
  const AviHeaderInfo& info() const { return info_; }

 private:
  bool writeChunk(uint32_t id, const uint8_t* data, size_t len, uint32_t flags);

  int fd_ = -1;
  std::string path_;
  AviHeaderInfo info_;
  uint64_t end_ = 0;
  uint32_t audioChunks_ = 0;
  std::vector<IndexEntry> index_;
  FillerFrame filler_;
  std::string writeError_;
};

}  // namespace orv::recording
