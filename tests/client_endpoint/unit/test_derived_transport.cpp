// The public mapping of a call's media sockets (derived transport) and the offer the client
// sends. Each test owns a block of loopback addresses: the endpoint runs on its first, a STUN
// responder of the test on its second answers as a NAT would (every mapping on 198.51.100.23), and
// a socket of the test on its third stands in for the camera and reads the INVITE.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "client/camera/endpoint/ep_ipcam.h"
#include "sip/media_callbacks.h"
#include "platform/log.h"
#include "net/stun.h"
#include "tests/client_window/loopback_block.h"
#include "unit_fixtures.h"

using namespace orv;

namespace {

constexpr uint32_t kPublicIp = 0xC6336417;  // 198.51.100.23
constexpr uint16_t kPortShift = 1000;       // the "NAT" maps local port p to p + 1000

uint32_t hostIp(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

int boundSocket(const char* ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(hostIp(ip));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// Answers binding requests with the sender's port shifted, on the public address; counts them.
struct StunResponder {
  explicit StunResponder(const std::string& ip) : fd(boundSocket(ip.c_str(), 0)) {}
  int fd;
  uint16_t port = portOf(fd);
  std::atomic<bool> run{true};
  std::atomic<bool> silent{false};
  std::atomic<int> requests{0};
  std::thread thread{[this] { loop(); }};
  ~StunResponder() {
    run = false;
    thread.join();
    ::close(fd);
  }
  void loop() {
    uint8_t buf[kStunBufferSize];
    while (run) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      StunMessage req;
      if (n <= 0 || !stunDecode(buf, static_cast<size_t>(n), req) || req.msgType != STUN_BINDING_REQUEST) continue;
      ++requests;
      if (silent) continue;
      const auto rsp = unittest::stunAnswer(req.id, STUN_BINDING_RESPONSE, kPublicIp,
                                            static_cast<uint16_t>(ntohs(from.sin_port) + kPortShift));
      ::sendto(fd, rsp.data(), rsp.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
};

struct QuietSink : camera::EndpointSink {
};

class DerivedTransport : public ::testing::Test {
 protected:
  livewin::LoopbackBlock block;
  const std::string endpointIp = block.at(0), stunIp = block.at(1), cameraIp = block.at(2);
  client::CameraTable table;
  media::MediaTable media;
  media::MediaReceiver receiver{media};
  QuietSink sink;
  StunResponder stun{stunIp};
  int camera = boundSocket(cameraIp.c_str(), 5060);
  camera::Endpoint ep{table, media, sink};

  void SetUp() override {
    orv::logSetThreshold(ORVLOG_ERR);
    ASSERT_TRUE(block.claimed());
    ASSERT_GE(camera, 0);
    ASSERT_GE(stun.fd, 0);
    receiver.start();
    camera::EndpointConfig cfg;
    cfg.localIp = endpointIp;
    cfg.localPort = 5060;
    ASSERT_EQ(ep.start(cfg), 0);
    ep.setStunServer(hostIp(stunIp.c_str()), stun.port);
    ep.applyNatType(NatPortRestricted, kPublicIp, 5060);
  }
  void TearDown() override {
    ep.stop();
    receiver.stop();
    ::close(camera);
  }

  // Places a peer-to-peer call to the camera socket and returns the SDP of its INVITE.
  std::string offer(bool natFlag, int* index) {
    client::CameraBookFields f;
    f.phone = "1001";
    f.ip = cameraIp;
    f.mode = client::kModePeerToPeer;
    f.stun = natFlag ? 1 : 0;
    *index = table.add(f).index;
    {
      std::lock_guard<std::recursive_mutex> g(media.tableLock());
      EXPECT_EQ(1, media.use(*index).openSockets(media::monotonicMs(), endpointIp));
    }
    EXPECT_GT(ep.placeCall(*index), 0);
    char buf[4096];
    for (;;) {
      pollfd p{camera, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return {};
      const ssize_t n = ::recv(camera, buf, sizeof buf - 1, 0);
      if (n <= 0) return {};
      const std::string msg(buf, static_cast<size_t>(n));
      if (msg.rfind("INVITE ", 0) != 0) continue;
      const size_t body = msg.find("\r\n\r\n");
      return body == std::string::npos ? std::string() : msg.substr(body + 4);
    }
  }

  uint16_t localPort(int index, media::MediaKind kind) {
    std::lock_guard<std::recursive_mutex> g(media.tableLock());
    return kind == media::MediaKind::Video ? media.session(index)->localVideoPort : media.session(index)->localAudioPort;
  }
};

std::string line(uint16_t n) { return std::to_string(n); }

}  // namespace

// The offer lists the system capability list exactly (H.264 after the other video codecs), on the public mapping its own media
// sockets learnt, with the LAN address and port beside it.
TEST_F(DerivedTransport, OfferCarriesTheMappingOfTheMediaSocketsAndTheCapabilityList) {
  int index = -1;
  const std::string sdp = offer(true, &index);
  ASSERT_FALSE(sdp.empty());
  const uint16_t audio = localPort(index, media::MediaKind::Audio);
  const uint16_t video = localPort(index, media::MediaKind::Video);
  EXPECT_GE(stun.requests.load(), 4) << "one binding request from each media socket";
  const std::string expected[] = {
      "c=IN IP4 198.51.100.23\r\n",
      "m=audio " + line(audio + kPortShift) + " RTP/AVP 0 8 18 101\r\n",
      "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:18 G729/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n",
      "a=rtcp:" + line(audio + 1 + kPortShift) + " IN IP4 198.51.100.23\r\n",
      "a=inside-nat:" + endpointIp + " " + line(audio) + "\r\n",
      "m=video " + line(video + kPortShift) + " RTP/AVP 96 34 97 98\r\nb=TIAS:768000\r\n",
      "a=rtpmap:96 MP4V-ES/90000\r\na=rtpmap:34 H263/90000\r\na=rtpmap:97 H264/90000\r\na=rtpmap:98 H264/90000\r\n"
      "a=fmtp:96 CIF=1;QCIF=1\r\na=fmtp:97 profile-level-id=42e01f;packetization-mode=1\r\n"
      "a=fmtp:98 profile-level-id=42e01f;packetization-mode=0\r\na=sendrecv\r\n",
      "a=inside-nat:" + endpointIp + " " + line(video) + "\r\n",
  };
  for (const std::string& part : expected) EXPECT_NE(sdp.find(part), std::string::npos) << part << "\nin\n" << sdp;
  EXPECT_EQ(sdp.find("annexb"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("a=fmtp:34"), std::string::npos) << sdp;
}

// Without an answer from the STUN server, or without the camera's NAT flag, the offer carries
// the local address and ports and no inside-nat line; the call is placed all the same.
TEST_F(DerivedTransport, UnknownMappingOffersTheLocalAddress) {
  stun.silent = true;
  int index = -1;
  std::string sdp = offer(true, &index);
  ASSERT_FALSE(sdp.empty());
  EXPECT_GE(stun.requests.load(), 4);
  EXPECT_NE(sdp.find("c=IN IP4 " + endpointIp + "\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=audio " + line(localPort(index, media::MediaKind::Audio)) + " "), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("inside-nat"), std::string::npos) << sdp;
}

TEST_F(DerivedTransport, NoNatFlagAsksNothing) {
  int index = -1;
  const std::string sdp = offer(false, &index);
  ASSERT_FALSE(sdp.empty());
  EXPECT_EQ(0, stun.requests.load());
  EXPECT_NE(sdp.find("c=IN IP4 " + endpointIp + "\r\n"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("inside-nat"), std::string::npos) << sdp;
}

// Question 43 without the endpoint: unknown, known, changed during the call (a refresh answer
// with another mapping), and answers that are not for the request in flight.
TEST(StackMediaDerived, AnswersFromTheMappingKnownNow) {
  media::MediaTable table;
  camera::StackMedia sm(table);
  const uint32_t server = hostIp("127.0.1.21");
  sm.setStunServer(server, 3478);
  SipMediaCbk create;
  create.mediaType = SDP_MEDIA_VIDEO;
  sm.answer(0, SIP_CBKMSG_MEDIA_CREATE, &create);
  auto ask = [&] {
    SipMediaCbk q;
    q.stream = create.stream;
    sm.answer(0, SIP_CBKMSG_MEDIA_GET_DERIVED_TRANS, &q);
    return q;
  };
  EXPECT_EQ(0, ask().derivedCount);

  auto answerFor = [&](media::MediaSocket which, uint32_t ip, uint16_t port) {
    const std::vector<uint8_t> req = sm.mappingRequest(0, which);
    StunMessage m;
    EXPECT_TRUE(stunDecode(req.data(), req.size(), m));
    return std::make_pair(m, unittest::stunAnswer(m.id, STUN_BINDING_RESPONSE, ip, port));
  };
  auto [rtpReq, rtpRsp] = answerFor(media::MediaSocket::VideoRtp, kPublicIp, 9000);
  EXPECT_TRUE(sm.mappingAnswer(0, media::MediaSocket::VideoRtp, rtpRsp.data(), rtpRsp.size(), server, 3478));
  SipMediaCbk known = ask();
  EXPECT_EQ(2, known.derivedCount);
  EXPECT_EQ("198.51.100.23", known.derivedAddress);
  EXPECT_EQ(9000, known.derivedRtpPort);
  EXPECT_EQ(0, known.derivedRtcpPort);
  auto [rtcpReq, rtcpRsp] = answerFor(media::MediaSocket::VideoRtcp, kPublicIp, 9001);
  EXPECT_TRUE(sm.mappingAnswer(0, media::MediaSocket::VideoRtcp, rtcpRsp.data(), rtcpRsp.size(), server, 3478));
  EXPECT_EQ(3, ask().derivedCount);
  EXPECT_EQ(9001, ask().derivedRtcpPort);
  EXPECT_EQ(0u, sm.mappingChanges());

  // A replay of the taken answer, one from elsewhere, and the STUN server's answer on another
  // socket change nothing.
  EXPECT_TRUE(sm.mappingAnswer(0, media::MediaSocket::VideoRtp, rtpRsp.data(), rtpRsp.size(), server, 3478));
  EXPECT_FALSE(sm.mappingAnswer(0, media::MediaSocket::VideoRtp, rtpRsp.data(), rtpRsp.size(), server + 1, 3478));
  EXPECT_EQ(9000, ask().derivedRtpPort);

  // The refresh during the call finds another mapping (the NAT restarted): the next question
  // is answered with it.
  auto [refreshReq, refreshRsp] = answerFor(media::MediaSocket::VideoRtp, kPublicIp + 1, 9100);
  EXPECT_TRUE(sm.mappingAnswer(0, media::MediaSocket::VideoRtp, refreshRsp.data(), refreshRsp.size(), server, 3478));
  EXPECT_EQ("198.51.100.24", ask().derivedAddress);
  EXPECT_EQ(9100, ask().derivedRtpPort);
  EXPECT_EQ(0, ask().derivedRtcpPort) << "the RTCP mapping on the old address no longer goes with it";
  EXPECT_EQ(1u, sm.mappingChanges());

  sm.clearMappings(0);
  EXPECT_EQ(0, ask().derivedCount);
}

// Question 38 moves the stream's sockets to the new local ports; the old ports are free again.
TEST(StackMediaDerived, LocalTransportChangeMovesTheViewsSockets) {
  media::MediaTable table;
  camera::StackMedia sm(table);
  sm.setLocalIp("127.0.1.23");
  media::PortAllocator ports(media::udpPortInUse, 41750);
  uint16_t oldVideo;
  {
    std::lock_guard<std::recursive_mutex> g(table.tableLock());
    ASSERT_EQ(1, table.use(0).openSockets(0, "127.0.1.23", ports));
    oldVideo = table.session(0)->localVideoPort;
  }
  SipMediaCbk create;
  create.mediaType = SDP_MEDIA_VIDEO;
  sm.answer(0, SIP_CBKMSG_MEDIA_CREATE, &create);
  SipMediaCbk move;
  move.stream = create.stream;
  move.address = "127.0.1.23";
  move.rtpPort = 41900;
  move.rtcpPort = 41901;
  sm.answer(0, SIP_CBKMSG_MEDIA_UPDATE_LOCAL_TRANSPORT, &move);
  std::lock_guard<std::recursive_mutex> g(table.tableLock());
  media::MediaSession* s = table.session(0);
  EXPECT_EQ(41900, s->localVideoPort);
  EXPECT_EQ(41900, portOf(s->videoRtp.fd()));
  EXPECT_EQ(41901, portOf(s->videoRtcp.fd()));
  const int again = boundSocket("127.0.1.23", oldVideo);
  EXPECT_GE(again, 0) << "the old video port was released";
  if (again >= 0) ::close(again);
}
