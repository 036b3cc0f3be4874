/*
 * Writes a recording by appending chunks after a fixed-size header, keeping the index in memory
 * until close. open() writes a provisional header, the write calls append through writeChunk(),
 * and close() adds the index and rewrites the header with final totals. end_ marks the end of the
 * last whole chunk and moves only once a chunk is completely written, so a failed write leaves
 * index and position in agreement.
 */
#include "recording/avi_writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "recording/rec_store.h"

namespace orv::recording {

namespace {

// Writes all of buf at pos; false on any failure or short write.
bool writeAt(int fd, const void* buf, size_t n, uint64_t pos) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(pos));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
    pos += uint64_t(w);
  }
  return true;
}

// Writes fields one after another and advances p without a bounds check, so the calls in
// buildAviHeader() must stay within the array.
struct Cursor {
  uint8_t* p;
  void id(uint32_t v) { put32(p, v); p += 4; }
  void u32(uint32_t v) { put32(p, v); p += 4; }
  void u16(uint16_t v) { put16(p, v); p += 2; }
};

}  // namespace

// Fills a fixed 2048-byte layout, so the header can be rewritten later without moving any chunk.
// The list sizes are literals and repairAvi() reads fields by position, so a field added or
// resized here affects both.
AviHeader buildAviHeader(const AviHeaderInfo& h) {
  AviHeader a{};
  Cursor c{a.data()};
  const uint32_t w = uint32_t(h.width), ht = uint32_t(h.height);
  c.id(fourcc("RIFF")); c.u32(uint32_t(h.fileSize - 8)); c.id(fourcc("AVI "));
  // 292 bytes run from the "hdrl" code at offset 20 to the end of the audio stream list at 312.
  c.id(fourcc("LIST")); c.u32(292); c.id(fourcc("hdrl"));
  c.id(fourcc("avih")); c.u32(56);
  c.u32(avi::kMicrosPerFrame); c.u32(0); c.u32(0);
  c.u32(h.hasIndex ? avi::kFlagsWithIndex : avi::kFlagsWithoutIndex);
  c.u32(h.videoFrames); c.u32(0); c.u32(2); c.u32(0); c.u32(w); c.u32(ht);
  c.u32(0); c.u32(0); c.u32(0); c.u32(0);
  // offset 88: the video stream
  c.id(fourcc("LIST")); c.u32(116); c.id(fourcc("strl"));
  c.id(fourcc("strh")); c.u32(56);
  c.id(fourcc("vids")); c.id(h.handler); c.u32(0); c.u16(0); c.u16(0); c.u32(0);
  // Scale and rate: 30000000 / 1000000 = 30 frames per second.
  c.u32(1000000); c.u32(30000000); c.u32(0); c.u32(h.videoFrames); c.u32(0); c.u32(0xFFFFFFFF); c.u32(0);
  c.u32(0); c.u32(0);  // frame rectangle
  c.id(fourcc("strf")); c.u32(40);
  // The last value is the size of an uncompressed 24-bit picture: 176 x 144 x 3 = 76032.
  c.u32(40); c.u32(w); c.u32(ht); c.u16(1); c.u16(24); c.id(h.handler); c.u32(w * ht * 3);
  c.u32(0); c.u32(0); c.u32(0); c.u32(0);
  // offset 212: the audio stream
  c.id(fourcc("LIST")); c.u32(92); c.id(fourcc("strl"));
  c.id(fourcc("strh")); c.u32(56);
  c.id(fourcc("auds")); c.u32(0); c.u32(0); c.u16(0); c.u16(0); c.u32(0);
  // One byte per sample at 8000 per second, so the byte count is also the length in samples.
  c.u32(1); c.u32(8000); c.u32(0); c.u32(h.audioBytes); c.u32(0); c.u32(0xFFFFFFFF); c.u32(1);
  c.u32(0); c.u32(0);
  c.id(fourcc("strf")); c.u32(16);
  c.u16(h.audioFormat); c.u16(1); c.u32(8000); c.u32(8000); c.u16(1); c.u16(8);
  // offset 312: software name (empty), then padding up to the movie list
  c.id(fourcc("LIST")); c.u32(76); c.id(fourcc("INFO")); c.id(fourcc("ISFT")); c.u32(64);
  c.p += 64;
  // The padding data starts at 404, and 404 + 1632 = 2036 puts the movie list header there and the
  // first chunk at 2048.
  c.id(fourcc("JUNK")); c.u32(1632);
  c.p += 1632;
  // The size counts from the "movi" code at 2044, so an empty list ending at 2048 has size 4.
  c.id(fourcc("LIST")); c.u32(uint32_t(h.moviEnd - 2044)); c.id(fourcc("movi"));
  return a;
}

AviWriter::~AviWriter() { close(); }

bool AviWriter::open(const std::string& path, int width, int height, uint32_t handler, std::string* error) {
  close();
  // O_EXCL makes an existing file an error, so nothing is overwritten and the unlink below removes
  // only a file created here.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kRecordingFileMode);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  info_ = AviHeaderInfo{};
  info_.width = width;
  info_.height = height;
  info_.handler = handler;
  const AviHeader h = buildAviHeader(info_);
  if (!writeAt(fd, h.data(), h.size(), 0)) {
    if (error) *error = errno ? std::strerror(errno) : "short write";
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  // The members are set only after the header is on file; a failed open leaves the writer closed.
  fd_ = fd;
  path_ = path;
  end_ = avi::kHeaderArea;
  audioChunks_ = 0;
  index_.clear();
  filler_.reset();
  writeError_.clear();
  return true;
}

// Changes memory only; the new size reaches the file when close() rewrites the header.
void AviWriter::setPictureSize(int width, int height) {
  info_.width = width;
  info_.height = height;
}

// Keeps room for the index, including the entry of the chunk being asked about. With 3 chunks
// written, 101 bytes need 8 + 101 + 1 = 110 plus 8 + 16 x 4 = 72.
bool AviWriter::fits(size_t len) const {
  const uint64_t chunk = 8 + uint64_t(len) + (len & 1);
  const uint64_t index = 8 + 16 * (uint64_t(index_.size()) + 1);
  return end_ + chunk + index <= avi::kMaxFileBytes;
}

// Appends header, data and pad byte as one unit. False with writeError_ unchanged means the writer
// is closed or the size limit is reached.
bool AviWriter::writeChunk(uint32_t id, const uint8_t* data, size_t len, uint32_t flags) {
  if (fd_ < 0 || !fits(len)) return false;
  uint8_t head[8];
  put32(head, id);
  put32(head + 4, uint32_t(len));
  static const uint8_t pad = 0;
  iovec iov[3] = {{head, 8}, {const_cast<uint8_t*>(data), len}, {const_cast<uint8_t*>(&pad), len & 1}};
  const size_t total = 8 + len + (len & 1);
  size_t done = 0;
  while (done < total) {
    // Skip what is already written.
    iovec v[3];
    int cnt = 0;
    size_t skip = done;
    for (auto& part : iov) {
      // With 10 bytes done, the 8-byte header is dropped and writing resumes 2 bytes into the
      // data. An empty pad part is dropped as well.
      if (skip >= part.iov_len) { skip -= part.iov_len; continue; }
      v[cnt].iov_base = static_cast<uint8_t*>(part.iov_base) + skip;
      v[cnt].iov_len = part.iov_len - skip;
      skip = 0;
      ++cnt;
    }
    const ssize_t w = ::pwritev(fd_, v, cnt, static_cast<off_t>(end_ + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      writeError_ = w < 0 ? std::strerror(errno) : "nothing written";
      // Cut back to the last whole chunk: the file stays readable.
      if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) { /* the repair skips a torn chunk */ }
      return false;
    }
    done += size_t(w);
  }
  // Recorded before end_ advances, so the offset is that of the chunk header.
  index_.push_back({id, flags, uint32_t(end_), uint32_t(len)});
  end_ += total;
  return true;
}

bool AviWriter::writeVideo(const uint8_t* data, size_t len, bool filler, bool key) {
  const bool h264 = info_.handler == avi::kHandlerH264;
  // In H.264 only key frames are marked; in other codecs every frame that is not a filler is. The
  // filler state below is updated only after a successful write, so it follows what is in the
  // file.
  const uint32_t flags = filler || (h264 && !key) ? 0 : avi::kIndexPicture;
  if (!writeChunk(avi::kVideoChunk, data, len, flags)) return false;
  if (h264)
    filler_.noteH264Picture();
  else if (!filler)
    filler_.notePicture(data, len, info_.handler == avi::kHandlerH263);
  ++info_.videoFrames;
  return true;
}

// Goes through writeVideo(), so a filler is indexed and counted as a frame but carries no picture
// flag.
bool AviWriter::writeFiller() {
  const FillerFrame::Bytes filler = filler_.bytes();
  return writeVideo(filler.data(), filler.size(), true);
}

bool AviWriter::writeAudio(const uint8_t* data, size_t len) {
  if (!writeChunk(avi::kAudioChunk, data, len, 0)) return false;
  ++audioChunks_;
  info_.audioBytes += uint32_t(len);
  return true;
}

// Returns true when nothing is open, so a repeated call, or the destructor after it, does nothing.
bool AviWriter::close() {
  if (fd_ < 0) return true;
  const uint64_t moviEnd = end_;
  std::vector<uint8_t> idx(8 + 16 * index_.size());
  put32(idx.data(), fourcc("idx1"));
  put32(idx.data() + 4, uint32_t(16 * index_.size()));
  uint8_t* p = idx.data() + 8;
  for (const auto& e : index_) {
    put32(p, e.id); put32(p + 4, e.flags); put32(p + 8, e.offset); put32(p + 12, e.size);
    p += 16;
  }
  bool ok = true;
  info_.hasIndex = writeAt(fd_, idx.data(), idx.size(), moviEnd);
  // If the index fails, the header says there is none and the truncation below drops its partial
  // bytes. The chunks can still be found by walking, but the result is false.
  uint64_t size = info_.hasIndex ? moviEnd + idx.size() : moviEnd;
  if (!info_.hasIndex) ok = false;
  info_.moviEnd = moviEnd;
  info_.fileSize = size;
  const AviHeader h = buildAviHeader(info_);
  if (!writeAt(fd_, h.data(), h.size(), 0)) ok = false;
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) ok = false;
  // A delayed write error can surface here, so it counts as well. fd_ is cleared either way and
  // the descriptor is not closed twice.
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  index_.clear();
  return ok;
}

}  // namespace orv::recording
