// MPEG-4 Part 2 header reading for the receive path: key frames and the video object layer size.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orv::media {

// The picture starts a key frame: a visual object sequence (00 00 01 B0) or an I-VOP
// (00 00 01 B6 with coding type 0).
bool mpeg4IsKeyFrame(const uint8_t* p, size_t n);

struct VolSize {
  int width = 0;
  int height = 0;
};

// Reads width and height from a video object layer header starting at p (its start code
// 00 00 01 2x). A shape other than rectangular, or data that ends early, gives 0 x 0.
VolSize readVolHeader(const uint8_t* p, size_t n);

// Finds the VOL of a key frame: at byte 14 (after the camera's 14-byte configuration prefix)
// when a VOL start code is there, else the first VOL start code before the first VOP.
// Returns the offset, or -1 when the picture carries no VOL.
long findVol(const uint8_t* p, size_t n);

}  // namespace orv::media
