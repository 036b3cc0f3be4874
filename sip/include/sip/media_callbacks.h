// Payload of the media callbacks (types 29 to 43) that the stack gives while it negotiates SDP.
// The application answers them in its instance callback; where the stack asks a question the
// answer is written into this record before the callback returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sip/sdp_records.h"

struct SipMediaCapEntry {
  uint8_t payloadType = 0;
  std::string encodingName;
  uint32_t clockRate = 0;
  uint32_t bandwidth = 0;  // limit, 0 = none
  std::string fmtp;
  uint8_t ptime = 0;  // audio packetization in ms, 0 = none given
};

inline constexpr size_t kSipMaxCapEntries = 8;

struct SipMediaCbk {
  int mediaIndex = 0;             // index of the media in the description
  uint8_t mediaType = SDP_MEDIA_AUDIO;
  const SdpMedia* media = nullptr;  // the media record concerned (may be null)
  uint32_t stream = 0;            // stream handle (29: answer; others: the stream concerned)

  // 31 query capability: up to kSipMaxCapEntries entries in the media layer's order.
  // 35/36 get capability: the stream's current capability.
  std::vector<SipMediaCapEntry> caps;
  bool telephoneEvents = false;   // 31: the media layer supports telephone-event

  // 32 set capability: the chosen payloads in order of preference.
  std::vector<SdpPayload> chosen;

  // 37 remote / 38 local transport.
  std::string address;
  uint16_t rtpPort = 0;
  uint16_t rtcpPort = 0;

  // 39 status: direction bits to apply (0 = stopped).
  uint8_t direction = 0;

  // 41 telephone event.
  uint8_t telEventPt = 0;
  std::string telEventFmtp;

  // 43 derived transport: number of values reported and the public address and ports.
  int derivedCount = 0;
  std::string derivedAddress;
  uint16_t derivedRtpPort = 0;
  uint16_t derivedRtcpPort = 0;

  // 33 update completed: the streams of the description, one per media (0 = none).
  std::vector<uint32_t> streams;
};

// ---- The capability set of an instance ----
// What an instance can do with media, independent of any call: the answer to OPTIONS describes
// it, and offers and answers keep to its media and directions.
struct SipCapMedia {
  uint8_t mediaType = SDP_MEDIA_AUDIO;
  uint8_t direction = SDP_DIR_SENDRECV;
  uint16_t port = 0;  // port shown in the OPTIONS answer (0: capability only, RFC 3264)
  std::vector<SipMediaCapEntry> payloads;  // empty: whatever the media layer offers
};
inline constexpr int kSipCapKindMedia = 2;
struct SipCapabilitySet {
  int kind = kSipCapKindMedia;  // only media capability sets (kind 2) are taken
  std::vector<SipCapMedia> media;
};
// Replaces the instance's capability set with a copy: -11 for another kind, an unknown or an
// already started instance.
int SipInstanceSetCapability(uint32_t inst, const SipCapabilitySet& caps);
