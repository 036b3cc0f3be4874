// Test fixture: one stack instance on 127.0.0.1 driven tick by tick in virtual time, a scripted
// SIP peer on a loopback UDP socket, and an application/media callback that records events.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "abnf/sip_codec.h"
#include "sip/stack_api.h"
#include "misc/clock/sipclock.h"
#include "sip/media_callbacks.h"
#include "main/sipworker.h"
#include "platform/log.h"

namespace siptest {

// Virtual milliseconds. The value moves only when SetUp, TearDown, a tick or a test changes it, so
// a 64 s time-out takes no real waiting.
inline std::atomic<uint32_t> g_now{1000000};
inline uint32_t virtualNow() { return g_now.load(); }

// One callback as onEvent recorded it. The type decides which fields carry data: a REJECT fills
// text and code, a DISCONNECTED only text, an INCOMING only code. Unhandled types keep "" and 0.
struct Event {
  int type;
  SipHandle call;
  std::string text;  // body, reason or method
  int code = 0;
};

// A UDP socket on 127.0.0.1 with an ephemeral port.
struct UdpPeer {
  int fd = -1;
  uint16_t port = 0;
  // The port stays zero in the bind address, so the kernel picks a free one, and getsockname then
  // reads back which one it was.
  UdpPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd); }
  // Sends from the bound socket, so the stack sees `port` as the source. Tests that compare the
  // sender or an rport rely on that.
  void sendTo(uint16_t to, const std::string& data) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Everything that is waiting now (no waiting beyond `ms`).
  std::vector<std::string> drain(int ms = 20) const {
    std::vector<std::string> out;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Only the first datagram is waited for. Once one has arrived the time-out is 0, so the loop
      // takes what is already queued and stops.
      if (::poll(&p, 1, out.empty() ? ms : 0) <= 0) break;
      // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// The temporary socket closes on return, which frees the number for the stack to bind.
inline uint16_t freePort() {
  UdpPeer p;
  return p.port;
}

// Without a CRLF, find gives npos and the whole message is returned.
inline std::string startLine(const std::string& msg) { return msg.substr(0, msg.find("\r\n")); }

// Value of a header (first occurrence, full or compact name) in a message text.
inline std::string header(const std::string& msg, const std::string& name, const std::string& compact = "") {
  // The search begins at the first CRLF, so the start line is never taken for a header, even
  // though its URI contains colons.
  size_t pos = 0;
  while ((pos = msg.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    size_t colon = msg.find(':', pos);
    size_t eol = msg.find("\r\n", pos);
    // Ends the search at the blank line before the body: there the next CRLF sits at pos itself,
    // ahead of any colon. A header line without a colon or a closing CRLF ends it too.
    if (colon == std::string::npos || eol == std::string::npos || colon > eol) break;
    std::string n = msg.substr(pos, colon - pos);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    if (strcasecmp(n.c_str(), name.c_str()) == 0 || (!compact.empty() && strcasecmp(n.c_str(), compact.c_str()) == 0)) {
      std::string v = msg.substr(colon + 1, eol - colon - 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
  }
  // A header that is present but empty gives the same result as a missing one.
  return "";
}

// Takes everything after the first blank line and does not look at Content-Length. A message
// without a blank line and one with an empty body both give "".
inline std::string body(const std::string& msg) {
  size_t p = msg.find("\r\n\r\n");
  return p == std::string::npos ? "" : msg.substr(p + 4);
}

class StackTest : public ::testing::Test {
 protected:
  // The stack is handed static functions and a null context, so they reach the running fixture
  // through this pointer. It must be set before the stack can call back and stay set until it has
  // finished.
  static inline StackTest* self = nullptr;
  SipHandle inst = 0;
  uint16_t sipPort = 0;
  UdpPeer peer;
  std::vector<Event> events;
  // What onEvent returns for INCOMING. SIP_INCOMING_LATER leaves the call ringing until the test
  // accepts it; -12 makes the stack answer 486.
  int incomingVerdict = 0;
  int messageCode = 200;
  bool mediaAvailable = true;
  // Starts at 1 in each test, so the first stream created, the audio of the first call, can be
  // looked up as mediaStatus[1].
  uint32_t nextStream = 1;
  std::map<int, int> mediaStatus;  // stream -> last direction
  int destroyed = 0;
  std::vector<std::string> rawSeen;

  static int callback(SipHandle, SipHandle call, void*, int type, void* payload) {
    return self->onEvent(call, type, payload);
  }
  static void rawHandler(void*, const uint8_t* d, size_t n, uint32_t, uint16_t) {
    self->rawSeen.emplace_back(reinterpret_cast<const char*>(d), n);
  }

  // Plays the application: it reads the payload, writes back what the stack asks for, and records
  // the event. Subclasses override it to act first and then call this version.
  virtual int onEvent(SipHandle call, int type, void* payload) {
    Event e{type, call, "", 0};
    int rc = 0;
    switch (type) {
      case SIP_CBKMSG_INCOMING:
        e.code = static_cast<SipIncomingInfo*>(payload)->authenticated ? 1 : 0;
        rc = incomingVerdict;
        break;
      case SIP_CBKMSG_SIP_MESSAGE: {
        auto* t = static_cast<SipTextInfo*>(payload);
        e.text = t->body;
        // The payload works both ways: the stack reads this code after the callback and derives
        // its response from it.
        t->responseCode = messageCode;
        break;
      }
      case SIP_CBKMSG_REJECT: {
        auto* r = static_cast<SipRejectInfo*>(payload);
        e.text = r->reason;
        e.code = r->code;
        break;
      }
      case SIP_CBKMSG_DISCONNECTED:
        e.text = static_cast<SipRelatedCallInfo*>(payload)->reason;
        break;
      case SIP_CBKMSG_IM_RSP:
      case SIP_CBKMSG_OPTIONS_RSP: {
        auto* r = static_cast<SipReqRspInfo*>(payload);
        e.text = r->method;
        e.code = r->code;
        break;
      }
      case SIP_CBKMSG_SUBSCRIPTION: {
        auto* s = static_cast<SipSubsEventInfo*>(payload);
        e.code = s->event;
        e.text = s->reason;
        break;
      }
      case SIP_CBKMSG_MEDIA_CREATE: {
        auto* m = static_cast<SipMediaCbk*>(payload);
        // Returns before the push_back below, so a refused stream leaves no event and uses up no
        // stream number.
        if (!mediaAvailable) return -11;
        m->stream = nextStream++;
        break;
      }
      case SIP_CBKMSG_MEDIA_QUERY_CAP: {
        auto* m = static_cast<SipMediaCbk*>(payload);
        if (m->mediaType == 0) {
          // The order matters: offers list the payload types as given here, which is why tests
          // expect "0 8 101", with 101 added for telephone events.
          m->caps = {{0, "PCMU", 8000, 0, ""}, {8, "PCMA", 8000, 0, ""}};
          m->telephoneEvents = true;
        } else {
          m->caps = {{34, "H263", 90000, 0, ""}};
        }
        break;
      }
      case SIP_CBKMSG_MEDIA_TRANSPORT_QUERY: {
        auto* m = static_cast<SipMediaCbk*>(payload);
        m->address = "127.0.0.1";
        // Index 0 gives 41000 and index 1 gives 41002, the ports tests look for in the m= lines.
        // The step of two leaves the odd port free, as is usual for RTCP.
        m->rtpPort = static_cast<uint16_t>(41000 + 2 * m->mediaIndex);
        break;
      }
      case SIP_CBKMSG_MEDIA_STATUS: {
        auto* m = static_cast<SipMediaCbk*>(payload);
        mediaStatus[static_cast<int>(m->stream)] = m->direction;
        break;
      }
      case SIP_CBKMSG_MEDIA_DESTROY:
        ++destroyed;
        break;
      default:
        break;
    }
    // Recorded after the switch, so text and code are already filled in.
    events.push_back(e);
    return rc;
  }

  // The order counts: self and the clock come before SipProtocolInit, so early callbacks have a
  // target and timers start from virtual time. Address, port and user name are set before the
  // instance starts.
  void SetUp() override {
    self = this;
    g_now = 1000000;
    SipSetClock(&virtualNow);
    orv::logSetThreshold(std::getenv("ORV_SIP_TRACE") ? ORVLOG_DEBUG : ORVLOG_ERR);
    ASSERT_EQ(SipProtocolInit(), 0);
    SipProtocolSetUserAgent("Orvane");
    SipProtocolSetRawHandler(&rawHandler);
    ASSERT_EQ(SipProtocolStartManual(), 0);
    ASSERT_EQ(SipInstConstruct(&inst, nullptr, &callback), 0);
    sipPort = freePort();
    SipInstanceSetLocalIP(inst, "127.0.0.1", 2);
    SipInstanceSetLocalPort(inst, sipPort);
    SipInstanceSetUserName(inst, "1000");
    ASSERT_EQ(SipInstanceStart(inst), 0);
    tick();
  }

  // Keeps ticking until the stack reports nothing left to do, at most 2000 ticks or 200 virtual
  // seconds. self is cleared last because callbacks can still arrive while calls are being shut
  // down.
  void TearDown() override {
    SipProtocolTerminate();
    for (int i = 0; i < 2000 && SipProcessTick(); ++i) g_now += 100;
    SipProcessFinish();
    SipSetClock(nullptr);
    self = nullptr;
  }

  // Advances virtual time by ms (in one step) and runs one tick.
  void tick(uint32_t ms = 100) {
    g_now += ms;
    SipProcessTick();
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tick();
  }
  // Ticks (at most `tickCount` times) until the peer receives a request with this method;
  // returns it, or "" when none came.
  std::string nextRequest(const std::string& method, int tickCount = 3) {
    // The trailing space makes the whole method match, not just the beginning of a longer one.
    const std::string prefix = method + " ";
    for (int i = 0; i < tickCount; ++i) {
      tick();
      // Messages drained on the way to the match, and those behind it in the same batch, are
      // discarded.
      for (auto& m : peer.drain(5))
        if (startLine(m).rfind(prefix, 0) == 0) return m;
    }
    return "";
  }
  // Sends a datagram to the stack, lets it handle it and returns what came back.
  std::vector<std::string> exchange(const std::string& data) {
    peer.sendTo(sipPort, data);
    // Real time, because loopback delivery does not follow the virtual clock.
    usleep(2000);
    tick();
    // Also returns anything else the stack sent in that tick, such as a repeat that fell due.
    return peer.drain();
  }
  int count(int type) const {
    int n = 0;
    for (const auto& e : events) n += e.type == type;
    return n;
  }
  // Points into `events`, so use it before the next callback can append and move the elements.
  // Null when no such event was recorded.
  const Event* last(int type) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->type == type) return &*it;
    return nullptr;
  }

  // A request from the peer. `extra` holds further header lines ("Name: value\r\n").
  std::string request(const std::string& method, const std::string& callId, int cseq,
                      const std::string& extra = "", const std::string& bodyText = "",
                      const std::string& contentType = "text/plain", const std::string& toTag = "",
                      const std::string& cseqMethod = "") {
    std::string s = method + " sip:1000@127.0.0.1:" + std::to_string(sipPort) + " SIP/2.0\r\n";
    // The branch comes from Call-ID, CSeq and method. Equal arguments therefore give a repeat of
    // the same transaction, while a new number or method starts another.
    s += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port) + ";branch=z9hG4bK" +
         std::to_string(std::hash<std::string>{}(callId)) + std::to_string(cseq) + method + "\r\n";
    s += "From: <sip:cam@127.0.0.1>;tag=peer1\r\n";
    // An empty toTag leaves the tag out, as in a request outside a dialog.
    s += "To: <sip:1000@127.0.0.1>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n";
    s += "Call-ID: " + callId + "\r\n";
    s += "CSeq: " + std::to_string(cseq) + " " + (cseqMethod.empty() ? method : cseqMethod) + "\r\n";
    s += "Contact: <sip:cam@127.0.0.1:" + std::to_string(peer.port) + ">\r\n";
    s += "Max-Forwards: 70\r\n" + extra;
    if (!bodyText.empty()) s += "Content-Type: " + contentType + "\r\n";
    s += "Content-Length: " + std::to_string(bodyText.size()) + "\r\n\r\n" + bodyText;
    return s;
  }

  // A response of the peer to a request text we received from the stack.
  static std::string response(const std::string& req, int code, const std::string& phrase,
                              const std::string& toTag = "peer2", const std::string& extra = "",
                              const std::string& sdp = "") {
    std::string s = "SIP/2.0 " + std::to_string(code) + " " + phrase + "\r\n";
    // Via, From, Call-ID and CSeq are echoed unchanged, because the stack matches the response to
    // its request by them.
    std::string via = header(req, "Via", "v");
    s += "Via: " + via + "\r\n";
    s += "From: " + header(req, "From", "f") + "\r\n";
    std::string to = header(req, "To", "t");
    // A request inside a dialog already carries the tag, so it is added only when missing. Callers
    // pass "" to leave To as it is.
    if (to.find(";tag=") == std::string::npos && !toTag.empty()) to += ";tag=" + toTag;
    s += "To: " + to + "\r\n";
    s += "Call-ID: " + header(req, "Call-ID", "i") + "\r\n";
    s += "CSeq: " + header(req, "CSeq") + "\r\n";
    s += extra;
    if (!sdp.empty()) s += "Content-Type: application/sdp\r\n";
    s += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    return s;
  }

  std::string sdpOffer(uint16_t audioPort = 30000, const std::string& extraAudio = "",
                       const std::string& audioPts = "0 8 101", bool video = true,
                       const std::string& conn = "127.0.0.1") const {
    std::string s = "v=0\r\no=cam 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " + conn + "\r\nt=0 0\r\n";
    s += "m=audio " + std::to_string(audioPort) + " RTP/AVP " + audioPts + "\r\n";
    // All three mappings are written whatever audioPts says; the m= line alone decides what is
    // offered, so "8" offers just PCMA.
    s += "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
    // extraAudio has to come before the m=video line, otherwise its attributes would belong to the
    // video section.
    s += "a=fmtp:101 0-15\r\n" + extraAudio;
    if (video) s += "m=video " + std::to_string(audioPort + 2) + " RTP/AVP 34\r\na=rtpmap:34 H263/90000\r\n";
    return s;
  }
};

}  // namespace siptest
