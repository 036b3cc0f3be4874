// SDP session description record (RFC 4566) and its text codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Media types carried in SdpMedia::mediaType.
enum SdpMediaType : uint8_t {
  SDP_MEDIA_AUDIO = 0,
  SDP_MEDIA_VIDEO = 1,
  SDP_MEDIA_TEXT = 2,
  SDP_MEDIA_IMAGE = 3,  // T.38 fax
  SDP_MEDIA_DATA = 4,
  SDP_MEDIA_APPLICATION = 5,
  SDP_MEDIA_MESSAGE = 6,
};

// Media transports (SdpMedia::transport). Anything else is kept as SDP_TRANSPORT_OTHER with
// its text in SdpMedia::transportText so that the media can be refused with port 0.
enum SdpTransport : uint8_t {
  SDP_TRANSPORT_RTP_AVP = 0,
  SDP_TRANSPORT_UDPTL = 1,
  SDP_TRANSPORT_UDP = 2,
  SDP_TRANSPORT_TCP = 3,
  SDP_TRANSPORT_OTHER = 4,
};

// Direction bits (SdpMedia::direction).
enum : uint8_t {
  SDP_DIR_SEND = 0x01,
  SDP_DIR_RECV = 0x10,
  SDP_DIR_SENDRECV = 0x11,
  SDP_DIR_SENDONLY = 0x01,
  SDP_DIR_RECVONLY = 0x10,
  SDP_DIR_INACTIVE = 0x00,
};

// One payload of a media line with its rtpmap and fmtp attributes.
struct SdpPayload {
  uint8_t payloadType = 0;
  std::string encodingName;  // "" when the payload has no rtpmap
  uint32_t clockRate = 0;
  uint8_t channels = 1;
  std::string fmtp;          // parameters of "a=fmtp:<pt> ...", without the payload type
  bool operator==(const SdpPayload&) const = default;
};

// Flags of SdpPendingChange::flags.
enum : uint8_t {
  SDP_CHANGE_PORT = 0x01,
  SDP_CHANGE_PTIME = 0x02,
  SDP_CHANGE_BANDWIDTH = 0x04,
  SDP_CHANGE_DIRECTION = 0x08,
  SDP_CHANGE_PAYLOADS = 0x10,
};

// Edits requested by the SDP editing commands, applied when the description is next sent.
struct SdpPendingChange {
  uint8_t flags = 0;
  uint16_t port = 0;
  uint8_t ptime = 0;
  uint32_t bandwidth = 0;
  uint8_t direction = SDP_DIR_SENDRECV;
  std::vector<SdpPayload> payloads;
  bool operator==(const SdpPendingChange&) const = default;
};

// T.38 attributes of an image media. Empty texts / zero numbers are not written.
struct SdpT38 {
  uint16_t faxVersion = 0;
  bool hasFaxVersion = false;
  uint32_t maxBitRate = 0;
  bool fillBitRemoval = false;
  bool transcodingMMR = false;
  bool transcodingJBIG = false;
  std::string rateManagement;  // "localTCF" or "transferredTCF"
  uint32_t maxBuffer = 0;
  uint32_t maxDatagram = 0;
  std::string udpEc;           // "t38UDPFEC" or "t38UDPRedundancy"
  bool operator==(const SdpT38&) const = default;
};

struct SdpMedia {
  uint8_t mediaType = SDP_MEDIA_AUDIO;
  std::string address;  // connection address of the media ("0.0.0.0" = held); "" = session's
  std::string addrType = "IP4";
  uint16_t port = 0;    // 0 = media disabled
  uint16_t rtcpPort = 0;  // port + 1 unless a=rtcp says otherwise
  std::string rtcpAddress;  // address of a=rtcp when given
  uint8_t transport = SDP_TRANSPORT_RTP_AVP;
  std::string transportText;  // as received for SDP_TRANSPORT_OTHER
  std::vector<SdpPayload> payloads;  // at most 255
  uint8_t ptime = 0;
  uint32_t bandwidth = 0;  // b=TIAS (or b=AS * 1000 when received without TIAS)
  uint32_t maxprate = 0;   // a=maxprate: for video, 0 = none
  // a=rtcp-fb with "nack pli" or "ccm fir" (RFC 4585, RFC 5104): the peer takes key frame
  // requests. Written back as "a=rtcp-fb:* nack pli".
  bool keyFrameFeedback = false;
  uint8_t direction = SDP_DIR_SENDRECV;
  uint8_t telEventPt = 0;  // 0 = none
  std::string telEventFmtp;
  uint8_t redCnPt = 0;     // payload type of "red" or CN, 0 = none
  std::string insideAddress;  // a=inside-nat: address (IPv4), "" = none
  uint16_t insidePort = 0;
  std::string derivedAddress;  // public address of our own media (STUN), "" = none
  uint16_t derivedRtpPort = 0;
  uint16_t derivedRtcpPort = 0;
  SdpT38 t38;
  SdpPendingChange pendingChange;
  bool operator==(const SdpMedia&) const = default;
};

struct SdpOrigin {
  std::string user = "-";
  uint32_t sessionId = 0;
  uint32_t version = 0;
  std::string addrType = "IP4";  // "IP4" or "IP6"
  std::string address;
  bool operator==(const SdpOrigin&) const = default;
};

struct SdpConnection {
  std::string addrType = "IP4";
  std::string address;
  bool operator==(const SdpConnection&) const = default;
};

// Session description record.
struct SdpSession {
  SdpOrigin origin;
  std::string sessionName = "-";
  SdpConnection connection;
  std::vector<SdpMedia> media;  // a media's index pairs it with the peer's media of that index
  bool operator==(const SdpSession&) const = default;
};

// Longest SDP body the stack writes.
inline constexpr size_t kSdpMaxText = 1024;

// Text -> record. Returns 0 on success, -1 when the text is not a valid description.
// On failure `out` is left in an unspecified but valid state.
int SdpParse(const char* text, size_t len, SdpSession& out);

// Record -> text in the stack's line order. Returns 0, or -1 when the result would exceed
// kSdpMaxText characters or a field cannot be written (out is then empty).
int SdpEncode(const SdpSession& sdp, std::string& out);

// Name of a media type ("audio", ...), and the transport text of a media.
const char* SdpMediaTypeName(uint8_t mediaType);
const char* SdpTransportName(const SdpMedia& media);
