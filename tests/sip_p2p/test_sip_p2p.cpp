// Peer-to-peer call set-up: the texts and request-URI parameters, the called side (183, the
// announcement, the caller's result or failure) and the caller (probe rounds from its media
// sockets, replies, result, failure after the rounds run out, the SDP after the 2xx), all in
// virtual time against a scripted peer on loopback.
#include <gtest/gtest.h>

#include "call/p2p.h"
#include "peers/slow_dns.h"
#include "sip_fixture.h"
#include "sip/transport_hooks.h"

using namespace siptest;

namespace {

// ---- texts ----

TEST(P2PTextTest, AnnouncementAndResultTexts) {
  P2PAnnouncement a;
  a.status = "fin";
  a.audioAddr = "10.0.0.5";
  a.audioPort = 6750;
  a.videoPort = 6752;
  a.audioPort2 = 6750;
  a.videoPort2 = 6752;
  EXPECT_EQ(P2PFormatAnnouncement(a), "<*=?>\r\nuas = fin 10.0.0.5 6750 6752 ~ 6750 6752\r\n\r\n");
  P2PResult r;
  r.audioAddr = "198.51.100.22";
  r.audioPort = 40000;
  r.videoAddr = "198.51.100.22";
  r.videoPort = 40002;
  EXPECT_EQ(P2PFormatResult(r), "<*=?>\r\nuac = fin 198.51.100.22 40000 198.51.100.22 40002\r\n\r\n");
  EXPECT_EQ(P2PFormatFailure(), "<*=?>\r\nuac = err\r\n\r\n");

  P2PAnnouncement back;
  ASSERT_TRUE(P2PParseAnnouncement(P2PFormatAnnouncement(a), &back));
  EXPECT_EQ(back.status, "fin");
  EXPECT_EQ(back.audioAddr, "10.0.0.5");
  EXPECT_EQ(back.videoAddr, "");  // "~"
  EXPECT_EQ(back.audioPort, 6750);
  EXPECT_EQ(back.videoPort2, 6752);
  P2PResult rb;
  ASSERT_TRUE(P2PParseResult(P2PFormatResult(r), &rb));
  EXPECT_EQ(rb.videoAddr, "198.51.100.22");
  EXPECT_EQ(rb.videoPort, 40002);
  ASSERT_TRUE(P2PParseResult(P2PFormatFailure(), &rb));
  EXPECT_EQ(rb.status, "err");
}

TEST(P2PTextTest, ParsingIsBounded) {
  struct Case {
    std::string body;
    bool ok;
  };
  using namespace std::string_literals;
  const std::string longAddr(200, '1');
  const std::string overlong = "<*=?>\r\nuas = fin " + longAddr + " 1 2 ~ 0 0\r\n";
  const Case cases[] = {
      {"<*=?>\r\nuas = fin 1.2.3.4 100 102 5.6.7.8 0 0\r\n", true},
      {"<*=?>\r\nuas = fin 1.2.3.4 100 102\r\n", false},            // fields missing
      {"<*=?>\r\nuas = fin 1.2.3.4 100 70000 ~ 0 0\r\n", false},    // port out of range
      {"<*=?>\r\nuas = fin 1.2.3.4 -5 102 ~ 0 0\r\n", false},       // not a number
      {"<*=?>\r\nuas = nope\r\n", true},                           // parsed, status not "fin"
      {"<*=?>\r\nhello\r\n", false},                               // no "uas = "
      {overlong, false},
      {"<*=?>\r\nuas = fin \1\0\0\0\0\0\0\0001 6750 6752 ~ 0 0\r\n\r\n"s, false},  // NUL in an address
      {"<*=?>\r\nuas = fin 1.2.3.4\x7f 100 102 ~ 0 0\r\n"s, false},              // control character
  };
  for (const auto& c : cases) {
    P2PAnnouncement a;
    EXPECT_EQ(P2PParseAnnouncement(c.body, &a), c.ok) << c.body;
  }
  P2PResult r;
  EXPECT_FALSE(P2PParseResult("<*=?>\r\nuac = fin 1.2.3.4\0 100 ~ 0\r\n"s, &r));
  P2PAnnouncement a;
  ASSERT_TRUE(P2PParseAnnouncement("<*=?>\r\nuas = nope 1 2\r\n", &a));
  EXPECT_EQ(a.status, "nope");
}

TEST(P2PTextTest, RequestUriParameters) {
  struct Case {
    const char* line;
    bool present;
    const char* host;
    int port;
    int qma;
  };
  const std::string longHost = "INVITE sip:a@b;p2p_dst=" + std::string(69, 'h') + ":5060 SIP/2.0";
  const Case cases[] = {
      {"INVITE sip:cam@1.2.3.4:5070;p2p_dst=1.2.3.4:5070;qma=1 SIP/2.0", true, "1.2.3.4", 5070, 1},
      {"INVITE sip:cam@1.2.3.4;P2P_DST=cam.example SIP/2.0", true, "cam.example", 5060, 0},
      {"INVITE sip:cam@1.2.3.4;qma=2;p2p_dst=9.9.9.9:1 SIP/2.0", true, "9.9.9.9", 1, 2},
      {"INVITE sip:cam@1.2.3.4;p2p_dst=1.2.3.4:99999 SIP/2.0", false, "", 5060, 0},
      {"INVITE sip:cam@1.2.3.4 SIP/2.0", false, "", 5060, 0},
      {"INVITE sip:cam@1.2.3.4?p2p_dst=1.2.3.4 SIP/2.0", false, "", 5060, 0},
      {longHost.c_str(), false, "", 5060, 0},
  };
  for (const auto& c : cases) {
    P2PUriParams u = P2PReadUriParams(c.line);
    EXPECT_EQ(u.present, c.present) << c.line;
    EXPECT_EQ(u.host, c.host) << c.line;
    EXPECT_EQ(u.port, c.port) << c.line;
    EXPECT_EQ(u.qma, c.qma) << c.line;
  }
}

// ---- the stack in both roles ----

class P2PTest : public StackTest {
 protected:
  struct Remote {
    std::string addr;
    int port;
  };
  std::map<int, Remote> remoteByIndex;  // media index -> last remote transport given
  int incomingAfterVerdict = 0;

  int onEvent(SipHandle call, int type, void* payload) override {
    if (type == SIP_CBKMSG_MEDIA_UPDATE_REMOTE_TRANSPORT) {
      auto* m = static_cast<SipMediaCbk*>(payload);
      remoteByIndex[m->mediaIndex] = {m->address, m->rtpPort};
    }
    int rc = StackTest::onEvent(call, type, payload);
    return type == SIP_CBKMSG_INCOMING_AFTER ? incomingAfterVerdict : rc;
  }

  // An INVITE from the peer whose request URI carries the given parameters.
  std::string p2pInvite(const std::string& callId, const std::string& params,
                        const std::string& via = "") {
    std::string inv = request("INVITE", callId, 1, "", sdpOffer(), "application/sdp");
    size_t sp = inv.find(" SIP/2.0\r\n");
    inv.insert(sp, params);
    if (!via.empty()) {
      size_t v = inv.find("Via: ");
      inv.replace(v, inv.find("\r\n", v) - v, "Via: " + via);
    }
    return inv;
  }

  static const std::string* find(const std::vector<std::string>& msgs, const std::string& start) {
    for (const auto& m : msgs)
      if (m.rfind(start, 0) == 0) return &m;
    return nullptr;
  }

  SipHandle onlyCall() const {
    for (const auto& e : events)
      if (e.type == SIP_CBKMSG_INCOMING) return e.call;
    return 0;
  }

  SipP2PInfo info(SipHandle call) {
    SipP2PInfo i;
    EXPECT_EQ(SipCallGetP2PInfo(call, &i), 0);
    return i;
  }
};

TEST_F(P2PTest, CalledSideAnnouncesThenWaitsForTheResult) {
  auto out = exchange(p2pInvite("uas1", ";p2p_dst=198.51.100.21:5060;qma=1"));
  const std::string* p183 = find(out, "SIP/2.0 183 This is a p2p call.");
  ASSERT_NE(p183, nullptr);
  const std::string* upd = find(out, "UPDATE ");
  ASSERT_NE(upd, nullptr) << "no announcement";
  EXPECT_EQ(header(*upd, "Content-Type", "c"), "text/plain");
  // Our local address, the media ports, no video address, the ports again (foreign).
  EXPECT_EQ(body(*upd), "<*=?>\r\nuas = fin 127.0.0.1 41000 41002 ~ 41000 41002\r\n\r\n");
  // The UPDATE belongs to the early dialog: our tag of the 183, the peer's tag.
  std::string tag183 = header(*p183, "To", "t");
  EXPECT_NE(tag183.find(";tag="), std::string::npos);
  EXPECT_EQ(header(*upd, "From", "f"), tag183);
  EXPECT_NE(header(*upd, "To", "t").find("tag=peer1"), std::string::npos);
  EXPECT_EQ(count(SIP_CBKMSG_INCOMING), 1);
  EXPECT_EQ(count(SIP_CBKMSG_INCOMING_AFTER), 0);
  SipHandle call = onlyCall();
  SipP2PInfo i = info(call);
  EXPECT_EQ(i.state, 2);  // announced, waiting for the result
  EXPECT_TRUE(i.foreign);
  EXPECT_FALSE(i.behindNat);  // the Via names 127.0.0.1 and the peer's port

  // The caller's result: "~" as video address reads as empty; the streams follow the caller.
  auto r = exchange(request("UPDATE", "uas1", 2, "", "<*=?>\r\nuac = fin 203.0.113.7 40000 ~ 40002\r\n\r\n"));
  ASSERT_NE(find(r, "SIP/2.0 200"), nullptr);
  EXPECT_EQ(count(SIP_CBKMSG_INCOMING_AFTER), 1);
  i = info(call);
  EXPECT_EQ(i.peerAudioAddr, "203.0.113.7");
  EXPECT_EQ(i.peerAudioPort, 40000);
  EXPECT_EQ(i.peerVideoAddr, "");
  EXPECT_EQ(i.peerVideoPort, 40002);
  EXPECT_EQ(remoteByIndex[0].addr, "203.0.113.7");
  EXPECT_EQ(remoteByIndex[0].port, 40000);
  EXPECT_EQ(remoteByIndex[1].addr, "203.0.113.7");
  EXPECT_EQ(remoteByIndex[1].port, 40002);

  // The call then goes on as an ordinary incoming call.
  ASSERT_EQ(SipCallAccept(inst, call), 0);
  tick();
  auto ok = peer.drain();
  ASSERT_NE(find(ok, "SIP/2.0 200"), nullptr);
  EXPECT_EQ(SipCallGetState(call), SIP_CONNECTED);
}

TEST_F(P2PTest, CalledSideRejectsOnFailureOrRefusal) {
  struct Case {
    const char* name;
    std::string resultText;
    int verdict;
  };
  const Case cases[] = {
      {"failure text", "<*=?>\r\nuac = err\r\n\r\n", 0},
      {"not fin", "<*=?>\r\nuac = maybe 1.2.3.4 1 ~ 2\r\n\r\n", 0},
      {"application refuses", "<*=?>\r\nuac = fin 1.2.3.4 1 ~ 2\r\n\r\n", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    incomingAfterVerdict = c.verdict;
    std::string id = "uasfail" + std::to_string(n++);
    // Our own address and port as destination: not foreign, the repeated ports are 0.
    auto out = exchange(p2pInvite(id, ";p2p_dst=127.0.0.1:" + std::to_string(sipPort)));
    const std::string* upd = find(out, "UPDATE ");
    ASSERT_NE(upd, nullptr);
    EXPECT_EQ(body(*upd), "<*=?>\r\nuas = fin 127.0.0.1 41000 41002 ~ 0 0\r\n\r\n");
    SipHandle call = onlyCall();
    EXPECT_EQ(info(call).state, 2);  // no "qma"
    auto r = exchange(request("UPDATE", id, 2, "", c.resultText));
    EXPECT_NE(find(r, "SIP/2.0 200"), nullptr);   // the UPDATE itself
    EXPECT_NE(find(r, "SIP/2.0 486"), nullptr);   // the INVITE
    const Event* d = last(SIP_CBKMSG_DISCONNECTED);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->text, "Reject incoming call");
    EXPECT_EQ(SipCallGetState(call), SIP_TERMINATING);
  }
}

TEST_F(P2PTest, BehindNatWhenTheViaDoesNotNameTheSource) {
  auto out = exchange(p2pInvite("uasnat", ";p2p_dst=127.0.0.1:" + std::to_string(sipPort),
                                "SIP/2.0/UDP 127.0.0.2:5060;rport;branch=z9hG4bKnat1"));
  ASSERT_NE(find(out, "SIP/2.0 183"), nullptr);
  SipP2PInfo i = info(onlyCall());
  EXPECT_TRUE(i.behindNat);
  EXPECT_FALSE(i.foreign);
}

TEST_F(P2PTest, PlainInviteHasNoRecordAndIsAnsweredAsUsual) {
  auto out = exchange(request("INVITE", "plain1", 1, "", sdpOffer(), "application/sdp"));
  EXPECT_EQ(find(out, "SIP/2.0 183"), nullptr);
  EXPECT_EQ(find(out, "UPDATE "), nullptr);
  EXPECT_EQ(count(SIP_CBKMSG_INCOMING_AFTER), 1);
  SipP2PInfo i;
  EXPECT_EQ(SipCallGetP2PInfo(onlyCall(), &i), -11);
  // A marker text in a call without set-up is answered and ignored.
  auto r = exchange(request("UPDATE", "plain1", 2, "", "<*=?>\r\nuac = err\r\n\r\n"));
  EXPECT_NE(find(r, "SIP/2.0 200"), nullptr);
  EXPECT_EQ(find(r, "SIP/2.0 486"), nullptr);
  EXPECT_EQ(SipCallGetState(onlyCall()), SIP_INCOMING);
}

// The caller: our media sockets, the camera's media ports (which answer probes the way the
// camera does) and the camera's SIP side (the scripted peer).
class P2PCallerTest : public P2PTest {
 protected:
  UdpPeer ourAudio, ourVideo;      // the call's media sockets (the stack probes from them)
  UdpPeer camAudio, camVideo;      // the camera's media ports
  SipHandle call = 0;
  std::string invite;

  void place(bool withVideo, bool behindNat = false, bool foreign = true, int qma = 1) {
    SipP2PParams p;
    p.dstHost = "127.0.0.1";
    p.dstPort = peer.port;
    p.audioSocket = ourAudio.fd;
    p.videoSocket = withVideo ? ourVideo.fd : -1;
    p.behindNat = behindNat;
    p.foreign = foreign;
    p.qma = qma;
    ASSERT_EQ(SipCallPlaceP2P(inst, &call, "cam", "127.0.0.1", peer.port, p), 0);
    tick();
    auto out = peer.drain();
    const std::string* inv = find(out, "INVITE ");
    ASSERT_NE(inv, nullptr);
    invite = *inv;
    // The 183 of the camera opens the early dialog.
    peer.sendTo(sipPort, response(invite, 183, "This is a p2p call.", "cam2",
                                  "Contact: <sip:cam@127.0.0.1:" + std::to_string(peer.port) + ">\r\n"));
    usleep(2000);
    tick();
    EXPECT_EQ(info(call).state, 4);
  }

  // The camera's UPDATE in the early dialog: its tag "cam2" (from the 183) as From tag, ours as To.
  std::vector<std::string> announce(const std::string& text, int cseq = 1) {
    std::string callId = header(invite, "Call-ID", "i");
    const std::string from = header(invite, "From", "f");
    const std::string ourTag = from.substr(from.find(";tag=") + 5);
    std::string update = request("UPDATE", callId, cseq, "", text, "text/plain", ourTag);
    update.replace(update.find("tag=peer1"), 9, "tag=cam2");
    return exchange(update);
  }

  // Answers every probe waiting on a camera port with the reply for the given public address.
  int answerProbes(UdpPeer& cam, uint16_t ourPort, const char* publicIp, uint16_t publicPort) {
    int probes = 0;
    for (const auto& d : cam.drain(5)) {
      if (!TransIsProbe(reinterpret_cast<const uint8_t*>(d.data()), d.size())) continue;
      ++probes;
      uint8_t addr[4];
      inet_pton(AF_INET, publicIp, addr);
      uint8_t reply[12];
      TransProbeReply(addr, htons(publicPort), reply);
      cam.sendTo(ourPort, std::string(reinterpret_cast<char*>(reply), sizeof reply));
    }
    return probes;
  }

  std::string announcement(bool video) const {
    return "<*=?>\r\nuas = fin 127.0.0.1 " + std::to_string(camAudio.port) + " " +
           std::to_string(video ? camVideo.port : 0) + " ~ 0 0\r\n\r\n";
  }
};

TEST_F(P2PCallerTest, ProbesLearnsPublicAddressesAndRewritesTheSdp) {
  place(true);
  EXPECT_NE(invite.find(";p2p_dst=127.0.0.1:" + std::to_string(peer.port) + ";qma=1 SIP/2.0\r\n"),
            std::string::npos)
      << startLine(invite);
  auto r = announce(announcement(true));
  ASSERT_NE(find(r, "SIP/2.0 200"), nullptr);
  SipP2PInfo i = info(call);
  EXPECT_EQ(i.state, 5);
  EXPECT_EQ(i.probeRounds, 1u);
  EXPECT_EQ(i.peerAudioPort, camAudio.port);
  EXPECT_EQ(answerProbes(camAudio, ourAudio.port, "198.51.100.22", 40000), 1);
  EXPECT_EQ(answerProbes(camVideo, ourVideo.port, "198.51.100.22", 40002), 1);
  usleep(2000);
  tick();
  auto out = peer.drain();
  const std::string* res = find(out, "UPDATE ");
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(body(*res), "<*=?>\r\nuac = fin 198.51.100.22 40000 198.51.100.22 40002\r\n\r\n");
  EXPECT_EQ(header(*res, "Content-Type", "c"), "text/plain");
  i = info(call);
  EXPECT_EQ(i.state, 6);
  EXPECT_EQ(i.publicAudioPort, 40000);

  // The 2xx: the local description takes the public address and ports (seen in a re-offer).
  peer.sendTo(sipPort, response(invite, 200, "OK", "cam2",
                                "Contact: <sip:cam@127.0.0.1:" + std::to_string(peer.port) + ">\r\n",
                                sdpOffer(30000)));
  usleep(2000);
  tick();
  ASSERT_EQ(SipCallGetState(call), SIP_CONNECTED);
  auto ack = peer.drain();
  ASSERT_NE(find(ack, "ACK "), nullptr);
  // The ACK of the 2xx and later requests go to the dialog's target without the parameters.
  EXPECT_EQ(find(ack, "ACK ")->find("p2p_dst"), std::string::npos);
  ASSERT_EQ(SipCallReinvite(inst, call), 0);
  tick();
  auto re = peer.drain();
  const std::string* reinv = find(re, "INVITE ");
  ASSERT_NE(reinv, nullptr);
  std::string sdp = body(*reinv);
  EXPECT_NE(sdp.find("c=IN IP4 198.51.100.22\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=audio 40000 "), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=video 40002 "), std::string::npos) << sdp;
}

TEST_F(P2PCallerTest, CancelAndFailureAckCarryTheParameters) {
  place(true);
  const std::string params = ";p2p_dst=127.0.0.1:" + std::to_string(peer.port) + ";qma=1 SIP/2.0";
  ASSERT_EQ(SipCallHangup(inst, call), 0);
  tick();
  auto out = peer.drain();
  const std::string* cancel = find(out, "CANCEL ");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(startLine(*cancel).substr(7), startLine(invite).substr(7));  // same request URI
  EXPECT_NE(startLine(*cancel).find(params), std::string::npos);
  peer.sendTo(sipPort, response(*cancel, 200, "OK", "cam2"));
  peer.sendTo(sipPort, response(invite, 487, "Request Terminated", "cam2"));
  usleep(2000);
  ticks(2);  // one datagram a tick
  out = peer.drain();
  const std::string* ack = find(out, "ACK ");
  ASSERT_NE(ack, nullptr);
  EXPECT_NE(startLine(*ack).find(params), std::string::npos) << startLine(*ack);
}

TEST_F(P2PCallerTest, AudioOnlyRepliesWhileVideoExistsRunOutTheRounds) {
  place(true, false, true, 2);
  EXPECT_NE(startLine(invite).find(";qma=2"), std::string::npos);
  uint32_t announced = g_now;
  announce(announcement(true));
  int videoProbes = 0, audioProbes = 0;
  uint32_t failedAt = 0;
  std::string failure;
  for (int t = 0; t < 100 && failure.empty(); ++t) {
    audioProbes += answerProbes(camAudio, ourAudio.port, "198.51.100.22", 40000);
    videoProbes += static_cast<int>(camVideo.drain(1).size());  // video never answers
    usleep(1000);
    tick();
    for (const auto& m : peer.drain(1))
      if (m.rfind("UPDATE ", 0) == 0) {
        failure = body(m);
        failedAt = g_now;
      }
  }
  EXPECT_EQ(failure, "<*=?>\r\nuac = err\r\n\r\n");
  SipP2PInfo i = info(call);
  EXPECT_EQ(i.state, 7);
  EXPECT_EQ(i.publicAudioPort, 40000);  // audio was learnt, video never
  EXPECT_EQ(i.publicVideoAddr, "");
  EXPECT_GE(videoProbes, 4);
  EXPECT_GE(audioProbes, 1);
  // Paced by one round a second: the failure comes four to five seconds after the announcement.
  EXPECT_GE(failedAt - announced, 4000u);
  EXPECT_LE(failedAt - announced, 5100u);
  // The camera answers 486: the call ends as a rejected one.
  peer.sendTo(sipPort, response(invite, 486, "Busy Here", "cam2"));
  usleep(2000);
  tick();
  const Event* rej = last(SIP_CBKMSG_REJECT);
  ASSERT_NE(rej, nullptr);
  EXPECT_EQ(rej->code, 486);
}

TEST_F(P2PCallerTest, WithoutVideoTheAudioReplyIsEnough) {
  place(false);
  announce(announcement(false));
  EXPECT_TRUE(camVideo.drain(5).empty());
  EXPECT_EQ(answerProbes(camAudio, ourAudio.port, "198.51.100.9", 7000), 1);
  usleep(2000);
  tick();
  const std::string* res = nullptr;
  auto out = peer.drain();
  res = find(out, "UPDATE ");
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(body(*res), "<*=?>\r\nuac = fin 198.51.100.9 7000 ~ 0\r\n\r\n");
}

TEST_F(P2PCallerTest, AnnouncementThatIsNotFinIsIgnored) {
  place(true);
  announce("<*=?>\r\nuas = wait 127.0.0.1 " + std::to_string(camAudio.port) + " 0 ~ 0 0\r\n\r\n");
  ticks(3);
  EXPECT_TRUE(camAudio.drain(5).empty());
  EXPECT_EQ(info(call).state, 4);
  // A later "fin" starts the exchange.
  announce(announcement(true), 2);
  EXPECT_EQ(info(call).state, 5);
  EXPECT_EQ(answerProbes(camAudio, ourAudio.port, "198.51.100.22", 40000), 1);
}

TEST_F(P2PCallerTest, BehindNatAndForeignAlsoProbesTheDestination) {
  place(true, true, true);
  auto r = announce(announcement(true));
  // The destination (the scripted peer's own SIP port here) gets a round from both sockets.
  int toDst = 0;
  for (const auto& d : r) toDst += TransIsProbe(reinterpret_cast<const uint8_t*>(d.data()), d.size());
  EXPECT_EQ(toDst, 2);
  EXPECT_EQ(answerProbes(camAudio, ourAudio.port, "198.51.100.22", 1), 1);
}

TEST_F(P2PCallerTest, NoTranslationMeansNoProbes) {
  place(true, false, false);
  auto out = announce(announcement(true));
  EXPECT_TRUE(camAudio.drain(5).empty());
  const std::string* res = find(out, "UPDATE ");
  ASSERT_NE(res, nullptr);
  // Our own media addresses are the answer.
  EXPECT_EQ(body(*res), "<*=?>\r\nuac = fin 127.0.0.1 41000 127.0.0.1 41002\r\n\r\n");
  EXPECT_EQ(info(call).state, 6);
}

TEST_F(P2PCallerTest, ProbingSwitchProbesWithoutTranslation) {
  SipProtocolSetP2PProbing(1);
  place(true, false, false);
  announce(announcement(true));
  SipProtocolSetP2PProbing(0);
  EXPECT_EQ(info(call).state, 5);
  EXPECT_EQ(answerProbes(camAudio, ourAudio.port, "127.0.0.1", ourAudio.port), 1);
  EXPECT_EQ(answerProbes(camVideo, ourVideo.port, "127.0.0.1", ourVideo.port), 1);
}

TEST_F(P2PCallerTest, ProbeThatCannotBeSentFailsAtTheNextStep) {
  place(false);
  // No usable address: the round fails, and the probe step of the same tick gives up.
  auto out = announce("<*=?>\r\nuas = fin ~ 0 0 ~ 0 0\r\n\r\n");
  EXPECT_EQ(info(call).probeRounds, 0x7FFFFFu);
  const std::string* res = find(out, "UPDATE ");
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(body(*res), "<*=?>\r\nuac = err\r\n\r\n");
  EXPECT_EQ(info(call).state, 7);
}

TEST(P2PApiTest, PlaceChecksItsArguments) {
  SipHandle call = 0;
  SipP2PParams p;
  p.audioSocket = 3;
  p.dstHost = "1.2.3.4;x=y";
  EXPECT_EQ(SipCallPlaceP2P(1, &call, "cam", "127.0.0.1", 5060, p), -7);
  p.dstHost = std::string(69, 'a');
  EXPECT_EQ(SipCallPlaceP2P(1, &call, "cam", "127.0.0.1", 5060, p), -7);
  p.dstHost = "1.2.3.4";
  p.audioSocket = -1;
  EXPECT_EQ(SipCallPlaceP2P(1, &call, "cam", "127.0.0.1", 5060, p), -7);
  p.audioSocket = 3;
  p.qma = 3;
  EXPECT_EQ(SipCallPlaceP2P(1, &call, "cam", "127.0.0.1", 5060, p), -7);
  SipP2PInfo i;
  EXPECT_EQ(SipCallGetP2PInfo(12345, &i), -11);
}

}  // namespace

namespace {

// A new INVITE whose Via names its source, without Record-Route, to a registered instance, but
// whose Contact names another address: Contact and SDP follow the source address.
class NatInviteTest : public P2PTest {
 protected:
  // Where the Contact points: 127.0.0.5 on a port of its own.
  int contactFd = -1;
  uint16_t contactPort = 0;
  void SetUp() override {
    P2PTest::SetUp();
    contactFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.5", &a.sin_addr);
    ASSERT_EQ(::bind(contactFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    ::getsockname(contactFd, reinterpret_cast<sockaddr*>(&a), &l);
    contactPort = ntohs(a.sin_port);
  }
  void TearDown() override {
    P2PTest::TearDown();
    ::close(contactFd);
  }
  std::string contactUri() const { return "sip:cam@127.0.0.5:" + std::to_string(contactPort); }

  void registerInstance() {
    ASSERT_EQ(SipInstanceSetRegister(inst, "127.0.0.1", peer.port, 3600), 0);
    std::string reg;
    for (int i = 0; i < 5 && reg.empty(); ++i) {
      tick();
      for (auto& m : peer.drain(5))
        if (startLine(m).rfind("REGISTER ", 0) == 0) reg = m;
    }
    ASSERT_FALSE(reg.empty());
    peer.sendTo(sipPort, response(reg, 200, "OK", "reg1",
                                  "Contact: " + header(reg, "Contact", "m") + ";expires=3600\r\nExpires: 3600\r\n"));
    usleep(2000);
    ticks(2);
    ASSERT_EQ(SipInstanceIsRegistered(inst), 1);
  }

  // The peer's INVITE: Contact and SDP name 127.0.0.5 (audio with an inside-nat port).
  std::string natInvite(const std::string& callId, const std::string& via) {
    std::string sdp = sdpOffer(30000, "a=inside-nat:192.168.1.20 30100\r\n", "0 8 101", true, "127.0.0.5");
    std::string inv = request("INVITE", callId, 1, "", sdp, "application/sdp");
    size_t c = inv.find("Contact: ");
    inv.replace(c, inv.find("\r\n", c) - c, "Contact: <" + contactUri() + ">");
    size_t v = inv.find("Via: ");
    inv.replace(v, inv.find("\r\n", v) - v, "Via: " + via);
    return inv;
  }

  std::string byeTarget(SipHandle call) {
    EXPECT_EQ(SipCallAccept(inst, call), 0);
    tick();
    peer.drain();
    EXPECT_EQ(SipCallHangup(inst, call), 0);
    tick();
    std::string seen;
    for (auto& m : peer.drain())
      if (m.rfind("BYE ", 0) == 0) seen = "peer: " + startLine(m);
    pollfd p{contactFd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[4096];
      ssize_t n = ::recv(contactFd, buf, sizeof buf, 0);
      std::string m(buf, n > 0 ? static_cast<size_t>(n) : 0);
      if (m.rfind("BYE ", 0) == 0) seen += "contact: " + startLine(m);
    }
    return seen;
  }
};

TEST_F(NatInviteTest, RegisteredInstanceTakesContactAndSdpToTheSource) {
  registerInstance();
  std::string via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port) + ";branch=z9hG4bKnatrw1";
  exchange(natInvite("natrw1", via));
  ASSERT_EQ(count(SIP_CBKMSG_INCOMING), 1);
  // Audio: the source address with the inside-nat port; video: the source address, its own port.
  EXPECT_EQ(remoteByIndex[0].addr, "127.0.0.1");
  EXPECT_EQ(remoteByIndex[0].port, 30100);
  EXPECT_EQ(remoteByIndex[1].addr, "127.0.0.1");
  EXPECT_EQ(remoteByIndex[1].port, 30002);
  // Requests of the dialog go where the INVITE came from.
  EXPECT_EQ(byeTarget(onlyCall()), "peer: BYE sip:cam@127.0.0.1:" + std::to_string(peer.port) + " SIP/2.0");
}

TEST_F(NatInviteTest, NothingChangesWhenAConditionIsMissing) {
  struct Case {
    const char* name;
    bool registered;
    std::string via;
  };
  const std::string ownVia = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port) + ";branch=z9hG4bKnatrw";
  const Case cases[] = {
      {"not registered", false, ownVia + "2"},
      {"via names another address", true, "SIP/2.0/UDP 127.0.0.3:5060;rport;branch=z9hG4bKnatrw3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.registered) registerInstance();
    events.clear();
    remoteByIndex.clear();
    exchange(natInvite("natkeep" + std::to_string(n++), c.via));
    ASSERT_EQ(count(SIP_CBKMSG_INCOMING), 1);
    EXPECT_EQ(remoteByIndex[0].addr, "127.0.0.5");
    EXPECT_EQ(remoteByIndex[0].port, 30000);
    EXPECT_EQ(byeTarget(onlyCall()), "contact: BYE " + contactUri() + " SIP/2.0");
  }
}

// A camera behind NAT called at its router's address answers with its private Contact and no
// Record-Route: the ACK and the later requests of the call go where the answer came from. With a
// Record-Route (a SIP server on the path) or a public Contact nothing changes. The test runs in a
// network namespace holding only loopback, so that a request that wrongly follows the private
// Contact cannot leave the machine.
TEST_F(P2PTest, AnswerWithAPrivateContactIsReachedWhereItCameFrom) {
  if (!slowdns::inside()) {
    slowdns::runInside("P2PTest.AnswerWithAPrivateContactIsReachedWhereItCameFrom");
    return;
  }
  struct Case {
    const char* name;
    std::string contact;
    std::string extra;
    bool rewritten;
  };
  const std::string peerUri = "sip:cam@127.0.0.1:" + std::to_string(peer.port);
  const Case cases[] = {
      {"private contact", "<sip:cam@10.99.1.10:5060>", "", true},
      {"private contact through a server", "<sip:cam@192.168.7.10:5060>",
       "Record-Route: <" + peerUri + ";lr>\r\n", false},
      {"public contact", "<sip:cam@127.0.0.1:" + std::to_string(peer.port) + ">", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SipHandle call = 0;
    ASSERT_EQ(SipCallPlaceSIPUrl(inst, &call, "cam", "127.0.0.1", peer.port), 0);
    tick();
    const auto out = peer.drain();
    const std::string* inv = find(out, "INVITE ");
    ASSERT_NE(inv, nullptr);
    peer.sendTo(sipPort, response(*inv, 200, "OK", "cam9", "Contact: " + c.contact + "\r\n" + c.extra,
                                  sdpOffer(31000, "", "8 101")));
    usleep(2000);
    tick();
    const auto acks = peer.drain();
    const std::string* ack = find(acks, "ACK ");
    if (c.rewritten) {
      ASSERT_NE(ack, nullptr) << "the ACK came back to the address the answer came from";
      EXPECT_EQ(startLine(*ack), "ACK " + peerUri + " SIP/2.0");
    } else if (!c.extra.empty()) {
      ASSERT_NE(ack, nullptr) << "the ACK follows the route";
      EXPECT_NE(startLine(*ack).find("192.168.7.10"), std::string::npos) << startLine(*ack);
    } else {
      ASSERT_NE(ack, nullptr);
      EXPECT_EQ(startLine(*ack), "ACK " + peerUri + " SIP/2.0");
    }
    EXPECT_EQ(SipCallHangup(inst, call), 0);
    tick();
    peer.drain();
  }
}

}  // namespace
