// Instances of a stream: creation, update and destruction, and MediaStreamSetCap.
#include "media/media_log.h"
#include "media/ms_state.h"

namespace orv::media {
namespace ms {
namespace {

// Returns a reference to the stream's own pointer, so createInstance() can fill it and
// destroyInstance() can null it. The choice follows s->mediaType at the moment of the call, and
// each type but video lands on the audio pair.
MediaInstance*& slot(MediaStream* s, uint32_t dir) {
  const bool video = s->mediaType == PROTOCOL_MEDIA_VIDEO;
  if (dir == MS_DIR_TX) return video ? s->videoTx : s->audioTx;
  return video ? s->videoRx : s->audioRx;
}

// An empty slot is a no-op, and the slot is nulled at the end, so a repeated call does nothing.
void destroyInstance(MediaStream* s, MediaInstance*& inst) {
  if (!inst) return;
  const bool video = s->mediaType == PROTOCOL_MEDIA_VIDEO;
  // DESTROY goes out while the instance and its stream link are still valid, because the handlers
  // read the call handle through inst->stream.
  send(inst, MS_MSG_CAP_DESTROY, nullptr);
  if (!video) mediaLog("free aud fmtp=%p\n", inst->cap.fmtp ? static_cast<const void*>(inst->cap.fmtp->c_str()) : nullptr);
  mediaLog(video ? "MediaStreamDestroyVidInstance() %lx\n" : "MediaStreamDestroyAudInstance() %lx\n",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(inst)));
  delete inst;
  inst = nullptr;
}

// Puts a new instance in the slot for this direction and has the handler set it up. The slot is
// overwritten without a check, so the caller must have found it empty, as MediaStreamSetCap()
// does.
int createInstance(MediaStream* s, const MediaCap& cap, uint32_t dir) {
  const bool video = s->mediaType == PROTOCOL_MEDIA_VIDEO;
  auto* inst = new MediaInstance;
  inst->cap = cap;
  inst->stream = s;
  inst->transport.payloadType = cap.payloadType;
  inst->transport.direction = dir;
  inst->transport.appDriven = true;
  // Messages carry a non-const void*, so the handler gets its own copy and the caller's cap stays
  // as it was.
  MediaCap param = cap;
  int result = 0;
  if (dir == MS_DIR_TX) {
    slot(s, dir) = inst;
    inst->direction = 0;
    inst->address = cap.address;
    inst->rtpPort = cap.rtpPort;
    inst->rtcpPort = cap.rtcpPort;
    result = send(inst, MS_MSG_CAP_CREATE, &param);
    inst->transport.remoteAddress = cap.address;
    inst->transport.remoteRtp = cap.rtpPort;
    inst->transport.remoteRtcp = cap.rtcpPort;
    mediaLog(video ? "MediaStreamCreateVidInstance():: RTP Tx instance %lx created\nIP Address %s, RTP %d, RTCP %d\n"
                   : "MediaStreamCreateAudInstance():: RTP Tx instance %lx created\nIP Address %s, RTP %d, RTCP %d\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(inst)), inst->address.c_str(), inst->rtpPort,
             inst->rtcpPort);
  } else {
    slot(s, dir) = inst;
    inst->direction = 1;
    result = send(inst, MS_MSG_CAP_CREATE, &param);
    // The block starts with the stream manager's own IPv4 address. The handlers overwrite it only
    // when the endpoint knows the call; otherwise this address and the block's default ports are
    // what the instance records.
    MsAddressBlock local;
    local.address = state().ipv4;
    send(inst, MS_MSG_NET_GET_RX_ADDR, &local);
    inst->address = local.address;
    inst->rtpPort = local.rtpPort;
    inst->rtcpPort = local.rtcpPort;
    inst->transport.localAddress = local.address;
    inst->transport.localRtp = local.rtpPort;
    inst->transport.localRtcp = local.rtcpPort;
    mediaLog(video ? "MediaStreamCreateVidInstance():: RTP Rx instance created\nIP Address %s, RTP %d, RTCP %d\n"
                   : "MediaStreamCreateAudInstance():: RTP Rx instance created\nIP Address %s, RTP %d, RTCP %d\n",
             inst->address.c_str(), inst->rtpPort, inst->rtcpPort);
  }
  MediaInstance* tx = slot(s, MS_DIR_TX);
  MediaInstance* rx = slot(s, MS_DIR_RX);
  // Both ends must exist before they can be tied together, so the first instance of a pair skips
  // this. When MediaStreamSetCap() creates both, TX comes first and the message is sent through
  // the new RX instance.
  if (tx && rx) {
    MsTxRxAssoc assoc{tx, &tx->transport, rx, &rx->transport};
    send(inst, MS_MSG_NET_TXRX_ASSOC, &assoc);
  }
  // Positive handler results count as success and become 0; only negative ones reach the caller.
  return result < 0 ? result : 0;
}

// Compares the new settings with the stored ones and tells the handler only about differences. For
// audio, ptime going from 20 to 30 with the same payload type sets changed and leads to one
// CAP_UPD_ATTR; identical settings send nothing.
void updateInstance(MediaStream* s, MediaInstance* inst, const MediaCap& cap, uint32_t dir) {
  const bool video = s->mediaType == PROTOCOL_MEDIA_VIDEO;
  bool changed = false;
  if (!video && (inst->cap.payloadType != cap.payloadType || inst->cap.ptime != cap.ptime)) {
    mediaLog("_MediaStreamUpdateAudCap(): payload %d, packetization %d\n", cap.payloadType, cap.ptime);
    inst->cap.payloadType = cap.payloadType;
    inst->cap.ptime = cap.ptime;
    changed = true;
  }
  if (video && (inst->cap.payloadType != cap.payloadType || inst->cap.bandwidth != cap.bandwidth)) {
    mediaLog("_MediaStreamUpdateVidCap(): payload %d, bandwidth %d\n", cap.payloadType, static_cast<int>(cap.bandwidth));
    inst->cap.payloadType = cap.payloadType;
    inst->cap.bandwidth = cap.bandwidth;
    changed = true;
  }
  // This compares optionals, so going from no fmtp to some text, or back, counts as a change too.
  if (inst->cap.fmtp != cap.fmtp) {
    inst->cap.fmtp = cap.fmtp;
    changed = true;
  }
  inst->cap.encodingName = cap.encodingName;
  inst->transport.payloadType = inst->cap.payloadType;
  if (dir == MS_DIR_TX) {
    mediaLog(video ? "_MediaStreamUpdateVidCap(): RTP %s IP %s, RTP %d, RTCP %d\n"
                   : "_MediaStreamUpdateAudCap(): RTP %s IP %s, RTP %d, RTCP %d\n",
             "TX", cap.address.c_str(), cap.rtpPort, cap.rtcpPort);
    // Only the transmit side takes an address from cap; a receive instance keeps the local one it
    // got at creation.
    if (inst->address != cap.address || inst->rtpPort != cap.rtpPort) {
      inst->address = cap.address;
      inst->rtpPort = cap.rtpPort;
      inst->rtcpPort = cap.rtcpPort;
      MsAddressBlock remote{cap.address, cap.rtpPort, cap.rtcpPort, cap.addressFamily};
      send(inst, MS_MSG_NET_SET_TX_ADDR, &remote);
    }
  }
  // Sent last and at most once, with the merged settings, however many fields differ.
  if (changed) {
    MediaCap param = inst->cap;
    send(inst, MS_MSG_CAP_UPD_ATTR, &param);
  }
}

}  // namespace

void destroyInstances(MediaStream* s) {
  // slot() would treat an unknown type as audio, so such streams are turned away before it is
  // used.
  if (s->mediaType != PROTOCOL_MEDIA_AUDIO && s->mediaType != PROTOCOL_MEDIA_VIDEO) {
    mediaLog("_MS_Destroy() -- Unsupported Media Type\n");
    return;
  }
  destroyInstance(s, slot(s, MS_DIR_TX));
  destroyInstance(s, slot(s, MS_DIR_RX));
}

}  // namespace ms

// Applies a chosen capability to the stream, creating or updating one instance per direction bit.
// cap is changed in place: the caller gets back the transport, ptime and bandwidth really used. A
// capability the system lacks is refused before the stream is touched.
int MediaStreamSetCap(MediaStream* s, MediaCap& cap) {
  auto& st = ms::state();
  // _SIPInstanceCB() already holds this lock when it gets here through mediaWork(), so streamLock
  // must allow the same thread to lock it again.
  std::lock_guard g(st.streamLock);
  if (!s) return kMsErrNotFound;
  mediaLog("MediaStreamSetCap() \n");
  std::optional<MediaCap> sys = MediaStreamSystemCap(cap);
  if (!sys) return kMsErrNoCap;
  cap.transport = sys->transport;
  // The old instances must go before mediaType changes, since slot() picks the pair by that field.
  // In the other order the old pair would stay behind, out of reach of destroyInstances().
  if (cap.mediaType != s->mediaType) {
    ms::destroyInstances(s);
    s->mediaType = cap.mediaType;
  }
  const bool video = s->mediaType == PROTOCOL_MEDIA_VIDEO;
  if (!video && cap.ptime == 0) cap.ptime = sys->ptime;
  if (video && cap.bandwidth > sys->bandwidth) cap.bandwidth = sys->bandwidth;
  int result = 0;
  for (uint32_t dir : {MS_DIR_TX, MS_DIR_RX}) {
    // A direction left out of the mask is skipped, and an instance it already has stays as it is.
    if (!(cap.direction & dir)) continue;
    const char* side = dir == MS_DIR_TX ? "TX" : "RX";
    MediaInstance* inst = dir == MS_DIR_TX ? (video ? s->videoTx : s->audioTx) : (video ? s->videoRx : s->audioRx);
    if (!inst) {
      mediaLog(video ? "_MediaStreamSetVidCap() --> %s:MediaStreamCreateVidInstance()\n"
                     : "_MediaStreamSetAudCap() --> %s:MediaStreamCreateAudInstance()\n",
               side);
      result = ms::createInstance(s, cap, dir);
    } else {
      mediaLog(video ? "_MediaStreamSetVidCap() --> %s:MediaStreamUpdateVidInstance()\n"
                     : "_MediaStreamSetAudCap() --> %s:MediaStreamUpdateAudInstance()\n",
               side);
      ms::updateInstance(s, inst, cap, dir);
    }
  }
  return result;
}

// Serves both ends despite its name: with the TX bit it sets where media is sent, otherwise it
// moves the local receive address. The TX branch returns, so a mask with both bits changes only
// the transmit side. The instance must already exist.
int MediaStreamUpdateRemoteTransport(MediaStream* s, const MediaCap& cap, uint32_t direction) {
  auto& st = ms::state();
  std::lock_guard g(st.streamLock);
  if (!s) return kMsErrNotFound;
  mediaLog("MediaStreamUpdateRemoteTransport() \n");
  const bool video = s->mediaType == PROTOCOL_MEDIA_VIDEO;
  if (direction & MS_DIR_TX) {
    MediaInstance* tx = video ? s->videoTx : s->audioTx;
    if (!tx) return kMsErrNotFound;
    tx->address = cap.address;
    tx->rtpPort = cap.rtpPort;
    tx->rtcpPort = cap.rtcpPort;
    tx->transport.remoteAddress = cap.address;
    tx->transport.remoteRtp = cap.rtpPort;
    tx->transport.remoteRtcp = cap.rtcpPort;
    MsAddressBlock remote{cap.address, cap.rtpPort, cap.rtcpPort, cap.addressFamily};
    return ms::send(tx, MS_MSG_NET_SET_TX_ADDR, &remote);
  }
  MediaInstance* rx = video ? s->videoRx : s->audioRx;
  if (!rx) return kMsErrNotFound;
  rx->address = cap.address;
  rx->rtpPort = cap.rtpPort;
  rx->rtcpPort = cap.rtcpPort;
  rx->transport.localAddress = cap.address;
  rx->transport.localRtp = cap.rtpPort;
  rx->transport.localRtcp = cap.rtcpPort;
  MsAddressBlock local{cap.address, cap.rtpPort, cap.rtcpPort, cap.addressFamily};
  // The video handler answers this by reopening its sockets on the new ports; the audio handler
  // just returns 0.
  return ms::send(rx, MS_MSG_NET_CHANGE_LOCAL_TRANS, &local);
}

}  // namespace orv::media
