/*
 * Turns tightly packed four-byte pixels into an uncompressed BMP, writes it to disk, and resizes
 * pictures by averaging. writeBmp checks the picture against its buffer size, has encodeBmp build
 * the complete file in memory, then writes that buffer out. scalePicture works on its own, but its
 * result has the pixel layout that writeBmp takes.
 */
#include "recording/bmp_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "recording/rec_store.h"

#include "recording/avi_format.h"

namespace orv::recording {

std::vector<uint8_t> encodeBmp(const uint8_t* bgra, int width, int height, int bitCount) {
  const int bpp = bitCount == 24 ? 3 : 4;
  // BMP rows are padded to a multiple of four bytes: 5 pixels at 24 bits take 15 bytes, and (15 +
  // 3) & ~3 gives 16.
  const uint32_t stride = (uint32_t(width) * uint32_t(bpp) + 3) & ~3u;
  const uint32_t image = stride * uint32_t(height);
  const uint32_t offset = 14 + 40;
  std::vector<uint8_t> f(offset + image, 0);
  uint8_t* p = f.data();
  p[0] = 'B'; p[1] = 'M';
  put32(p + 2, offset + image);
  put32(p + 10, offset);
  put32(p + 14, 40);
  put32(p + 18, uint32_t(width));
  put32(p + 22, uint32_t(height));
  put16(p + 26, 1);
  put16(p + 28, uint16_t(bpp * 8));
  put32(p + 30, 0);  // BI_RGB
  put32(p + 34, image);
  for (int y = 0; y < height; ++y) {
    // A positive height in the header means the bottom row comes first, so file row 0 is taken
    // from source row height - 1.
    const uint8_t* src = bgra + size_t(height - 1 - y) * size_t(width) * 4;
    uint8_t* dst = p + offset + size_t(y) * stride;
    if (bpp == 4) {
      std::memcpy(dst, src, size_t(width) * 4);
    } else {
      for (int x = 0; x < width; ++x) std::memcpy(dst + x * 3, src + x * 4, 3);
    }
  }
  return f;
}

bool writeBmp(const std::string& path, const BgraPicture& pic, int bitCount, std::string* error) {
  if (pic.width <= 0 || pic.height <= 0 || pic.pixels.size() < size_t(pic.width) * size_t(pic.height) * 4) {
    if (error) *error = "no picture";
    return false;
  }
  const std::vector<uint8_t> f = encodeBmp(pic.pixels.data(), pic.width, pic.height, bitCount);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kRecordingFileMode);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < f.size()) {
    const ssize_t w = ::write(fd, f.data() + done, f.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // errno is turned into text before close and unlink, which could overwrite it. The partly
      // written file is then removed.
      if (error) *error = w < 0 ? std::strerror(errno) : "short write";
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    done += size_t(w);
  }
  if (::close(fd) != 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  return true;
}

BgraPicture scalePicture(const uint8_t* bgra, int width, int height, int toWidth, int toHeight) {
  BgraPicture out;
  out.width = toWidth;
  out.height = toHeight;
  out.pixels.assign(size_t(toWidth) * size_t(toHeight) * 4, 0);
  if (width <= 0 || height <= 0) return out;
  for (int y = 0; y < toHeight; ++y) {
    const int y0 = int(int64_t(y) * height / toHeight);
    // At least one source row is used, even when enlarging. Shrinking 5 rows to 2 averages rows
    // 0-1 and then 2-4; enlarging 2 rows to 5 repeats them as 0, 0, 0, 1, 1.
    const int y1 = std::max(y0 + 1, int(int64_t(y + 1) * height / toHeight));
    for (int x = 0; x < toWidth; ++x) {
      const int x0 = int(int64_t(x) * width / toWidth);
      const int x1 = std::max(x0 + 1, int(int64_t(x + 1) * width / toWidth));
      uint32_t sum[4] = {};
      for (int sy = y0; sy < y1; ++sy)
        for (int sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 4; ++c) sum[c] += bgra[(size_t(sy) * size_t(width) + size_t(sx)) * 4 + size_t(c)];
      const uint32_t n = uint32_t((y1 - y0) * (x1 - x0));
      uint8_t* d = out.pixels.data() + (size_t(y) * size_t(toWidth) + size_t(x)) * 4;
      for (int c = 0; c < 4; ++c) d[c] = uint8_t(sum[c] / n);
    }
  }
  return out;
}

}  // namespace orv::recording
