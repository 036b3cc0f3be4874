/*
 * Keeps the process-wide list of media capabilities and the list of streams, and turns operations
 * on a stream into messages for the registered audio, video and event handlers. MediaStreamInit
 * must come first, because handler registration, adding capabilities and creating streams are
 * refused until it has run. Streams are owned by the shared state; callers get plain pointers that
 * end with MediaStreamDestroy, MediaStreamShutdown or another MediaStreamInit. Code that needs
 * both locks takes the capability lock before the stream lock.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "media/media_log.h"
#include "media/ms_sipcb.h"
#include "media/ms_state.h"

namespace orv::media {
namespace ms {

State& state() {
  static State s;
  return s;
}

// An instance without a stream, or with a stream of a type other than video, goes to the audio
// handler. The function takes no lock itself, so the caller must hold the stream lock to keep the
// handler from being replaced during the call.
int send(MediaInstance* inst, int msg, void* param) {
  State& st = state();
  const MsHandler& h = inst->stream && inst->stream->mediaType == PROTOCOL_MEDIA_VIDEO ? st.video : st.audio;
  if (!h) return kMsErrNotFound;
  return h(inst, inst->direction, msg, &inst->transport, param);
}

}  // namespace ms

using ms::state;

// Event type 1 is accepted without any action; other types are logged and answered with -11.
int MediaStreamCB(MediaStream*, int eventType, void*) {
  if (eventType == 1) return 0;
  mediaLog("!! MediaStreamCB()>>> Message type %lu not processed\n", static_cast<unsigned long>(eventType));
  return kMsErrNotFound;
}

int MediaStreamInit(const std::string& ipv4, const std::string& ipv6, const uint8_t identity[6]) {
  auto& st = state();
  // Same lock order as in MediaStreamShutdown; taking the two in opposite orders on two threads
  // could deadlock.
  std::lock_guard g1(st.capLock);
  std::lock_guard g2(st.streamLock);
  st.caps.clear();
  st.streams.clear();
  st.ipv4 = ipv4;
  st.ipv6 = ipv6;
  mediaLog("\nMediaStreamInit(): IP %s\n", ipv4.c_str());
  unsigned seed = monotonicMs();
  // A null identity is allowed and leaves the seed to the clock alone. Otherwise the six bytes are
  // added, so two clients started at the same clock value get different seeds when their byte sums
  // differ.
  for (int i = 0; i < 6 && identity; ++i) seed += identity[i];
  std::srand(seed);
  st.initialised = true;
  return MediaStreamInstallInterposer();
}

bool MediaStreamInitialised() { return state().initialised; }

void MediaStreamShutdown() {
  auto& st = state();
  // The locks must be recursive: MediaStreamDestroy takes the stream lock again inside the loop
  // below. The loop ends because each call erases the last entry.
  std::lock_guard g1(st.capLock);
  std::lock_guard g2(st.streamLock);
  while (!st.streams.empty()) MediaStreamDestroy(st.streams.back().get());
  st.caps.clear();
  // Handlers are dropped only after the last stream is gone, so they are still set while
  // destroyInstances runs. After a shutdown they have to be registered again.
  st.audio = st.video = st.event = nullptr;
  st.initialised = false;
}

// Replaces any earlier handler. An empty function unregisters it, and send() then answers -11. The
// stream lock keeps the swap from happening while another thread runs a handler under that lock.
int MediaStreamRegisterAudioHandler(MsHandler h) {
  if (!state().initialised) return kMsErrNotFound;
  std::lock_guard g(state().streamLock);
  state().audio = std::move(h);
  return 0;
}
int MediaStreamRegisterVideoHandler(MsHandler h) {
  if (!state().initialised) return kMsErrNotFound;
  std::lock_guard g(state().streamLock);
  state().video = std::move(h);
  return 0;
}
int MediaStreamRegisterEventHandler(MsHandler h) {
  if (!state().initialised) return kMsErrNotFound;
  std::lock_guard g(state().streamLock);
  state().event = std::move(h);
  return 0;
}

// Entries are appended without a check for duplicates. MediaStreamSystemCap returns the first
// match, so the earlier of two equal entries wins. T140 is accepted here although
// MediaStreamCreate refuses it.
int MediaStreamAddCap(const MediaCap& cap) {
  auto& st = state();
  if (!st.initialised) return kMsErrNotFound;
  if (cap.mediaType != PROTOCOL_MEDIA_AUDIO && cap.mediaType != PROTOCOL_MEDIA_VIDEO &&
      cap.mediaType != PROTOCOL_MEDIA_T140)
    return kMsErrNotFound;
  std::lock_guard g(st.capLock);
  MediaCap copy = cap;
  if (copy.encodingName.size() > 37) copy.encodingName.resize(37);
  st.caps.push_back(std::move(copy));
  if (cap.mediaType == PROTOCOL_MEDIA_AUDIO)
    mediaLog("MediaStreamAddCap(): Type %d, Payload %d, Encode name %s\n", cap.mediaType, cap.payloadType,
             cap.encodingName.c_str());
  else if (cap.mediaType == PROTOCOL_MEDIA_VIDEO)
    mediaLog("MediaStreamAddCap(): Type %d, Payload %d, Video Encode name %s \n", cap.mediaType, cap.payloadType,
             cap.encodingName.c_str());
  else
    mediaLog("MediaStreamAddCap(): Type %d, Payload %d, T140\n", cap.mediaType, cap.payloadType);
  return 0;
}

namespace {
// Works before initialisation too and succeeds when nothing matches. T140 entries are not reached
// by the two callers below and stay until MediaStreamInit or MediaStreamShutdown empties the list.
int clearCaps(int type) {
  auto& st = state();
  std::lock_guard g(st.capLock);
  std::erase_if(st.caps, [type](const MediaCap& c) { return c.mediaType == type; });
  return 0;
}
}  // namespace

int MediaStreamClearAudioCaps() { return clearCaps(PROTOCOL_MEDIA_AUDIO); }
int MediaStreamClearVideoCaps() { return clearCaps(PROTOCOL_MEDIA_VIDEO); }

std::optional<MediaCap> MediaStreamSystemCap(MediaCap& cap) {
  auto& st = state();
  std::lock_guard g(st.capLock);
  for (const MediaCap& sys : st.caps) {
    if (sys.mediaType != cap.mediaType) continue;
    // A name, when given, decides alone: MP4V-ES offered as 98 still matches the system's MP4V-ES
    // 96, and the local payload type becomes 96.
    bool match = cap.encodingName.empty() ? sys.payloadType == cap.payloadType : sys.encodingName == cap.encodingName;
    // Lets payload type 34 match whatever the names say: "h263" finds "H263" although the
    // comparison is case-sensitive.
    if (sys.payloadType == 34 && cap.payloadType == 34) match = true;
    if (!match) continue;
    mediaLog("MediaStreamSystemCap(): found\n");
    cap.localPayloadType = sys.payloadType;
    return sys;
  }
  return std::nullopt;
}

// Copies in list order. A result equal to max may mean that further entries were left out.
int MediaStreamGetCaps(int mediaType, MediaCap* out, int max) {
  auto& st = state();
  std::lock_guard g(st.capLock);
  int n = 0;
  for (const MediaCap& c : st.caps)
    if (c.mediaType == mediaType && n < max) out[n++] = c;
  return n;
}

// Clearing first keeps a repeated call from doubling the entries. The results are combined with
// OR, so one -11 among zeros still comes out as -11.
int MediaSetAudioCap() {
  MediaStreamClearAudioCaps();
  int r = 0;
  for (auto [name, pt] : {std::pair{"PCMU", 0}, std::pair{"PCMA", 8}, std::pair{"G729", 18}}) {
    MediaCap c;
    c.mediaType = PROTOCOL_MEDIA_AUDIO;
    c.encodingName = name;
    c.payloadType = static_cast<uint8_t>(pt);
    c.ptime = 20;
    r |= MediaStreamAddCap(c);
  }
  return r;
}

int MediaSetVideoCap() {
  MediaStreamClearVideoCaps();
  MediaCap m;
  m.mediaType = PROTOCOL_MEDIA_VIDEO;
  m.encodingName = "MP4V-ES";
  m.payloadType = 96;
  m.bandwidth = 768000;
  m.fmtp = "CIF=1;QCIF=1";
  // The copy takes over the media type and the 768000 bit/s; only the name, payload type and
  // format string differ.
  MediaCap h = m;
  h.encodingName = "H263";
  h.payloadType = 34;
  h.fmtp.reset();
  return MediaStreamAddCap(m) | MediaStreamAddCap(h);
}

// The lock is released on return, so the pointer is good only as long as nobody destroys the
// stream. Media type is not compared, which makes an id unique across audio and video.
MediaStream* MediaStreamFindById(uint32_t id) {
  auto& st = state();
  std::lock_guard g(st.streamLock);
  for (auto& s : st.streams)
    if (s->id == id) return s.get();
  return nullptr;
}

// Handle 0 finds nothing, since MediaStreamCreate does not give it out.
MediaStream* MediaStreamFindByHandle(uint32_t handle) {
  auto& st = state();
  std::lock_guard g(st.streamLock);
  for (auto& s : st.streams)
    if (s->handle == handle) return s.get();
  return nullptr;
}

MediaStream* MediaStreamCreate(int mediaType, uint32_t id, int* result) {
  auto& st = state();
  auto fail = [&](int code) -> MediaStream* {
    if (result) *result = code;
    return nullptr;
  };
  if (!st.initialised) return fail(kMsErrNotFound);
  if (mediaType != PROTOCOL_MEDIA_AUDIO && mediaType != PROTOCOL_MEDIA_VIDEO) {
    mediaLog("Unsupported Media Type -- %d\n", mediaType);
    return fail(kMsErrNotFound);
  }
  std::lock_guard g(st.streamLock);
  // Runs under the same hold of the lock as the push_back below, so no other thread can add this
  // id in between.
  if (MediaStreamFindById(id)) {
    mediaLog("MediaStreamCreate(): Stream %lx exists\n", static_cast<unsigned long>(id));
    return fail(kMsErrNotFound);
  }
  auto s = std::make_unique<MediaStream>();
  s->mediaType = mediaType;
  s->id = id;
  s->handle = st.nextHandle++;
  // Skips 0 on wrap-around: after handle 4294967295 the counter becomes 0 and is set to 1.
  if (st.nextHandle == 0) st.nextHandle = 1;
  // Taken before the move below empties s. The stream lives on the heap, so its address stays the
  // same when the vector grows.
  MediaStream* raw = s.get();
  mediaLog("MediaStreamCreate(): %lx, ID %lx\n", static_cast<unsigned long>(raw->handle),
           static_cast<unsigned long>(id));
  st.streams.push_back(std::move(s));
  if (result) *result = 0;
  return raw;
}

int MediaStreamDestroy(MediaStream* stream) {
  auto& st = state();
  std::lock_guard g(st.streamLock);
  // Searches by address, so a null pointer or one that is not in the list is answered with -11
  // without being dereferenced.
  auto it = std::find_if(st.streams.begin(), st.streams.end(), [&](auto& p) { return p.get() == stream; });
  if (it == st.streams.end()) return kMsErrNotFound;
  mediaLog("MediaStreamDestroy() %lx, id %lx, total number %ld\n", static_cast<unsigned long>(stream->handle),
           static_cast<unsigned long>(stream->id), static_cast<long>(st.streams.size()));
  // Must come before the erase, which frees the stream that destroyInstances works on.
  ms::destroyInstances(stream);
  st.streams.erase(it);
  return 0;
}

int MediaStreamStatus(MediaStream* s, uint32_t bits) {
  auto& st = state();
  std::lock_guard g(st.streamLock);
  if (!s) return kMsErrNotFound;
  if (s->mediaType == PROTOCOL_MEDIA_VIDEO)
    mediaLog("MediaStreamStatus(): PROTOCOL_MEDIA_VIDEO status %d\n", static_cast<int>(bits));
  MediaInstance* tx = s->mediaType == PROTOCOL_MEDIA_VIDEO ? s->videoTx : s->audioTx;
  MediaInstance* rx = s->mediaType == PROTOCOL_MEDIA_VIDEO ? s->videoRx : s->audioRx;
  // Each direction follows its own bit: 0x10 stops Tx and starts Rx, 0x11 starts both, 0 stops
  // both. The message is sent even when the state stays the same, and the handler's result is not
  // passed on.
  for (auto [inst, bit] : {std::pair{tx, MS_DIR_TX}, std::pair{rx, MS_DIR_RX}}) {
    if (!inst) continue;
    const bool on = (bits & bit) != 0;
    // Both flags are set before the message goes out, so the handler already sees the new state.
    inst->active = on;
    inst->transport.active = on;
    ms::send(inst, on ? MS_MSG_CAP_START_MEDIA : MS_MSG_CAP_STOP_MEDIA, nullptr);
  }
  s->status = bits;
  return 0;
}

int MediaStreamGetCap(MediaStream* s, MediaCap& out, uint32_t direction) {
  auto& st = state();
  std::lock_guard g(st.streamLock);
  if (!s) return kMsErrNotFound;
  const bool video = s->mediaType == PROTOCOL_MEDIA_VIDEO;
  // A direction other than MS_DIR_TX counts as Rx.
  MediaInstance* inst = direction == MS_DIR_TX ? (video ? s->videoTx : s->audioTx) : (video ? s->videoRx : s->audioRx);
  if (!inst) return kMsErrNotFound;
  out = inst->cap;
  // The instance's own address and ports replace those in its capability, so these lines must
  // follow the copy. On an error out is left unchanged.
  out.address = inst->address;
  out.rtpPort = inst->rtpPort;
  out.rtcpPort = inst->rtcpPort;
  const char* dir = direction == MS_DIR_TX ? "Tx" : "Rx";
  if (video)
    mediaLog("MediaStreamGetCap(): Video payload %s %d, RTP %s|%d\n", out.encodingName.c_str(), out.payloadType, dir,
             out.rtpPort);
  else
    mediaLog("MediaStreamGetCap(): payload %d, packetization %d, RTP %s|%d\n", out.payloadType, out.ptime, dir,
             out.rtpPort);
  return 0;
}

// The answer comes from the handler, which gets out as its parameter block; its result is returned
// as it is.
int MediaStreamGetMappedAddr(MediaStream* s, MsAddressBlock& out) {
  auto& st = state();
  std::lock_guard g(st.streamLock);
  if (!s) return kMsErrNotFound;
  MediaInstance* rx = s->mediaType == PROTOCOL_MEDIA_VIDEO ? s->videoRx : s->audioRx;
  if (!rx) return kMsErrNotFound;
  return ms::send(rx, MS_MSG_NET_GET_MAPPED_ADDR, &out);
}

int MediaStreamSetJitterMode(MediaStream* s, int mode, uint32_t depthMs) {
  auto& st = state();
  std::lock_guard g(st.streamLock);
  if (!s) return kMsErrNotFound;
  // Compares with the old values and therefore has to precede the assignments. Without an audio Rx
  // instance the settings are stored but not logged.
  if (s->audioRx && (s->jitterMode != mode || s->jitterDepth != depthMs))
    mediaLog("Stream %lx set jitter buffer mode to %s (%lums)\n", static_cast<unsigned long>(s->handle),
             mode == MS_JITTER_FIXED ? "FIXED" : "ADAPTIVE", static_cast<unsigned long>(depthMs));
  s->jitterMode = mode;
  s->jitterDepth = depthMs;
  return 0;
}

// Bits are only added, and 0 is returned even when no stream belongs to the call. Call 0 marks the
// streams whose call has not been set.
int MediaStreamMarkCall(uint32_t call, uint32_t bits) {
  auto& st = state();
  std::lock_guard g(st.streamLock);
  for (auto& s : st.streams)
    if (s->call == call) s->flags |= bits;
  return 0;
}

int MediaStreamSendEvent(MediaStream* s, int msg) {
  auto& st = state();
  std::lock_guard g(st.streamLock);
  if (!st.event) return kMsErrNotFound;
  // The stream travels in the parameter slot. Instance and transport record are null, so an event
  // handler must not use them.
  return st.event(nullptr, 0, msg, nullptr, s);
}

int MediaStreamCount() {
  std::lock_guard g(state().streamLock);
  return static_cast<int>(state().streams.size());
}

}  // namespace orv::media
