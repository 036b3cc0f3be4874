// The AVI layout our recorder writes (RIFF AVI 1.0 with an idx1 index) and the little-endian
// helpers shared by the writer, the reader and the repair.
//
// Layout of the first 2048 bytes (the header area), then the movie chunks from 2048, then idx1:
//   0 RIFF size "AVI " | 12 LIST hdrl | 24 avih | 88 LIST strl (video strh, strf)
//   212 LIST strl (audio strh, strf) | 312 LIST INFO ISFT | 396 JUNK | 2036 LIST size "movi"
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orv::recording {

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

inline uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }

namespace avi {
inline constexpr uint32_t kHeaderArea = 2048;      // movie chunks start here
inline constexpr uint32_t kMoviListOffset = 2036;  // "LIST", size, "movi"
inline constexpr uint64_t kMaxFileBytes = 0xFEFFF7FF;  // including the index
inline constexpr uint32_t kIndexPicture = 0x10;    // idx1 flag of a picture (AVIIF_KEYFRAME)
inline constexpr uint32_t kFlagsWithIndex = 0x110;   // interleaved, has index
inline constexpr uint32_t kFlagsWithoutIndex = 0x100;
inline constexpr uint32_t kMicrosPerFrame = 33333;
inline constexpr uint16_t kFormatALaw = 6;
inline constexpr uint16_t kFormatMuLaw = 7;
inline constexpr uint32_t kVideoChunk = fourcc("00db");
inline constexpr uint32_t kAudioChunk = fourcc("01wb");  // "0%1dwb" with track 1
inline constexpr uint32_t kHandlerH263 = fourcc("H263");
inline constexpr uint32_t kHandlerXvid = fourcc("XVID");
// H.264 in Annex B form (start code 00 00 00 01 before each NAL unit); only the pictures that
// hold an IDR slice are marked as key frames in the index.
inline constexpr uint32_t kHandlerH264 = fourcc("H264");
// Filler frames keep the video track in step with the audio; 9 bytes, never a picture.
inline constexpr size_t kFillerSize = 9;
// Readers take chunks of this size or less as filler frames, not pictures.
inline constexpr size_t kFillerLimit = 10;
// RTP payload type of H.263 from the cameras; every other video payload type is MPEG-4.
inline constexpr int kPayloadH263 = 34;
}  // namespace avi

// What the header area says: filled at open (counts zero) and again at close.
struct AviHeaderInfo {
  int width = 0;
  int height = 0;
  uint32_t handler = avi::kHandlerXvid;
  uint16_t audioFormat = avi::kFormatALaw;
  uint32_t videoFrames = 0;  // pictures and filler frames
  uint32_t audioBytes = 0;
  uint64_t moviEnd = avi::kHeaderArea;  // file position at the end of the last chunk
  uint64_t fileSize = avi::kHeaderArea;
  bool hasIndex = false;
};

using AviHeader = std::array<uint8_t, avi::kHeaderArea>;
AviHeader buildAviHeader(const AviHeaderInfo& h);

// The handler for a camera's RTP video payload type.
inline uint32_t handlerForPayload(int payloadType) {
  return payloadType == avi::kPayloadH263 ? avi::kHandlerH263 : avi::kHandlerXvid;
}

// The handler for a camera's picture: H.264 access units come in Annex B form and begin with a
// four-byte start code (an MPEG-4 picture begins with a three-byte one); H.264's payload type is
// dynamic, so the picture itself tells.
inline uint32_t handlerForPicture(int payloadType, const uint8_t* p, size_t n) {
  if (n >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return avi::kHandlerH264;
  return handlerForPayload(payloadType);
}

}  // namespace orv::recording
