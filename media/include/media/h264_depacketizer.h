// H.264 over RTP (RFC 6184, packetization modes 0 and 1): rebuilds access units in Annex B form
// (start code 00 00 00 01 before each NAL unit) from single NAL unit packets, STAP-A aggregates
// and FU-A fragments, for libavcodec's "h264" decoder.
//
// Datagrams are handed in with their RTP sequence numbers. A datagram that arrives early (a gap
// before it) is held for up to kReorderWindow places so that a late one can still fill the gap;
// when the gap does not fill, the access unit in progress is dropped and nothing is given out
// until the next IDR picture (the caller may ask the sender for one). Late datagrams behind the
// ones already used and duplicates are dropped.
//
// Thread: one thread at a time (a view's decode thread).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::media {

// NAL unit types used here.
enum H264NalType : uint8_t {
  kH264NalSlice = 1,
  kH264NalIdr = 5,
  kH264NalSei = 6,
  kH264NalSps = 7,
  kH264NalPps = 8,
  kH264NalAud = 9,
  kH264NalStapA = 24,
  kH264NalFuA = 28,
};

// The parameter sets of an fmtp line's sprop-parameter-sets (base64, comma separated) as
// Annex B NAL units; empty when there are none or they do not decode.
std::vector<uint8_t> h264ParameterSetsFromFmtp(std::string_view fmtp);
// The fmtp line's profile-level-id (six hex digits) as a number, -1 when absent or malformed.
long h264ProfileLevelId(std::string_view fmtp);
// Whether an Annex B access unit holds an IDR slice.
bool h264HasIdr(const uint8_t* data, size_t len);
// Whether the start of an Annex B access unit (its first bytes may be all there is) shows a key
// picture: a sequence parameter set or an IDR slice among its NAL units.
bool h264StartsKeyPicture(const uint8_t* data, size_t len);

class H264Depacketizer {
 public:
  // Datagrams held while waiting for a late one.
  static constexpr size_t kReorderWindow = 8;
  // The largest access unit kept; a bigger one is dropped like a lost one.
  static constexpr size_t kMaxAccessUnit = 4u << 20;

  // Parameter sets (Annex B) given to the decoder ahead of each IDR picture that comes without
  // its own.
  void setParameterSets(std::vector<uint8_t> annexB) { parameterSets_ = std::move(annexB); }

  // Takes the payload of one RTP datagram. Complete access units are queued; take them with
  // nextAccessUnit().
  void push(uint16_t seq, const uint8_t* payload, size_t len, bool marker, uint32_t timestamp);
  // Moves the oldest complete access unit into `out`; false when none is ready.
  bool nextAccessUnit(std::vector<uint8_t>& out, uint32_t* timestamp = nullptr, bool* key = nullptr);

  // True while pictures are held back until the next IDR picture.
  bool waitingForIdr() const { return waitingForIdr_; }
  // Number of losses seen (gaps that did not fill, damaged fragments, oversized units).
  uint32_t losses() const { return losses_; }
  void reset();

 private:
  struct Held {
    uint16_t seq;
    bool marker;
    uint32_t timestamp;
    std::vector<uint8_t> payload;
  };
  struct Unit {
    std::vector<uint8_t> data;
    uint32_t timestamp;
    bool key;
  };
  void use(const uint8_t* payload, size_t len, bool marker, uint32_t timestamp);
  void appendNal(const uint8_t* nal, size_t len);
  void finishUnit();
  void lose();
  void drainHeld();

  bool started_ = false;
  uint16_t nextSeq_ = 0;
  std::vector<Held> held_;

  std::vector<uint8_t> unit_;
  uint32_t unitTimestamp_ = 0;
  bool unitOpen_ = false;
  bool unitHasIdr_ = false;
  bool unitHasSps_ = false;
  bool inFragment_ = false;
  bool unitDamaged_ = false;
  bool waitingForIdr_ = true;
  uint32_t losses_ = 0;
  std::vector<uint8_t> parameterSets_;
  std::vector<Unit> ready_;
  std::vector<uint8_t> spare_;
};

}  // namespace orv::media
