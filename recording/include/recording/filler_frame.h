// FillerFrame: the content of the recorder's 9-byte filler frames, which keep the video track in
// step with the sound and must never show as a new picture.
//
// MPEG-4: a P-VOP with vop_coded 0 ("not coded": every decoder repeats the picture before it and
// reports nothing), stamped with the time of the picture before it, with the time field as wide as
// the stream's VOL says (vop_time_increment_bits from vop_time_increment_resolution). It needs the
// VOL, which the cameras send with every key frame; until one has been seen the filler is 9 zero
// bytes.
//
// H.263 has no such picture: a picture header takes 50 bits and every macroblock then needs at
// least its COD bit (99 for QCIF, 396 for CIF), so the shortest "nothing changed" picture is 19
// bytes for QCIF. A 9-byte picture header cut short is concealed by decoders and spoils the
// P-pictures that follow it, so H.263 fillers stay 9 zero bytes: decoders reject them as having no
// picture start code and keep the pictures around them intact.
//
// H.264: a filler data NAL unit (type 12), which decoders skip.
//
// Thread: one thread at a time (the recorder's writer thread).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "recording/avi_format.h"

namespace orv::recording {

class FillerFrame {
 public:
  using Bytes = std::array<uint8_t, avi::kFillerSize>;

  // A picture that was written to the file; its VOL and VOP time are noted. h263: the stream is
  // H.263 (the file's handler).
  void notePicture(const uint8_t* p, size_t n, bool h263);
  // A picture of an H.264 stream was written.
  void noteH264Picture();
  // The filler to write after the pictures noted so far.
  const Bytes& bytes() const { return bytes_; }
  // Forgets the stream (a new file).
  void reset();

  // The stream's time field width: 0 before a VOL was seen.
  int timeIncrementBits() const { return timeBits_; }

 private:
  void build();

  Bytes bytes_{};
  int timeBits_ = 0;
  bool h264_ = false;
  uint32_t lastTime_ = 0;
};

// vop_time_increment_bits of a VOL starting at p (its start code 00 00 01 2x); 0 when the header
// is cut short or not a VOL this recorder can follow.
int mpeg4TimeIncrementBits(const uint8_t* p, size_t n);

}  // namespace orv::recording
