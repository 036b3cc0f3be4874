/*
 * Drives the stream manager by calling the SIP instance callback as the stack would, then checks
 * the fields written back into the request, the camera table entry and the log text. Each test
 * builds one Manager, which sets up a table with a single call, installs the handlers and captures
 * the log. The manager is reached through free functions, so its state is shared by the process
 * and two fixtures must not be alive together. Requests after creation carry the stream handle
 * that the create step returned, so the steps of a test depend on their order.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "main/sipapi.h"
#include "main/sipmedia_cb.h"
#include "media/ms_handlers.h"
#include "media/ms_sipcb.h"
#include "media/ms_system.h"

namespace orv::media {
namespace {

// Global because the callback is a plain function pointer and cannot carry a capture; the Manager
// constructor empties it for each test.
std::vector<int> g_appTypes;
int appCallback(SipHandle, SipHandle, void*, int type, void*) {
  g_appTypes.push_back(type);
  return 0;
}

// The handlers keep using the table through their endpoint operations, so the table has to be
// declared, and so built, before them.
struct Manager {
  MediaTable table;
  PortAllocator ports{[](uint16_t) { return false; }, 50000};
  MediaHandlers handlers{directoryEndpointOps(table, "192.0.2.10")};
  std::string log;
  SipHandle inst = 0;
  static constexpr SipHandle kCall = 5;
  Manager() {
    const uint8_t id[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(0, MediaStreamInit("192.0.2.10", "", id));
    EXPECT_EQ(0, handlers.install());
    MediaSetAudioCap();
    MediaSetVideoCap();
    // The entry must carry kCall, since callbacks name only the call. The ports are set by hand,
    // so the transport query has known values to return without a socket being opened here.
    std::lock_guard g(table.tableLock());
    MediaSession& s = table.use(0);
    s.callHandle = kCall;
    s.localAudioPort = 6750;
    s.localVideoPort = 6752;
    EXPECT_EQ(0, SipInstConstruct(&inst, nullptr, appCallback));
    g_appTypes.clear();
    // The sink captures this, so a Manager must not be copied or moved, and the sink must be gone
    // before the log string is.
    setLogSink([this](std::string_view t) { log += t; });
  }
  // Members are destroyed after this body runs, so the process-wide hooks are released here while
  // the table, handlers and log still exist.
  ~Manager() {
    setLogSink({});
    MediaStreamShutdown();
    SipProtocolSetCallbackInterposer(nullptr);
  }
  // The request goes in by reference because the answers are written into it; the return value is
  // a status or, for a capability query, the number of entries.
  int cb(int type, SipMediaCbk& m) { return _SIPInstanceCB(inst, kCall, nullptr, type, &m); }
  MediaSession& session() { return *table.session(0); }
};

// A missing text fails the test but does not stop it. The returned npos is the largest size_t, so
// an order check with it on the left fails too.
size_t at(const std::string& log, const char* text) {
  size_t p = log.find(text);
  EXPECT_NE(std::string::npos, p) << text;
  return p;
}

// One call as the stack drives it: create, capabilities, set capability, transport, status,
// destroy; the answers land in the camera table entry of the call.
TEST(StreamManager, CallLifecycleThroughTheInterposer) {
  Manager mgr;
  SipMediaCbk audio, video;
  audio.mediaType = SDP_MEDIA_AUDIO;
  video.mediaType = SDP_MEDIA_VIDEO;
  video.mediaIndex = 1;
  ASSERT_EQ(0, mgr.cb(SIP_CBKMSG_MEDIA_CREATE, audio));
  ASSERT_EQ(0, mgr.cb(SIP_CBKMSG_MEDIA_CREATE, video));
  ASSERT_NE(0u, audio.stream);
  ASSERT_NE(0u, video.stream);
  EXPECT_EQ(2, MediaStreamCount());

  SipMediaCbk q;
  q.mediaType = SDP_MEDIA_AUDIO;
  q.stream = audio.stream;
  EXPECT_EQ(3, mgr.cb(SIP_CBKMSG_MEDIA_QUERY_CAP, q));
  ASSERT_EQ(3u, q.caps.size());
  EXPECT_EQ("PCMU", q.caps[0].encodingName);
  EXPECT_EQ(8, q.caps[1].payloadType);
  EXPECT_EQ("G729", q.caps[2].encodingName);
  // The request still holds the three audio entries. Finding the CIF text at index 0 shows that a
  // query replaces the list and does not append to it.
  q.mediaType = SDP_MEDIA_VIDEO;
  q.stream = video.stream;
  EXPECT_EQ(2, mgr.cb(SIP_CBKMSG_MEDIA_QUERY_CAP, q));
  EXPECT_EQ("CIF=1;QCIF=1", q.caps[0].fmtp);
  EXPECT_EQ("", q.caps[1].fmtp);
  EXPECT_EQ(768000u, q.caps[1].bandwidth);

  SipMediaCbk t;
  t.stream = video.stream;
  ASSERT_EQ(0, mgr.cb(SIP_CBKMSG_MEDIA_TRANSPORT_QUERY, t));
  EXPECT_EQ(6752, t.rtpPort);
  EXPECT_EQ("192.0.2.10", t.address);

  // The camera answers H.263 under another payload number and a higher bandwidth.
  SdpMedia offer;
  offer.mediaType = SDP_MEDIA_VIDEO;
  offer.bandwidth = 2000000;
  SipMediaCbk set;
  set.stream = video.stream;
  set.media = &offer;
  set.chosen = {SdpPayload{100, "H263", 90000, 1, ""}};
  mgr.log.clear();
  ASSERT_EQ(0, mgr.cb(SIP_CBKMSG_MEDIA_SET_CAP, set));
  // The log was emptied just before the call, so these offsets show the order of this one request:
  // transmitter, receiver, receive address, then the association of the two.
  const size_t tx = at(mgr.log, "_MediaStreamSetVidCap() --> TX:MediaStreamCreateVidInstance()\n");
  const size_t rx = at(mgr.log, "_MediaStreamSetVidCap() --> RX:MediaStreamCreateVidInstance()\n");
  const size_t rxAddr = at(mgr.log, ">TO VidRX INST: MS_MSG_NET_GET_RX_ADDR\n");
  const size_t assoc = at(mgr.log, ">TO VidRX INST: MS_MSG_NET_TXRX_ASSOC\n");
  EXPECT_LT(tx, rx);
  EXPECT_LT(rx, rxAddr);
  EXPECT_LT(rxAddr, assoc);
  EXPECT_EQ(1, mgr.handlers.videoRxCount());

  SipMediaCbk get;
  get.stream = video.stream;
  ASSERT_EQ(0, mgr.cb(SIP_CBKMSG_MEDIA_GET_CAP, get));
  ASSERT_EQ(1u, get.caps.size());
  // The lower bandwidth wins: 2000000 offered against the system's 768000 gives 768000. An offer
  // of 384000, tried in the matching test, is kept.
  EXPECT_EQ(768000u, get.caps[0].bandwidth);
  EXPECT_EQ(6752, get.rtpPort);
  // The camera chose payload 100, but the local side keeps the system's own number for H263, 34.
  EXPECT_EQ(34, MediaStreamFindByHandle(video.stream)->videoRx->cap.localPayloadType);

  SipMediaCbk remote;
  remote.stream = video.stream;
  remote.address = "192.0.2.77";
  remote.rtpPort = 8000;
  remote.rtcpPort = 8001;
  ASSERT_EQ(0, mgr.cb(SIP_CBKMSG_MEDIA_UPDATE_REMOTE_TRANSPORT, remote));
  EXPECT_EQ("192.0.2.77", mgr.session().mediaAddress);
  EXPECT_EQ(8000, mgr.session().remoteVideoPort);

  // Audio: PCMA without a packetization time gets 20 ms; the talk-back type follows the codec.
  SipMediaCbk aset;
  aset.stream = audio.stream;
  aset.chosen = {SdpPayload{8, "PCMA", 8000, 1, ""}};
  ASSERT_EQ(0, mgr.cb(SIP_CBKMSG_MEDIA_SET_CAP, aset));
  EXPECT_EQ(20, MediaStreamFindByHandle(audio.stream)->audioTx->cap.ptime);
  EXPECT_EQ(8, mgr.session().talkBackPayloadType);
  aset.chosen = {SdpPayload{18, "G729", 8000, 1, ""}};
  ASSERT_EQ(0, mgr.cb(SIP_CBKMSG_MEDIA_SET_CAP, aset));
  EXPECT_EQ(18, mgr.session().talkBackPayloadType);
  EXPECT_NE(std::string::npos, mgr.log.find(">PTime=20,EncodeName=G729,Payload=18\n"));

  // Status 0x10 starts Rx and stops Tx.
  SipMediaCbk st;
  st.stream = video.stream;
  st.direction = 0x10;
  mgr.log.clear();
  ASSERT_EQ(0, mgr.cb(SIP_CBKMSG_MEDIA_STATUS, st));
  MediaStream* vs = MediaStreamFindByHandle(video.stream);
  EXPECT_TRUE(vs->videoRx->active);
  EXPECT_FALSE(vs->videoTx->active);
  EXPECT_NE(std::string::npos, mgr.log.find(">TO VidDec: MS_MSG_CAP_START_MEDIA\n"));
  EXPECT_NE(std::string::npos, mgr.log.find(">TO VidEnc: MS_MSG_CAP_STOP_MEDIA\n"));

  // Only the callbacks the application needs reach it.
  EXPECT_EQ((std::vector<int>{SIP_CBKMSG_MEDIA_CREATE, SIP_CBKMSG_MEDIA_CREATE}), g_appTypes);

  ASSERT_EQ(0, mgr.cb(SIP_CBKMSG_MEDIA_DESTROY, video));
  ASSERT_EQ(0, mgr.cb(SIP_CBKMSG_MEDIA_DESTROY, audio));
  EXPECT_EQ(0, MediaStreamCount());
  EXPECT_EQ(0, mgr.handlers.videoRxCount());
  EXPECT_TRUE(mgr.handlers.audioIdle());
  mgr.log.clear();
  // Destroying the same stream twice is reported as an error and logged.
  EXPECT_EQ(kMsErrNotFound, mgr.cb(SIP_CBKMSG_MEDIA_DESTROY, video));
  EXPECT_NE(std::string::npos, mgr.log.find("ERR>  SIP_CBKMSG_MEDIA_DESTROY: Can't find hStream\n"));
  // An unknown type is still passed to the application, yet the result is the manager's error and
  // not the 0 that appCallback returns.
  EXPECT_EQ(kMsErrNotFound, mgr.cb(99, video));
  EXPECT_NE(std::string::npos, mgr.log.find("!! >>> Message type 99 not processed\n"));
  EXPECT_EQ(99, g_appTypes.back());
}

TEST(StreamManager, CapabilityMatching) {
  Manager mgr;
  // The media type must match, and then either the exact name or the payload number. H263 with 100
  // matches by name, H263-1998 with 34 by number; h263 with 100 matches neither, because case
  // counts.
  struct Case {
    int type;
    const char* name;
    uint8_t pt;
    int expectPt;  // -1: no match
  } cases[] = {{PROTOCOL_MEDIA_VIDEO, "H263", 100, 34},     {PROTOCOL_MEDIA_VIDEO, "", 34, 34},
               {PROTOCOL_MEDIA_VIDEO, "H263-1998", 34, 34}, {PROTOCOL_MEDIA_VIDEO, "", 96, 96},
               {PROTOCOL_MEDIA_VIDEO, "h263", 100, -1},     {PROTOCOL_MEDIA_AUDIO, "H263", 34, -1},
               {PROTOCOL_MEDIA_AUDIO, "G729", 18, 18}};
  for (const Case& c : cases) {
    MediaCap cap;
    cap.mediaType = c.type;
    cap.encodingName = c.name;
    cap.payloadType = c.pt;
    auto sys = MediaStreamSystemCap(cap);
    EXPECT_EQ(c.expectPt, sys ? sys->payloadType : -1) << c.name << " " << int(c.pt);
    if (sys) {
      EXPECT_EQ(c.expectPt, cap.localPayloadType);
    }
  }
  // A codec outside the list creates nothing; a bandwidth under the system's stays.
  MediaStream* s = MediaStreamCreate(PROTOCOL_MEDIA_VIDEO, 1);
  ASSERT_NE(nullptr, s);
  MediaCap bad;
  bad.mediaType = PROTOCOL_MEDIA_VIDEO;
  bad.encodingName = "H264";
  bad.payloadType = 97;
  EXPECT_EQ(kMsErrNoCap, MediaStreamSetCap(s, bad));
  // The refused codec leaves no receiver behind, and the same stream can still take a valid
  // capability below.
  EXPECT_EQ(nullptr, s->videoRx);
  MediaCap ok;
  ok.mediaType = PROTOCOL_MEDIA_VIDEO;
  ok.encodingName = "MP4V-ES";
  ok.payloadType = 96;
  ok.bandwidth = 384000;
  EXPECT_EQ(0, MediaStreamSetCap(s, ok));
  EXPECT_EQ(384000u, s->videoRx->cap.bandwidth);

  EXPECT_EQ(nullptr, MediaStreamCreate(PROTOCOL_MEDIA_VIDEO, 1));  // id exists
  EXPECT_NE(std::string::npos, mgr.log.find("MediaStreamCreate(): Stream 1 exists\n"));
  int rc = 0;
  // Id 2 is unused, so the refusal comes from the media type; the optional last argument receives
  // the reason.
  EXPECT_EQ(nullptr, MediaStreamCreate(PROTOCOL_MEDIA_T140, 2, &rc));
  EXPECT_EQ(kMsErrNotFound, rc);
}

TEST(StreamManager, JitterModeLogsOnlyChanges) {
  Manager mgr;
  MediaStream* s = MediaStreamCreate(PROTOCOL_MEDIA_AUDIO, 3);
  MediaCap cap;
  cap.mediaType = PROTOCOL_MEDIA_AUDIO;
  cap.encodingName = "PCMU";
  ASSERT_EQ(0, MediaStreamSetCap(s, cap));
  // Drops the lines written while setting the capability, so the empty log below proves that
  // asking for adaptive mode at 100 changed nothing.
  mgr.log.clear();
  MediaStreamSetJitterMode(s, MS_JITTER_ADAPTIVE, 100);
  EXPECT_EQ("", mgr.log);
  MediaStreamSetJitterMode(s, MS_JITTER_FIXED, 40);
  EXPECT_NE(std::string::npos, mgr.log.find("set jitter buffer mode to FIXED (40ms)\n"));
  // Stream and argument are the same in both calls; only the message number decides, with 2
  // refused and 1 accepted.
  EXPECT_EQ(kMsErrNotFound, MediaStreamCB(s, 2, nullptr));
  EXPECT_EQ(0, MediaStreamCB(s, 1, nullptr));
}

}  // namespace
}  // namespace orv::media
