/*
 * Rebuilds H.264 access units with start codes from RTP payloads, and reads the stream parameters
 * out of an fmtp line. push() puts datagrams in sequence order, holding early ones in held_, and
 * hands them to use(), which collects NAL units in unit_ until a marker or a new timestamp calls
 * finishUnit(). Finished units wait in ready_ for nextAccessUnit(). A loss drops the unit in
 * progress and holds back output until a unit with an IDR picture is complete.
 */
#include "media/h264_depacketizer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace orv::media {
namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
// A datagram this many places or more behind the expected one means the sender numbered anew.
constexpr int kRestartDistance = 100;

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends to out; on a bad character it returns false and may leave decoded bytes there, so the
// caller must discard them. Bits left over at the end are dropped.
bool base64Decode(std::string_view text, std::vector<uint8_t>& out) {
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = base64Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Keeps just the bits not yet written: after two characters 12 bits are in, one byte goes
      // out and 4 bits stay.
      acc &= (1u << bits) - 1;
    }
  }
  return true;
}

// The value of `name` in an fmtp parameter list ("a=b;c=d"), names compared without case.
std::string_view fmtpValue(std::string_view fmtp, std::string_view name) {
  while (!fmtp.empty()) {
    const size_t end = std::min(fmtp.find(';'), fmtp.size());
    std::string_view item = fmtp.substr(0, end);
    fmtp.remove_prefix(end < fmtp.size() ? end + 1 : end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // Splits at the first '=', so base64 padding at the end of a value stays part of the value.
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < eq && same; ++i)
      same = std::tolower(static_cast<unsigned char>(item[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return item.substr(eq + 1);
  }
  return {};
}

}  // namespace

// Returns the sets in Annex B form, each behind a four-byte start code. One undecodable set makes
// the whole result empty, rather than giving the decoder an incomplete group.
std::vector<uint8_t> h264ParameterSetsFromFmtp(std::string_view fmtp) {
  std::string_view sets = fmtpValue(fmtp, "sprop-parameter-sets");
  std::vector<uint8_t> out;
  while (!sets.empty()) {
    const size_t end = std::min(sets.find(','), sets.size());
    std::vector<uint8_t> nal;
    if (!base64Decode(sets.substr(0, end), nal)) return {};
    if (!nal.empty()) {
      out.insert(out.end(), kStartCode, kStartCode + 4);
      out.insert(out.end(), nal.begin(), nal.end());
    }
    sets.remove_prefix(end < sets.size() ? end + 1 : end);
  }
  return out;
}

// Reads the six characters as one hexadecimal number: "42E01F" gives 0x42E01F. A missing value,
// another length or a stray character gives -1.
long h264ProfileLevelId(std::string_view fmtp) {
  const std::string value(fmtpValue(fmtp, "profile-level-id"));
  if (value.size() != 6) return -1;
  char* end = nullptr;
  const long v = std::strtol(value.c_str(), &end, 16);
  return end == value.c_str() + 6 ? v : -1;
}

bool h264HasIdr(const uint8_t* data, size_t len) {
  for (size_t i = 0; i + 3 < len; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == kH264NalIdr) return true;
  return false;
}

// Decides by whichever comes first: an IDR slice or SPS means yes, a kH264NalSlice unit means no.
// Other NAL types are stepped over. The three-byte pattern also matches inside a four-byte start
// code.
bool h264StartsKeyPicture(const uint8_t* data, size_t len) {
  for (size_t i = 0; i + 3 < len; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const uint8_t type = data[i + 3] & 0x1F;
    if (type == kH264NalIdr || type == kH264NalSps) return true;
    if (type == kH264NalSlice) return false;
  }
  return false;
}

// parameterSets_ and losses_ are left as they are, so the sets need not be given again.
void H264Depacketizer::reset() {
  started_ = false;
  held_.clear();
  unit_.clear();
  unitOpen_ = unitDamaged_ = unitHasIdr_ = unitHasSps_ = inFragment_ = false;
  waitingForIdr_ = true;
  ready_.clear();
}

void H264Depacketizer::push(uint16_t seq, const uint8_t* payload, size_t len, bool marker, uint32_t timestamp) {
  if (!started_) {
    started_ = true;
    nextSeq_ = seq;
  }
  // The signed 16-bit difference survives the wrap of the sequence number: seq 2 with 65534
  // expected is 4 ahead, and the reverse is -4.
  const int ahead = static_cast<int16_t>(static_cast<uint16_t>(seq - nextSeq_));
  if (ahead < 0 && ahead > -kRestartDistance) return;  // late or a duplicate: its place was given up
  if (ahead < 0 || ahead > static_cast<int>(kReorderWindow)) {
    // Far away: the sender numbered anew, or many datagrams went missing.
    held_.clear();
    lose();
    nextSeq_ = seq;
  } else if (ahead > 0) {
    for (const Held& h : held_)
      if (h.seq == seq) return;
    held_.push_back({seq, marker, timestamp, std::vector<uint8_t>(payload, payload + len)});
    if (held_.size() <= kReorderWindow) return;
    // The gap did not fill in time: go on from the oldest held datagram.
    lose();
    // Distances are taken from nextSeq_ so that the wrap does not disturb the order: with 65534
    // expected, 65535 is at distance 1 and 1 is at distance 3, so 65535 goes first.
    nextSeq_ = std::min_element(held_.begin(), held_.end(), [this](const Held& a, const Held& b) {
                 return uint16_t(a.seq - nextSeq_) < uint16_t(b.seq - nextSeq_);
               })->seq;
    drainHeld();
    return;
  }
  use(payload, len, marker, timestamp);
  ++nextSeq_;
  drainHeld();
}

void H264Depacketizer::drainHeld() {
  for (;;) {
    auto it = std::find_if(held_.begin(), held_.end(), [this](const Held& h) { return h.seq == nextSeq_; });
    if (it == held_.end()) return;
    // The datagram is moved out before the erase, since use() needs its payload afterwards.
    Held h = std::move(*it);
    held_.erase(it);
    use(h.payload.data(), h.payload.size(), h.marker, h.timestamp);
    ++nextSeq_;
  }
}

// Called for a gap, a malformed payload and an oversized unit alike. unitDamaged_ stays set until
// finishUnit(), so later datagrams of the same unit are not collected as if they were whole.
void H264Depacketizer::lose() {
  ++losses_;
  waitingForIdr_ = true;
  inFragment_ = false;
  // The rest of the access unit in progress is dropped with it.
  if (unitOpen_) unitDamaged_ = true;
  unit_.clear();
}

void H264Depacketizer::appendNal(const uint8_t* nal, size_t len) {
  if (len == 0) return;
  if (unit_.size() + 4 + len > kMaxAccessUnit) {
    lose();
    return;
  }
  const uint8_t type = nal[0] & 0x1F;
  if (type == kH264NalIdr) unitHasIdr_ = true;
  if (type == kH264NalSps) unitHasSps_ = true;
  unit_.insert(unit_.end(), kStartCode, kStartCode + 4);
  unit_.insert(unit_.end(), nal, nal + len);
}

// Expects datagrams in sequence order. An empty payload still counts for its timestamp and marker,
// so it can close a unit.
void H264Depacketizer::use(const uint8_t* payload, size_t len, bool marker, uint32_t timestamp) {
  if (unitOpen_ && timestamp != unitTimestamp_) finishUnit();  // its marker went missing
  if (!unitOpen_) {
    unitOpen_ = true;
    unitTimestamp_ = timestamp;
  }
  if (len >= 1 && !unitDamaged_) {
    const uint8_t type = payload[0] & 0x1F;
    if (inFragment_ && type != kH264NalFuA) lose();  // the fragmented unit lost its end
    // The lose() just above may have damaged the unit; this payload is then dropped with it.
    if (unitDamaged_) {
    } else if (type >= 1 && type <= 23) {
      appendNal(payload, len);
    } else if (type == kH264NalStapA) {
      size_t at = 1;
      while (at + 2 <= len && !unitDamaged_) {
        // Each aggregated unit follows a two-byte big-endian size: 0x01 0x2C announces 300 bytes.
        // A size of zero or one reaching past the payload spoils the whole access unit.
        const size_t size = (size_t(payload[at]) << 8) | payload[at + 1];
        at += 2;
        if (size == 0 || at + size > len) {
          lose();
          break;
        }
        appendNal(payload + at, size);
        at += size;
      }
    } else if (type == kH264NalFuA && len >= 2) {
      const uint8_t header = payload[1];
      if (header & kFuStart) {
        if (inFragment_) lose();
        if (!unitDamaged_) {
          // The fragments carry no complete NAL header: the top three bits come from the first
          // payload byte and the type from the FU header. 0x7C with 0x85 gives 0x65, an IDR slice.
          const uint8_t nalHeader = static_cast<uint8_t>((payload[0] & 0xE0) | (header & 0x1F));
          appendNal(&nalHeader, 1);
          // appendNal() may have hit the size limit, in which case there is no fragment to
          // continue.
          inFragment_ = !unitDamaged_;
        }
      } else if (!inFragment_) {
        lose();  // its first fragment is missing
      }
      if (inFragment_) {
        if (unit_.size() + (len - 2) > kMaxAccessUnit)
          lose();
        else
          unit_.insert(unit_.end(), payload + 2, payload + len);
        if (header & kFuEnd) inFragment_ = false;
      }
    }
    // STAP-B, MTAP and FU-B belong to the interleaved mode, which is not offered.
  }
  if (marker) finishUnit();
}

void H264Depacketizer::finishUnit() {
  if (inFragment_) lose();
  if (unitOpen_ && !unitDamaged_ && !unit_.empty() && (!waitingForIdr_ || unitHasIdr_)) {
    if (unitHasIdr_) {
      waitingForIdr_ = false;
      // The SPS flag decides alone: a unit with an IDR but no SPS gets the stored sets put in
      // front, so a decoder can start from it.
      if (!unitHasSps_) unit_.insert(unit_.begin(), parameterSets_.begin(), parameterSets_.end());
    }
    ready_.push_back({std::move(unit_), unitTimestamp_, unitHasIdr_});
    unit_.swap(spare_);  // the buffer the caller gave back last time
  }
  unit_.clear();
  unitOpen_ = unitDamaged_ = unitHasIdr_ = unitHasSps_ = inFragment_ = false;
}

// Swaps buffers instead of copying: the caller's old buffer goes to spare_ and finishUnit() builds
// a later unit in its memory. On false the outputs are untouched.
bool H264Depacketizer::nextAccessUnit(std::vector<uint8_t>& out, uint32_t* timestamp, bool* key) {
  if (ready_.empty()) return false;
  out.swap(ready_.front().data);
  spare_.swap(ready_.front().data);  // the caller's old buffer, for the next unit
  if (timestamp) *timestamp = ready_.front().timestamp;
  if (key) *key = ready_.front().key;
  ready_.erase(ready_.begin());
  return true;
}

}  // namespace orv::media
