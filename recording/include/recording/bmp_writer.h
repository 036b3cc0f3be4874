// BMP files of snapshots: standard Windows bitmaps (BITMAPFILEHEADER, BITMAPINFOHEADER, BI_RGB),
// rows bottom-up and padded to 4 bytes, 32 or 24 bits a pixel, readable by any image viewer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orv::recording {

// A 32-bit picture in memory (B, G, R, X bytes), top row first.
struct BgraPicture {
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;
};

// The whole file as bytes.
std::vector<uint8_t> encodeBmp(const uint8_t* bgra, int width, int height, int bitCount);
// Writes the file (created or truncated). bitCount 32 or 24. False with the reason in *error.
bool writeBmp(const std::string& path, const BgraPicture& pic, int bitCount = 32, std::string* error = nullptr);
// The picture stretched to width x height (area averaging when shrinking, nearest when growing).
BgraPicture scalePicture(const uint8_t* bgra, int width, int height, int toWidth, int toHeight);

}  // namespace orv::recording
