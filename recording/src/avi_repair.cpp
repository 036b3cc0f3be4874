/*
 * Rebuilds the index and header of an unfinished or damaged recording in place, without moving its
 * audio and video chunks. AviReader::needsRepair() decides whether to start, and a layout check
 * then rejects files not laid out like this program's recordings. One walk over the chunks gathers
 * both the index entries and the totals that buildAviHeader() needs. The results are written back
 * in a fixed order, and repaired is set only after the last step succeeds.
 */
#include "recording/avi_repair.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "recording/avi_format.h"
#include "recording/avi_reader.h"

namespace orv::recording {

namespace {

// Closes the descriptor on every return path of repairAvi().
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because pread may deliver less than asked. Reaching the end of the file counts as failure
// and can leave out partly filled.
bool preadAll(int fd, void* out, size_t n, uint64_t pos) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r; n -= size_t(r); pos += uint64_t(r);
  }
  return true;
}

bool pwriteAll(int fd, const void* in, size_t n, uint64_t pos) {
  const auto* p = static_cast<const uint8_t*>(in);
  while (n > 0) {
    const ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r; n -= size_t(r); pos += uint64_t(r);
  }
  return true;
}

}  // namespace

RepairResult repairAvi(const std::string& path) {
  RepairResult res;
  // No error is set here, even when the reason is that the file could not be opened.
  if (!AviReader::needsRepair(path)) return res;
  Fd f;
  f.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (f.fd < 0) {
    res.error = std::strerror(errno);
    return res;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    res.error = std::strerror(errno);
    return res;
  }
  const uint64_t size = uint64_t(st.st_size);
  AviHeader head{};
  if (size < avi::kHeaderArea || !preadAll(f.fd, head.data(), head.size(), 0)) {
    res.error = "too short for a recording";
    return res;
  }
  // Only our own layout is rebuilt: the movie list at its fixed place, or the first chunk at 2048.
  uint8_t firstChunk[4] = {};
  // The result may be ignored: if the file ends right after the header area, firstChunk stays zero
  // and the movie list alone must identify the file.
  preadAll(f.fd, firstChunk, 4, avi::kHeaderArea);
  if ((le32(head.data() + avi::kMoviListOffset) != fourcc("LIST") ||
       le32(head.data() + avi::kMoviListOffset + 8) != fourcc("movi")) &&
      le32(firstChunk) != avi::kVideoChunk) {
    res.error = "not a recording of this client";
    return res;
  }
  AviHeaderInfo info;
  // The fixed positions below match buildAviHeader(): the "avih" data starts at 32, so the width
  // is at 32 + 32 = 64. Changing that layout means changing these too.
  const bool described = le32(head.data()) == fourcc("RIFF") && le32(head.data() + 24) == fourcc("avih");
  if (described) {
    info.width = int(le32(head.data() + 64));
    info.height = int(le32(head.data() + 68));
    info.handler = le32(head.data() + 112);
    info.audioFormat = le16(head.data() + 296);
  }

  std::vector<uint8_t> index;
  uint64_t pos = avi::kHeaderArea;
  std::vector<uint8_t> first;
  while (pos + 8 <= size) {
    uint8_t c[8];
    if (!preadAll(f.fd, c, 8, pos)) break;
    const uint32_t id = le32(c), len = le32(c + 4);
    // An old index or garbage also ends the walk, and is then overwritten or cut off.
    if (id != avi::kVideoChunk && id != avi::kAudioChunk) break;
    // The pad byte is required: 5 bytes of data at 2048 need the file to reach 2062.
    const uint64_t next = pos + 8 + uint64_t(len) + (len & 1);
    if (next > size) break;  // torn
    uint32_t flags = 0;
    if (id == avi::kVideoChunk) {
      if (len > avi::kFillerLimit) {
        flags = avi::kIndexPicture;
        ++res.pictures;
        // The picture is kept only when the header could not supply codec and size. If reading it
        // fails, first stays empty and the next picture is tried.
        if (!described && first.empty()) {
          first.resize(std::min<uint32_t>(len, 4096));
          if (!preadAll(f.fd, first.data(), first.size(), pos + 8)) first.clear();
        }
      } else {
        ++res.fillers;
      }
      // Fillers count as frames too, since each takes a place in the video stream.
      ++info.videoFrames;
    } else {
      ++res.audioChunks;
      info.audioBytes += len;
    }
    uint8_t e[16];
    // The offset is the absolute position of the chunk header, one of the two forms
    // AviReader::parseIndex() recognises.
    put32(e, id); put32(e + 4, flags); put32(e + 8, uint32_t(pos)); put32(e + 12, len);
    index.insert(index.end(), e, e + 16);
    pos = next;
  }
  if (!described && !first.empty()) describeFromPicture(first.data(), first.size(), info);
  res.bytesCut = size - pos;

  uint8_t ih[8];
  put32(ih, fourcc("idx1"));
  put32(ih + 4, uint32_t(index.size()));
  // Inserted after the size was stored, because that size leaves out these 8 bytes: 3 chunks give
  // a size field of 48 and 56 bytes in the file.
  index.insert(index.begin(), ih, ih + 8);
  info.moviEnd = pos;
  info.fileSize = pos + index.size();
  info.hasIndex = true;
  // Index first, then the header, then the length: a failure part way leaves the chunks intact.
  if (!pwriteAll(f.fd, index.data(), index.size(), pos)) {
    res.error = std::strerror(errno);
    return res;
  }
  const AviHeader h = buildAviHeader(info);
  // Truncation removes leftovers beyond the new index, and fsync comes before success is reported.
  if (!pwriteAll(f.fd, h.data(), h.size(), 0) || ::ftruncate(f.fd, static_cast<off_t>(info.fileSize)) != 0 ||
      ::fsync(f.fd) != 0) {
    res.error = std::strerror(errno);
    return res;
  }
  res.repaired = true;
  return res;
}

}  // namespace orv::recording
