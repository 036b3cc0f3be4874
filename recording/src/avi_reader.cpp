/*
 * Turns an AVI, held in a file or in memory, into two lists of chunk positions, one for video and
 * one for audio, whose bytes are fetched later on request. parse() scans the top-level chunks,
 * takes stream numbers and formats from the header lists, then fills both lists from the index or,
 * failing that, by walking the movie list. Chunks are matched against the stream numbers, so the
 * headers must be parsed before either route runs. A failed open ends in the closed state.
 * needsRepair() runs the same parse to decide whether a recording has to be rebuilt.
 */
#include "recording/avi_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/mpeg4_headers.h"
#include "media/video_channel.h"
#include "recording/avi_format.h"

namespace orv::recording {

// Backing store of an open reader. A negative fd means the bytes are in mem. The descriptor is
// owned here, so resetting src_ closes the file.
struct AviReader::Source {
  int fd = -1;
  std::vector<uint8_t> mem;
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {
// Bounds the recursion of parseHeaderList(), so deeply nested "strl" lists in a damaged file
// cannot exhaust the stack.
constexpr int kMaxDepth = 4;

// Upper-cases the four bytes one by one, so handlers such as "xvid" and "XVID" compare equal.
uint32_t upper(uint32_t cc) {
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) r |= uint32_t(std::toupper(int((cc >> (8 * i)) & 0xFF))) << (8 * i);
  return r;
}

// "nnxx": the stream number of a chunk id, or -1.
int streamOf(uint32_t id) {
  // The first character sits in the lowest byte: "01wb" gives a = 0, b = 1 and stream 1, while
  // "idx1" fails the digit test and gives -1.
  const int a = int(id & 0xFF) - '0', b = int((id >> 8) & 0xFF) - '0';
  if (a < 0 || a > 9 || b < 0 || b > 9) return -1;
  return a * 10 + b;
}
uint16_t kindOf(uint32_t id) { return uint16_t(id >> 16); }
// Packs two characters in the order they have in the upper half of an id, so kindOf() of "01wb"
// equals kind("wb").
constexpr uint16_t kind(const char (&s)[3]) { return uint16_t(uint8_t(s[0]) | uint8_t(s[1]) << 8); }
}  // namespace

// Defined after Source, whose full definition is needed where the owned object is destroyed.
AviReader::AviReader() = default;
AviReader::~AviReader() = default;

// Must run before each parse: the header parser fills width, frame rate and stream numbers only
// while they are unset, so values left from an earlier file would win.
void AviReader::close() {
  src_.reset();
  size_ = 0;
  videoHandler_ = 0;
  width_ = height_ = 0;
  frameRate_ = 0;
  audioFormat_ = audioRate_ = audioChannels_ = 0;
  videoStream_ = audioStream_ = -1;
  moviPos_ = 0;
  haveMovi_ = false;
  indexed_ = false;
  video_.clear();
  audio_.clear();
  largestVideo_ = 0;
  audioBytes_ = 0;
}

AviReader::Error AviReader::open(const std::string& path) {
  close();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Open;
  struct stat st {};
  // Parsing relies on a known size and on reads at arbitrary positions, which pipes and devices do
  // not offer.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::Open;
  }
  src_ = std::make_unique<Source>();
  // From here src_ owns the descriptor, so the close() after a failed parse releases it.
  src_->fd = fd;
  size_ = uint64_t(st.st_size);
  const Error e = parse();
  if (e != Error::None) close();
  return e;
}

AviReader::Error AviReader::openMemory(std::vector<uint8_t> data) {
  close();
  src_ = std::make_unique<Source>();
  // The size is taken before the move empties data.
  size_ = data.size();
  src_->mem = std::move(data);
  const Error e = parse();
  if (e != Error::None) close();
  return e;
}

// Reads all n bytes or returns false; out may be partly filled on failure.
bool AviReader::readAt(uint64_t pos, void* out, size_t n) const {
  // Comparing with size_ - pos avoids overflow in pos + n: with size 100 and pos 96, a read of 8
  // fails because 8 > 4.
  if (!src_ || pos > size_ || n > size_ - pos) return false;
  if (src_->fd < 0) {
    std::copy_n(src_->mem.data() + pos, n, static_cast<uint8_t*>(out));
    return true;
  }
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t r = ::pread(src_->fd, p, n, static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file has become shorter since it was opened.
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    pos += uint64_t(r);
  }
  return true;
}

bool AviReader::read(const Chunk& c, std::vector<uint8_t>& out) const {
  out.resize(c.size);
  return readAt(c.offset, out.data(), c.size);
}

// A chunk shorter than n is no error: got receives the smaller count. It is set before the read,
// so check the return value first.
bool AviReader::readHead(const Chunk& c, uint8_t* out, size_t n, size_t* got) const {
  const size_t k = std::min<size_t>(n, c.size);
  if (got) *got = k;
  return readAt(c.offset, out, k);
}

AviReader::Error AviReader::parse() {
  uint8_t h[12];
  if (!readAt(0, h, 12) || le32(h) != fourcc("RIFF") || le32(h + 8) != fourcc("AVI ")) return Error::NotAvi;
  // Walk the top level by the file's real length (a file cut short keeps a larger RIFF size).
  uint64_t pos = 12;
  bool haveIndex = false;
  int streamNo = 0;
  uint64_t idxPos = 0;
  uint32_t idxSize = 0;
  while (pos + 8 <= size_) {
    uint8_t c[12];
    if (!readAt(pos, c, 8)) break;
    const uint32_t id = le32(c), sz = le32(c + 4);
    const uint64_t dataEnd = std::min<uint64_t>(pos + 8 + sz, size_);
    if (id == fourcc("LIST") && readAt(pos + 8, c + 8, 4)) {
      const uint32_t type = le32(c + 8);
      if (type == fourcc("hdrl")) {
        parseHeaderList(pos + 12, dataEnd, 0, &streamNo);
      } else if (type == fourcc("movi") && !haveMovi_) {
        // Points at the "movi" code, not at the list header, because relative index offsets count
        // from there.
        moviPos_ = pos + 8;
        haveMovi_ = true;
      }
    } else if (id == fourcc("idx1") && !haveIndex) {
      haveIndex = true;
      idxPos = pos + 8;
      // An index cut off by the end of the file is shortened, so its remaining entries can still
      // be used.
      idxSize = uint32_t(std::min<uint64_t>(sz, size_ - (pos + 8)));
    }
    // Chunks are padded to even length: 5 bytes of data at position 100 put the next chunk at 100
    // + 8 + 5 + 1 = 114.
    const uint64_t next = pos + 8 + uint64_t(sz) + (sz & 1);
    if (next <= pos) break;
    pos = next;
  }
  if (videoStream_ < 0 || videoHandler_ == 0) return Error::NoVideo;
  if (!haveMovi_) return Error::NoIndex;
  if (haveIndex && parseIndex(idxPos, idxSize)) {
    indexed_ = true;
    return Error::None;
  }
  // A failed index read may have left entries from earlier batches; without this the walk would
  // list those chunks twice.
  video_.clear();
  audio_.clear();
  largestVideo_ = 0;
  audioBytes_ = 0;
  return walkMovie() ? Error::None : Error::NoIndex;
}

void AviReader::addChunk(uint32_t id, uint64_t data, uint32_t len, uint32_t flags) {
  const int stream = streamOf(id);
  if (stream == videoStream_ && (kindOf(id) == kind("db") || kindOf(id) == kind("dc"))) {
    video_.push_back(Chunk{data, len, flags});
    // The largest length seen is kept along with the list.
    largestVideo_ = std::max<size_t>(largestVideo_, len);
  } else if (stream == audioStream_ && audioStream_ >= 0 && kindOf(id) == kind("wb")) {
    audio_.push_back(Chunk{data, len, flags});
    audioBytes_ += len;
  }
}

// Fills the lists by stepping from chunk header to chunk header until something is unreadable,
// unknown or incomplete. What was found before that point is kept, and finding nothing still
// counts as success.
bool AviReader::walkMovie() {
  // The movie list's own size is not trusted: a file being written still says it is empty.
  uint64_t pos = moviPos_ + 4;
  while (pos + 8 <= size_) {
    uint8_t c[12];
    if (!readAt(pos, c, 8)) break;
    const uint32_t id = le32(c), len = le32(c + 4);
    if (id == fourcc("LIST") && readAt(pos + 8, c + 8, 4) && le32(c + 8) == fourcc("rec ")) {
      pos += 12;  // a group of chunks: walk into it
      continue;
    }
    if (id == fourcc("idx1")) break;
    if (streamOf(id) < 0 && id != fourcc("JUNK") && id != fourcc("LIST")) break;  // not a chunk: the end
    if (uint64_t(len) > size_ - (pos + 8)) break;  // torn: still being written, or cut by a crash
    // There are no index flags to copy here, so length decides: a video chunk above kFillerLimit
    // is marked as a picture, a shorter one gets 0.
    const uint32_t flags = streamOf(id) == videoStream_ && len > avi::kFillerLimit ? avi::kIndexPicture : 0;
    addChunk(id, pos + 8, len, flags);
    pos += 8 + uint64_t(len) + (len & 1);
  }
  if (video_.empty()) return true;
  // Our recorder writes the final stream description at close; while a file is being written its
  // header still names the default handler and may not know the picture size.
  uint8_t first[4096];
  size_t got = 0;
  if (!readHead(video_.front(), first, sizeof first, &got)) return true;
  AviHeaderInfo info;
  info.width = width_;
  info.height = height_;
  info.handler = videoHandler_;
  // May replace handler and size alike. The handler is taken over as it comes back, the size only
  // when the header gave none.
  describeFromPicture(first, got, info);
  videoHandler_ = info.handler;
  if (width_ == 0 || height_ == 0) {
    width_ = info.width;
    height_ = info.height;
  }
  return true;
}

// Works out codec and picture size from the first bytes of a frame, leaving in info whatever it
// cannot determine.
void describeFromPicture(const uint8_t* p, size_t n, AviHeaderInfo& info) {
  // The H.263 start code is 22 bits long, so only the top six bits of the third byte are compared.
  // The source format lies in bits 2 to 4 of the fifth byte: 0x08 gives format 2.
  if (n >= 5 && p[0] == 0 && p[1] == 0 && (p[2] & 0xFC) == 0x80) {
    info.handler = avi::kHandlerH263;
    const media::PictureSize s = media::h263SourceSize((p[4] >> 2) & 7);
    info.width = s.width;
    info.height = s.height;
    return;
  }
  // Other codecs keep their handler. With no H.263 start code, a stream labelled as either of
  // these two is taken as Xvid.
  if (info.handler != avi::kHandlerXvid && info.handler != avi::kHandlerH263) return;
  info.handler = avi::kHandlerXvid;
  const long vol = media::findVol(p, n);
  if (vol >= 0) {
    const media::VolSize s = media::readVolHeader(p + vol, n - size_t(vol));
    if (s.width > 0 && s.height > 0) {
      info.width = s.width;
      info.height = s.height;
    }
  }
}

// Walks the chunks in [pos, end) and recurses into each "strl". The stream type is local to one
// call, so a "strf" is read according to the "strh" before it in the same list.
bool AviReader::parseHeaderList(uint64_t pos, uint64_t end, int depth, int* streamNo) {
  if (depth > kMaxDepth) return false;
  uint32_t streamType = 0;
  while (pos + 8 <= end) {
    uint8_t c[12];
    if (!readAt(pos, c, 8)) return false;
    const uint32_t id = le32(c), sz = le32(c + 4);
    const uint64_t dataEnd = std::min<uint64_t>(pos + 8 + uint64_t(sz), end);
    // Payload bytes really present within the enclosing list; the size tests below use it before
    // reading fixed-size structures.
    const size_t avail = size_t(dataEnd - (pos + 8));
    if (id == fourcc("LIST") && readAt(pos + 8, c + 8, 4) && le32(c + 8) == fourcc("strl")) {
      parseHeaderList(pos + 12, dataEnd, depth + 1, streamNo);
      // Counted whatever the stream's type, since chunk ids number streams by their order in the
      // header.
      ++*streamNo;
    } else if (id == fourcc("avih") && avail >= 40) {
      uint8_t a[40];
      readAt(pos + 8, a, 40);
      if (width_ == 0) { width_ = int(std::min<uint32_t>(le32(a + 32), 65535)); height_ = int(std::min<uint32_t>(le32(a + 36), 65535)); }
      // The field holds microseconds per frame: 40000 gives 25 frames per second. A valid rate in
      // the video "strh" replaces it.
      if (frameRate_ == 0 && le32(a) != 0) frameRate_ = 1e6 / le32(a);
    } else if (id == fourcc("strh") && avail >= 32) {
      uint8_t s[32];
      readAt(pos + 8, s, 32);
      streamType = le32(s);
      if (streamType == fourcc("vids") && videoStream_ < 0) {
        videoStream_ = *streamNo;
        videoHandler_ = upper(le32(s + 4));
        const uint32_t scale = le32(s + 20), rate = le32(s + 24);
        if (scale != 0 && rate != 0) frameRate_ = double(rate) / scale;
      } else if (streamType == fourcc("auds") && audioStream_ < 0) {
        audioStream_ = *streamNo;
      }
    } else if (id == fourcc("strf")) {
      if (streamType == fourcc("vids") && videoStream_ == *streamNo && avail >= 20) {
        uint8_t b[20];
        readAt(pos + 8, b, 20);
        const int32_t w = int32_t(le32(b + 4)), hgt = int32_t(le32(b + 8));
        if (w > 0 && w <= 65535) width_ = w;
        // A negative height marks a top-down bitmap, so the sign is dropped. The range test comes
        // first, which keeps the negation from overflowing.
        if (hgt != 0 && hgt >= -65535 && hgt <= 65535) height_ = hgt < 0 ? -hgt : hgt;
        if (videoHandler_ == 0 || videoHandler_ == fourcc("\0\0\0\0")) videoHandler_ = upper(le32(b + 16));
      } else if (streamType == fourcc("auds") && audioStream_ == *streamNo && avail >= 14) {
        uint8_t w[14];
        readAt(pos + 8, w, 14);
        audioFormat_ = le16(w);
        audioChannels_ = le16(w + 2);
        audioRate_ = int(std::min<uint32_t>(le32(w + 4), 1000000));
      }
    }
    const uint64_t next = pos + 8 + uint64_t(sz) + (sz & 1);
    if (next <= pos) break;
    pos = next;
  }
  return true;
}

// Reads 16-byte entries of id, flags, offset and length in batches of 4096 (64 KiB). False means a
// read failed, and entries already added are left for the caller to clear.
bool AviReader::parseIndex(uint64_t pos, uint32_t size) {
  const uint32_t n = size / 16;
  // Offsets are either absolute (our recorder) or relative to the "movi" fourcc (most other
  // writers); the first entry that names a chunk decides.
  uint64_t base = 0;
  bool decided = false;
  std::vector<uint8_t> buf;
  const uint32_t kBatch = 4096;
  for (uint32_t i = 0; i < n; i += kBatch) {
    const uint32_t k = std::min(kBatch, n - i);
    buf.resize(size_t(k) * 16);
    if (!readAt(pos + uint64_t(i) * 16, buf.data(), buf.size())) return false;
    for (uint32_t j = 0; j < k; ++j) {
      const uint8_t* e = buf.data() + size_t(j) * 16;
      const uint32_t id = le32(e), flags = le32(e + 4), off = le32(e + 8), len = le32(e + 12);
      const int stream = streamOf(id);
      const bool isVideo = stream == videoStream_ && (kindOf(id) == kind("db") || kindOf(id) == kind("dc"));
      const bool isAudio = stream == audioStream_ && audioStream_ >= 0 && kindOf(id) == kind("wb");
      if (!isVideo && !isAudio) continue;
      if (!decided) {
        uint8_t c[4];
        // With "movi" at 2044 and the first chunk at 2048, an absolute index says 2048 and a
        // relative one says 4. Whichever position holds the same id settles the base; if neither
        // does, the next entry is tried.
        if (readAt(off, c, 4) && le32(c) == id) {
          base = 0;
        } else if (readAt(moviPos_ + off, c, 4) && le32(c) == id) {
          base = moviPos_;
        } else {
          continue;
        }
        decided = true;
      }
      // Index offsets point at the chunk header, so the data starts 8 bytes later.
      const uint64_t data = base + off + 8;
      if (data > size_ || len > size_ - data) continue;  // beyond the end of the file
      const Chunk ch{data, len, flags};
      if (isVideo) {
        video_.push_back(ch);
        largestVideo_ = std::max<size_t>(largestVideo_, len);
      } else {
        audio_.push_back(ch);
        audioBytes_ += len;
      }
    }
  }
  return true;
}

// True when there is no movie list or the file opened without a usable index. A file that cannot
// be opened or has no video stream gives false.
bool AviReader::needsRepair(const std::string& path) {
  AviReader r;
  const Error e = r.open(path);
  if (e == Error::NoIndex || (e == Error::None && !r.indexed())) return true;
  if (e == Error::NotAvi) {
    // Our recording whose header area was lost: the movie list at its place, or its first chunk.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t b[16] = {};
    // One 16-byte read covers both signs: the list header at bytes 0 to 11 and the first chunk's
    // id at 12. A shorter file fails the read and is not repaired.
    const bool got = ::pread(fd, b, sizeof b, avi::kMoviListOffset) == ssize_t(sizeof b);
    ::close(fd);
    return got && ((le32(b) == fourcc("LIST") && le32(b + 8) == fourcc("movi")) || le32(b + 12) == avi::kVideoChunk);
  }
  if (e != Error::None) return false;
  // An index that stops short of the chunks in the movie list: the file grew after it was
  // written (should not happen with our writer) - not a crash case, play what is indexed.
  return false;
}

}  // namespace orv::recording
