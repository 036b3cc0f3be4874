// Two more stack instances (B and C) beside the fixture's own (A), all on 127.0.0.1 in the same
// stack and virtual time, so that calls run between real stack instances.
#pragma once

#include <map>

#include "sip/sdp_records.h"
#include "sip_fixture.h"

namespace siptest {

// Events of all three instances pass through onEvent, which records them in `seen` under the
// instance's letter and plays the application's part by returning verdicts and relaying transfer
// progress. Tests place calls with connect, move traffic with run, and then query `seen`.
class PairTest : public StackTest {
 protected:
  struct Seen {
    char who;
    int type;
    SipHandle call;
    std::string text;
    int code = 0;
    SipHandle related = 0;
  };
  // Instance whose callback is running. pairCallback sets it for B and C and puts 'A' back
  // afterwards, so an event that arrives by another route is recorded as A's.
  static inline char who = 'A';
  std::vector<Seen> seen;
  SipHandle b = 0, c = 0;
  uint16_t bPort = 0, cPort = 0;
  std::map<char, int> incoming{{'A', 0}, {'B', 0}, {'C', 0}};  // verdict per instance
  std::map<char, int> transferVerdict{{'A', 0}, {'B', 0}, {'C', 0}};
  SipTransferInfo lastTransfer;
  bool reportTransferProgress = true;  // B reports its new call's progress as the media layer would

  static int pairCallback(SipHandle, SipHandle call, void* ud, int type, void* payload) {
    // The user data is the letter itself, not an address: makeInstance passes 'B' as the pointer
    // value 66.
    who = static_cast<char>(reinterpret_cast<uintptr_t>(ud));
    int rc = static_cast<PairTest*>(self)->onEvent(call, type, payload);
    who = 'A';
    return rc;
  }

  SipHandle makeInstance(char name, uint16_t* port, const char* user) {
    SipHandle h = 0;
    EXPECT_EQ(SipInstConstruct(&h, reinterpret_cast<void*>(static_cast<uintptr_t>(name)), &pairCallback), 0);
    *port = freePort();
    SipInstanceSetLocalIP(h, "127.0.0.1", 2);
    SipInstanceSetLocalPort(h, *port);
    SipInstanceSetUserName(h, user);
    EXPECT_EQ(SipInstanceStart(h), 0);
    tick();
    return h;
  }

  void SetUp() override {
    StackTest::SetUp();
    b = makeInstance('B', &bPort, "2000");
    c = makeInstance('C', &cPort, "3000");
  }

  SipHandle instOf(char w) const { return w == 'A' ? inst : w == 'B' ? b : c; }

  int onEvent(SipHandle call, int type, void* payload) override {
    Seen s{who, type, call, "", 0, 0};
    int rc = 0;
    switch (type) {
      case SIP_CBKMSG_INCOMING:
      case SIP_CBKMSG_INCOMING_REPLACES:
        rc = incoming[who];
        break;
      case SIP_CBKMSG_TRANSFER:
        // Copied whole, so a test can read it after the callback has returned.
        lastTransfer = *static_cast<SipTransferInfo*>(payload);
        s.text = lastTransfer.referTo;
        rc = transferVerdict[who];
        break;
      case SIP_CBKMSG_TRANSFERRED_SUCCESS:
      case SIP_CBKMSG_TRANSFERRED_FAIL: {
        auto* r = static_cast<SipTransferResult*>(payload);
        s.code = r->code;
        s.text = r->statusLine;
        break;
      }
      case SIP_CBKMSG_RINGING:
      case SIP_CBKMSG_CONNECTED:
      case SIP_CBKMSG_DISCONNECTED: {
        auto* r = static_cast<SipRelatedCallInfo*>(payload);
        // Without a payload the event is still recorded, with related 0 and no text.
        if (!r) break;
        s.related = r->relatedCall;
        s.text = r->reason;
        // relatedCall is the call that was referred elsewhere; the new call's ringing or answer is
        // reported on it, through the same instance. A disconnect is only recorded.
        if (reportTransferProgress && who != 'A' && r->relatedCall && type != SIP_CBKMSG_DISCONNECTED) {
          if (type == SIP_CBKMSG_RINGING) SipCallPlaceXferedRinging(instOf(who), r->relatedCall);
          else SipCallPlaceXferedOk(instOf(who), r->relatedCall);
        }
        break;
      }
      case SIP_CBKMSG_REJECT: {
        auto* r = static_cast<SipRejectInfo*>(payload);
        s.code = r->code;
        s.text = r->reason;
        s.related = r->relatedCall;
        // The new call's own code is passed on, so a rejection with 486 is reported as 486. This
        // branch applies to A as well.
        if (reportTransferProgress && r->relatedCall)
          SipCallPlaceXferedFail(instOf(who), r->relatedCall, r->code, nullptr);
        break;
      }
      case SIP_CBKMSG_SIP_INFO: {
        auto* t = static_cast<SipTextInfo*>(payload);
        s.text = t->body;
        break;
      }
      case SIP_CBKMSG_IM_RSP:
      case SIP_CBKMSG_OPTIONS_RSP:
      case SIP_CBKMSG_INFO_RSP:
      case SIP_CBKMSG_UPDATE_RSP:
      case SIP_CBKMSG_OTHER_RSP: {
        auto* r = static_cast<SipReqRspInfo*>(payload);
        s.text = r->method;
        s.code = r->code;
        break;
      }
      default:
        break;
    }
    // Recorded after the switch, so that the entry holds what was taken from the payload.
    seen.push_back(s);
    // Types numbered from SIP_CBKMSG_MEDIA_CREATE up are answered by the base class. The rest
    // return rc, which stays 0 except for incoming calls and transfers, where it is the verdict
    // set for that instance.
    if (type >= SIP_CBKMSG_MEDIA_CREATE || type == SIP_CBKMSG_INCOMING || type == SIP_CBKMSG_TRANSFER ||
        type == SIP_CBKMSG_INCOMING_REPLACES)
      return type >= SIP_CBKMSG_MEDIA_CREATE ? StackTest::onEvent(call, type, payload) : rc;
    return rc;
  }

  // Lets datagrams cross between the instances: n ticks with a short real pause each.
  void run(int n = 6) {
    for (int i = 0; i < n; ++i) {
      // Virtual time does not move real datagrams through the loopback sockets, so each tick is
      // preceded by a real wait; the default 6 rounds take at least 9 ms.
      usleep(1500);
      tick();
    }
  }
  int seenCount(char w, int type) const {
    int n = 0;
    for (const auto& s : seen) n += s.who == w && s.type == type;
    return n;
  }
  // Newest match, or null. The pointer goes into `seen`, so it is valid only until the next event
  // is recorded.
  const Seen* lastSeen(char w, int type) const {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->who == w && it->type == type) return &*it;
    return nullptr;
  }
  // A calls B (or `to`) and the callee accepts: returns {caller call, callee call}.
  std::pair<SipHandle, SipHandle> connect(char from, char to) {
    SipHandle out = 0;
    uint16_t port = to == 'A' ? sipPort : to == 'B' ? bPort : cPort;
    const char* user = to == 'A' ? "1000" : to == 'B' ? "2000" : "3000";
    EXPECT_EQ(SipCallPlaceSIPUrl(instOf(from), &out, user, "127.0.0.1", port), 0);
    run(4);
    const Seen* in = lastSeen(to, SIP_CBKMSG_INCOMING);
    EXPECT_NE(in, nullptr);
    // EXPECT does not stop the function, so a call that never arrived is handled here; the caller
    // gets 0 as the callee handle.
    if (!in) return {out, 0};
    // Taken out of the entry before accepting: further events can make `seen` reallocate and leave
    // `in` dangling.
    SipHandle callee = in->call;
    SipCallAccept(instOf(to), callee);
    run(6);
    EXPECT_EQ(SipCallGetState(out), 3);
    EXPECT_EQ(SipCallGetState(callee), 3);
    return {out, callee};
  }
};

}  // namespace siptest
