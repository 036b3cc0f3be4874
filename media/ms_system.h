// Media stream manager: the system capability list the client offers, one MediaStream per call
// and media type with its Tx and Rx MediaInstance, and the MS_MSG_* messages to the audio and
// video handlers. The stack reaches it through its callback interposer (_SIPInstanceCB).
//
// Thread: the SIP worker makes every call into the manager. The capability list and the stream
// list each have a recursive lock; handlers run under the stream-list lock and must not block.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orv::media {

enum : int { PROTOCOL_MEDIA_AUDIO = 0, PROTOCOL_MEDIA_VIDEO = 1, PROTOCOL_MEDIA_T140 = 2 };
enum : uint32_t { MS_DIR_TX = 0x01, MS_DIR_RX = 0x10 };
enum : int { MS_JITTER_ADAPTIVE = 0, MS_JITTER_FIXED = 1 };

enum MsMsg : int {
  MS_MSG_CAP_CREATE = 0,
  MS_MSG_CAP_DESTROY = 1,
  MS_MSG_CAP_UPD_ATTR = 2,
  MS_MSG_CAP_START_MEDIA = 3,
  MS_MSG_CAP_STOP_MEDIA = 4,
  MS_MSG_CAP_QUERY_ATTR = 5,
  MS_MSG_NET_GET_RX_ADDR = 6,
  MS_MSG_NET_SET_TX_ADDR = 7,
  MS_MSG_NET_CHANGE_LOCAL_TRANS = 8,
  MS_MSG_NET_GET_MAPPED_ADDR = 9,
  MS_MSG_NET_TXRX_ASSOC = 10,
  MS_MSG_MEDIA_UPDATED = 11,
  MS_MSG_MEDIA_SDP_DESTROYED = 12,
};

inline constexpr int kMsErrNotFound = -11;
inline constexpr int kMsErrNoCap = -2;

struct MediaCap {
  int32_t mediaType = PROTOCOL_MEDIA_AUDIO;
  uint32_t direction = MS_DIR_TX | MS_DIR_RX;
  uint32_t transport = 17;  // UDP
  std::string address;
  int addressFamily = 0;    // 0 IPv4, non-zero IPv6
  uint16_t rtpPort = 0;
  uint16_t rtcpPort = 0;
  std::string encodingName;  // up to 37 characters, compared case-sensitively
  uint8_t payloadType = 0;
  uint8_t localPayloadType = 0;
  std::optional<std::string> fmtp;
  uint8_t ptime = 0;        // audio, ms; 0 = the system value
  uint32_t bandwidth = 0;   // video, bits per second
  uint32_t rate2 = 0;       // video, passed through
  double frameRate = 0.0;   // video
};

// The stack-side transport record of an instance; driven by the application in this client.
struct TransportRecord {
  uint8_t payloadType = 0;
  uint32_t direction = 0;
  std::string localAddress, remoteAddress;
  uint16_t localRtp = 0, localRtcp = 0, remoteRtp = 0, remoteRtcp = 0;
  bool active = false;
  uint8_t tos = 160;
  bool appDriven = true;
};

struct MediaStream;

struct MediaInstance {
  bool active = false;
  int direction = 0;  // 0 Tx, 1 Rx
  MediaCap cap;
  std::string address;  // local (Rx) or remote (Tx)
  uint16_t rtpPort = 0, rtcpPort = 0;
  MediaStream* stream = nullptr;
  TransportRecord transport;
};

using MediaStreamEventFn = int (*)(MediaStream* stream, int eventType, void* data);

struct MediaStream {
  int mediaType = PROTOCOL_MEDIA_AUDIO;
  uint32_t id = 0;
  uint32_t handle = 0;  // the value handed to the stack
  uint32_t status = 0;
  uint32_t flags = 0;
  int jitterMode = MS_JITTER_ADAPTIVE;
  uint32_t jitterDepth = 100;
  uint32_t ownerInstance = 0;
  uint32_t call = 0;
  void* userData = nullptr;
  MediaStreamEventFn eventFn = nullptr;
  bool telEventsOn = false;
  uint8_t telEventPt = 96;
  MediaInstance* audioTx = nullptr;
  MediaInstance* audioRx = nullptr;
  MediaInstance* videoTx = nullptr;
  MediaInstance* videoRx = nullptr;
};

// Parameter blocks of the messages.
struct MsAddressBlock {
  std::string address;
  uint16_t rtpPort = 0;
  uint16_t rtcpPort = 0;
  int addressFamily = 0;
};
struct MsTxRxAssoc {
  MediaInstance* tx;
  TransportRecord* txRecord;
  MediaInstance* rx;
  TransportRecord* rxRecord;
};

// Handler: instance, direction (0 Tx, 1 Rx), message, transport record, parameter block
// (MediaCap*, MsAddressBlock* or MsTxRxAssoc* by message). Returns 0, or -1 where noted.
using MsHandler = std::function<int(MediaInstance*, int direction, int msg, TransportRecord*, void* param)>;

// Stream event function of every stream: accepts event type 1 only.
int MediaStreamCB(MediaStream* stream, int eventType, void* data);

// --- Manager operations (0 or a negative code) ---
int MediaStreamInit(const std::string& ipv4, const std::string& ipv6, const uint8_t identity[6]);
bool MediaStreamInitialised();
// Drops every stream and capability and the handlers (end of program, tests).
void MediaStreamShutdown();
int MediaStreamRegisterAudioHandler(MsHandler h);
int MediaStreamRegisterVideoHandler(MsHandler h);
int MediaStreamRegisterEventHandler(MsHandler h);

int MediaStreamAddCap(const MediaCap& cap);
int MediaStreamClearAudioCaps();
int MediaStreamClearVideoCaps();
// The system entry matching cap (same media type; by name, by payload type when nameless, and
// any two entries of payload type 34); stores its payload type as cap's local payload type.
std::optional<MediaCap> MediaStreamSystemCap(MediaCap& cap);
// Copies up to max system entries of a media type; returns how many.
int MediaStreamGetCaps(int mediaType, MediaCap* out, int max);

// The client's system capability list: PCMU 0, PCMA 8, G729 18 (20 ms); MP4V-ES 96
// ("CIF=1;QCIF=1") and H263 34 (768000 bit/s).
int MediaSetAudioCap();
int MediaSetVideoCap();

MediaStream* MediaStreamCreate(int mediaType, uint32_t id, int* result = nullptr);
int MediaStreamDestroy(MediaStream* stream);
MediaStream* MediaStreamFindById(uint32_t id);
MediaStream* MediaStreamFindByHandle(uint32_t handle);
int MediaStreamSetCap(MediaStream* stream, MediaCap& negotiated);
// direction MS_DIR_TX: new remote transport; MS_DIR_RX: new local transport.
int MediaStreamUpdateRemoteTransport(MediaStream* stream, const MediaCap& cap, uint32_t direction);
int MediaStreamStatus(MediaStream* stream, uint32_t bits);
int MediaStreamGetCap(MediaStream* stream, MediaCap& out, uint32_t direction);
int MediaStreamGetMappedAddr(MediaStream* stream, MsAddressBlock& out);
int MediaStreamSetJitterMode(MediaStream* stream, int mode, uint32_t depthMs);
int MediaStreamMarkCall(uint32_t call, uint32_t bits);
int MediaStreamSendEvent(MediaStream* stream, int msg);
int MediaStreamCount();

}  // namespace orv::media
