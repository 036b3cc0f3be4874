/*
 * Turns the stream manager's messages into actions on camera sessions. MediaHandlers::install()
 * registers one handler for audio and one for video; each takes the direction and message number,
 * casts param to the struct that message carries, and calls an endpoint operation or adjusts an
 * instance count. The operations from directoryEndpointOps() find the session by the call handle,
 * which is read from the instance's stream, and work on it under the directory's table lock.
 * Answers to address queries are written back into the sender's MsAddressBlock.
 */
#include "media/ms_handlers.h"

#include <sys/socket.h>

#include "media/media_log.h"

namespace orv::media {

namespace {
// Gives 0 for a missing instance or stream, a value withCall below never matches to a session.
uint32_t callOf(MediaInstance* inst) { return inst && inst->stream ? inst->stream->call : 0; }
}  // namespace

// The operations keep a reference to dir, so the directory must outlive them and any MediaHandlers
// holding them; localIp is copied.
MediaEndpointOps directoryEndpointOps(MediaDirectory& dir, std::string localIp) {
  MediaEndpointOps ops;
  // Runs fn on the session with this call handle while the table lock is held, and tells whether
  // there was one. fn should therefore stay short.
  auto withCall = [&dir](uint32_t call, const std::function<void(MediaSession&)>& fn) {
    std::lock_guard g(dir.tableLock());
    bool found = false;
    dir.forEachSession([&](int, MediaSession& s) {
      // The test for 0 keeps an unknown call from matching a session whose callHandle is 0, and
      // found keeps fn from running twice if two sessions share a handle.
      if (!found && call != 0 && s.callHandle == call) {
        fn(s);
        found = true;
      }
    });
    return found;
  };
  // Without a matching session this returns false and leaves ip and port untouched, which the
  // handlers rely on to keep the sender's defaults.
  ops.getLocalMedia = [withCall, localIp](uint32_t call, int type, std::string& ip, uint16_t& port) {
    return withCall(call, [&](MediaSession& s) {
      ip = localIp;
      port = type == PROTOCOL_MEDIA_VIDEO ? s.localVideoPort : s.localAudioPort;
    });
  };
  // This endpoint has no mapped addresses. Since stunOn below also answers false, mapped() gives
  // up before asking.
  ops.getMappedAddress = [](uint32_t, int, std::string&, uint16_t&) { return false; };
  ops.setRemoteAudio = [withCall](uint32_t call, const std::string& ip, uint16_t port) {
    withCall(call, [&](MediaSession& s) { s.setRemote(MediaKind::Audio, ip, port); });
  };
  ops.setRemoteVideo = [withCall](uint32_t call, const std::string& ip, uint16_t port) {
    withCall(call, [&](MediaSession& s) { s.setRemote(MediaKind::Video, ip, port); });
  };
  ops.setTalkBackPayload = [withCall](uint32_t call, uint8_t pt) {
    withCall(call, [&](MediaSession& s) { s.talkBackPayloadType = talkBackPayloadFor(pt); });
  };
  // Only the two ports are used; the address argument is ignored.
  ops.changeLocalVideo = [withCall](uint32_t call, const std::string&, uint16_t rtp, uint16_t rtcp) {
    withCall(call, [&](MediaSession& s) {
      // Both old sockets are closed first, so their ports are released before the new binds, which
      // may ask for the same numbers.
      s.videoRtp.close();
      s.videoRtcp.close();
      if (s.videoRtp.open()) {
        s.videoRtp.setOption(SOL_SOCKET, SO_RCVBUF, 1048576);
        // SO_REUSEADDR takes effect at bind time, so it has to be set before bindAny().
        s.videoRtp.setOption(SOL_SOCKET, SO_REUSEADDR, 1);
        if (!s.videoRtp.bindAny(rtp)) s.videoRtp.close();
      }
      // An RTCP port of 0 means none is wanted: the old RTCP socket stays closed and no new one is
      // opened.
      if (rtcp != 0 && s.videoRtcp.open()) {
        s.videoRtcp.setOption(SOL_SOCKET, SO_REUSEADDR, 1);
        if (!s.videoRtcp.bindAny(rtcp)) s.videoRtcp.close();
      }
      s.localVideoPort = rtp;
    });
  };
  ops.stunOn = [] { return false; };
  return ops;
}

MediaHandlers::MediaHandlers(MediaEndpointOps ops) : ops_(std::move(ops)) {}

// The registered lambdas capture this, so the object must stay alive and in place while the stream
// manager can call them. Both registrations are tried even if the first fails; the first non-zero
// result is returned, so 0 and -1 give -1.
int MediaHandlers::install() {
  int a = MediaStreamRegisterAudioHandler(
      [this](MediaInstance* i, int d, int m, TransportRecord* r, void* p) { return audio(i, d, m, r, p); });
  int v = MediaStreamRegisterVideoHandler(
      [this](MediaInstance* i, int d, int m, TransportRecord* r, void* p) { return video(i, d, m, r, p); });
  return a ? a : v;
}

// Fills the block only when STUN is on and a mapping is found; otherwise it returns -1 with the
// block unchanged. The RTCP port is derived as the next one up, so a mapped port of 40000 gives
// 40001.
int MediaHandlers::mapped(MediaInstance* inst, int which, void* param) {
  if (!ops_.stunOn || !ops_.stunOn() || !ops_.getMappedAddress) return -1;
  auto* block = static_cast<MsAddressBlock*>(param);
  std::string ip;
  uint16_t port = 0;
  if (!ops_.getMappedAddress(callOf(inst), which, ip, port)) return -1;
  block->address = ip;
  block->rtpPort = port;
  block->rtcpPort = static_cast<uint16_t>(port + 1);
  return 0;
}

// Direction 0 is the encoder side and any other value the decoder side. The type behind param
// depends on msg, so a sender must pair them correctly: MediaCap for CREATE and UPD_ATTR,
// MsAddressBlock for address messages. Unknown messages are logged and answered with 0, so only
// the mapped address query can return an error.
int MediaHandlers::audio(MediaInstance* inst, int direction, int msg, TransportRecord*, void* param) {
  const uint32_t call = callOf(inst);
  if (direction == 0) {
    switch (msg) {
      case MS_MSG_CAP_CREATE: {
        auto* cap = static_cast<MediaCap*>(param);
        mediaLog(">TO AudEnc: MS_MSG_CAP_CREATE PT=%d,PTIME=%d EncodeName=%s\n", cap->payloadType, cap->ptime,
                 cap->encodingName.c_str());
        // This count is what audioIdle() tests, so each CREATE needs its DESTROY for audio to
        // become idle again.
        ++audioTx_;
        talkPt_ = cap->payloadType;
        talkPtime_ = cap->ptime;
        if (ops_.setTalkBackPayload) ops_.setTalkBackPayload(call, talkBackPayloadFor(cap->payloadType));
        return 0;
      }
      case MS_MSG_CAP_DESTROY:
        mediaLog(">TO AudEnc: MS_MSG_CAP_DESTROY\n");
        // A DESTROY with no matching CREATE leaves the count at 0 instead of taking it negative.
        if (audioTx_ > 0) --audioTx_;
        return 0;
      case MS_MSG_CAP_UPD_ATTR: {
        auto* cap = static_cast<MediaCap*>(param);
        mediaLog(">TO AudEnc: MS_MSG_CAP_UPD_ATTR\n");
        mediaLog(">PTime=%d,EncodeName=%s,Payload=%d\n", cap->ptime, cap->encodingName.c_str(), cap->payloadType);
        talkPt_ = cap->payloadType;
        talkPtime_ = cap->ptime;
        if (ops_.setTalkBackPayload) ops_.setTalkBackPayload(call, talkBackPayloadFor(cap->payloadType));
        return 0;
      }
      case MS_MSG_CAP_START_MEDIA: mediaLog(">TO AudEnc: MS_MSG_CAP_START_MEDIA\n"); return 0;
      case MS_MSG_CAP_STOP_MEDIA: mediaLog(">TO AudEnc: MS_MSG_CAP_STOP_MEDIA\n"); return 0;
      case MS_MSG_CAP_QUERY_ATTR: mediaLog(">TO AudEnc: MS_MSG_CAP_QUERY_ATTR\n"); return 0;
      case MS_MSG_NET_SET_TX_ADDR: {
        auto* a = static_cast<MsAddressBlock*>(param);
        // Only the RTP port is handed on; the block's RTCP port is not used here.
        if (ops_.setRemoteAudio) ops_.setRemoteAudio(call, a->address, a->rtpPort);
        return 0;
      }
      case MS_MSG_NET_GET_MAPPED_ADDR: return mapped(inst, 0, param);
      case MS_MSG_NET_TXRX_ASSOC: mediaLog(">TO AudEnc: MS_MSG_NET_TXRX_ASSOC\n"); return 0;
      default: mediaLog(">TO AudEnc: not supported msg,[%d]\n", msg); return 0;
    }
  }
  switch (msg) {
    case MS_MSG_CAP_CREATE: ++audioRx_; return 0;
    case MS_MSG_CAP_DESTROY:
      if (audioRx_ > 0) --audioRx_;
      return 0;
    case MS_MSG_CAP_UPD_ATTR:
    // Audio reception has nothing to adjust for either message, whereas video() moves its sockets
    // on a local address change.
    case MS_MSG_NET_CHANGE_LOCAL_TRANS: return 0;
    case MS_MSG_CAP_START_MEDIA: mediaLog(">TO AudDec: MS_MSG_CAP_START_MEDIA\n"); return 0;
    case MS_MSG_CAP_STOP_MEDIA: mediaLog(">TO AudDec: MS_MSG_CAP_STOP_MEDIA\n"); return 0;
    case MS_MSG_CAP_QUERY_ATTR: mediaLog(">TO AudDec: MS_MSG_CAP_QUERY_ATTR\n"); return 0;
    case MS_MSG_NET_GET_RX_ADDR: {
      mediaLog(">TO AudRX INST: MS_MSG_NET_GET_RX_ADDR\n");
      auto* a = static_cast<MsAddressBlock*>(param);
      std::string ip;
      uint16_t port = 0;
      // If the call is unknown, the block keeps what the sender put there, such as the IPv4
      // address set by createInstance(), and the result is still 0. On success a local port of
      // 40000 is reported as RTP 40000 and RTCP 40001.
      if (ops_.getLocalMedia && ops_.getLocalMedia(call, PROTOCOL_MEDIA_AUDIO, ip, port)) {
        a->address = ip;
        a->rtpPort = port;
        a->rtcpPort = static_cast<uint16_t>(port + 1);
      }
      return 0;
    }
    case MS_MSG_NET_GET_MAPPED_ADDR: return mapped(inst, 0, param);
    case MS_MSG_NET_TXRX_ASSOC: mediaLog(">TO AudRX INST: MS_MSG_NET_TXRX_ASSOC\n"); return 0;
    default: mediaLog(">TO AudDec: not supported msg,[%d]\n", msg); return 0;
  }
}

// Same scheme as audio(), with separate counts. An encoder CREATE or UPD_ATTR only logs and counts
// here, with no payload type passed to the endpoint.
int MediaHandlers::video(MediaInstance* inst, int direction, int msg, TransportRecord*, void* param) {
  const uint32_t call = callOf(inst);
  if (direction == 0) {
    switch (msg) {
      case MS_MSG_CAP_CREATE:
        mediaLog(">TO VidEnc: MS_MSG_CAP_CREATE,EncodeName=%s\n", static_cast<MediaCap*>(param)->encodingName.c_str());
        ++videoTx_;
        return 0;
      case MS_MSG_CAP_DESTROY:
        mediaLog(">TO VidEnc: MS_MSG_CAP_DESTROY\n");
        if (videoTx_ > 0) --videoTx_;
        return 0;
      case MS_MSG_CAP_UPD_ATTR: {
        auto* cap = static_cast<MediaCap*>(param);
        mediaLog(">TO VidEnc: MS_MSG_CAP_UPD_ATTR\n");
        mediaLog(">Bandwidth=%lu,EncodeName=%s,Payload=%d\n", static_cast<unsigned long>(cap->bandwidth),
                 cap->encodingName.c_str(), cap->payloadType);
        return 0;
      }
      case MS_MSG_CAP_START_MEDIA: mediaLog(">TO VidEnc: MS_MSG_CAP_START_MEDIA\n"); return 0;
      case MS_MSG_CAP_STOP_MEDIA: mediaLog(">TO VidEnc: MS_MSG_CAP_STOP_MEDIA\n"); return 0;
      case MS_MSG_CAP_QUERY_ATTR: mediaLog(">TO VidEnc: MS_MSG_CAP_QUERY_ATTR\n"); return 0;
      case MS_MSG_NET_SET_TX_ADDR: {
        auto* a = static_cast<MsAddressBlock*>(param);
        if (ops_.setRemoteVideo) ops_.setRemoteVideo(call, a->address, a->rtpPort);
        return 0;
      }
      case MS_MSG_NET_GET_MAPPED_ADDR: return mapped(inst, 1, param);
      case MS_MSG_NET_TXRX_ASSOC: mediaLog(">TO VidTx INST: MS_MSG_NET_TXRX_ASSOC\n"); return 0;
      default: mediaLog(">TO VidEnc: not supported msg,[%d]\n", msg); return 0;
    }
  }
  switch (msg) {
    case MS_MSG_CAP_CREATE:
      mediaLog(">TO VidDec: MS_MSG_CAP_CREATE,Encodename=%s\n", static_cast<MediaCap*>(param)->encodingName.c_str());
      // videoIdle() looks at this receive count, while audioIdle() looks at the transmit one.
      ++videoRx_;
      return 0;
    case MS_MSG_CAP_DESTROY:
      mediaLog(">TO VidDec: MS_MSG_CAP_DESTROY\n");
      if (videoRx_ > 0) --videoRx_;
      return 0;
    case MS_MSG_CAP_UPD_ATTR: {
      auto* cap = static_cast<MediaCap*>(param);
      mediaLog(">TO VidDec: MS_MSG_CAP_UPD_ATTR\n");
      mediaLog(">Bandwidth=%lu,EncodeName=%s,Payload=%d\n", static_cast<unsigned long>(cap->bandwidth),
               cap->encodingName.c_str(), cap->payloadType);
      return 0;
    }
    case MS_MSG_CAP_START_MEDIA: mediaLog(">TO VidDec: MS_MSG_CAP_START_MEDIA\n"); return 0;
    case MS_MSG_CAP_STOP_MEDIA: mediaLog(">TO VidDec: MS_MSG_CAP_STOP_MEDIA\n"); return 0;
    case MS_MSG_CAP_QUERY_ATTR: mediaLog(">TO VidDec: MS_MSG_CAP_QUERY_ATTR\n"); return 0;
    case MS_MSG_NET_GET_RX_ADDR: {
      mediaLog(">TO VidRX INST: MS_MSG_NET_GET_RX_ADDR\n");
      auto* a = static_cast<MsAddressBlock*>(param);
      std::string ip;
      uint16_t port = 0;
      // As for audio, a failed lookup leaves the sender's address in place.
      if (ops_.getLocalMedia && ops_.getLocalMedia(call, PROTOCOL_MEDIA_VIDEO, ip, port)) {
        a->address = ip;
        a->rtpPort = port;
        a->rtcpPort = static_cast<uint16_t>(port + 1);
      }
      return 0;
    }
    case MS_MSG_NET_CHANGE_LOCAL_TRANS: {
      mediaLog(">TO VidRx INST: MS_MSG_NET_CHANGE_LOCAL_TRANS\n");
      auto* a = static_cast<MsAddressBlock*>(param);
      // Both ports go along, because the endpoint reopens the RTP and RTCP sockets separately.
      if (ops_.changeLocalVideo) ops_.changeLocalVideo(call, a->address, a->rtpPort, a->rtcpPort);
      return 0;
    }
    case MS_MSG_NET_GET_MAPPED_ADDR: return mapped(inst, 1, param);
    case MS_MSG_NET_TXRX_ASSOC: mediaLog(">TO VidRX INST: MS_MSG_NET_TXRX_ASSOC\n"); return 0;
    default: mediaLog(">TO VidDec: not supported msg,[%d]\n", msg); return 0;
  }
}

}  // namespace orv::media
