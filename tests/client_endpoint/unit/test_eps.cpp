// The "eps" body form and the handling of subscription reports.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/camera/eps/eps_info.h"
#include "client/camera/eps/subs_eps.h"

using namespace orv::camera;

TEST(EpsEncode, MarkedCodecFieldsWithNextSequence) {
  EpsInfo info;
  info.resolution = 4;
  info.bitrate = 512;
  info.videoCodec = 9;  // not marked: not written
  // The mark bits choose what is written: 0x18 is 0x8 for the resolution plus 0x10 for the
  // bitrate.
  info.mark[kEpsCodec] = 0x18;
  // The current sequence number is read before the encode because the body must carry the one
  // after it. The cast keeps the sum in 16 bits, so 65535 is followed by 0.
  const uint16_t next = static_cast<uint16_t>(EpsSequence(kEpsCodec) + 1);
  std::string out;
  size_t n = EPS_EncodeInfo(info, out);
  EXPECT_EQ(out, "codec: " + std::to_string(next) + ";.v_res=4;.v_kbps=512\r\n");
  EXPECT_EQ(n, out.size());

  EpsInfo none;
  std::string empty;
  // With no mark set, not even the element name and sequence number are written.
  EXPECT_EQ(EPS_EncodeInfo(none, empty), 0u);
  EXPECT_TRUE(empty.empty());
}

// The marks are set here in the reverse order, so the order of the lines must come from the
// encoder and not from the caller.
TEST(EpsEncode, KindsInOrderCodecCcSys) {
  EpsInfo info;
  info.mark[kEpsSys] = kEpsSysDi | kEpsSysAttention;
  info.di = 1;
  // A zero is still written as co_s=0, since the mark decides and not the value.
  info.attention = 0;
  info.mark[kEpsCc] = kEpsCcAUser;
  info.aUser = "1001@127.0.0.1";
  info.mark[kEpsCodec] = 0x4;
  info.isCbr = true;
  std::string out;
  EPS_EncodeInfo(info, out);
  size_t codec = out.find("codec: "), cc = out.find("cc: "), sys = out.find("sys: ");
  ASSERT_NE(codec, std::string::npos);
  EXPECT_LT(codec, cc);
  EXPECT_LT(cc, sys);
  EXPECT_NE(out.find(";.CBR=1\r\n"), std::string::npos);
  EXPECT_NE(out.find(";.a_user=1001@127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(out.find(";.DI=1;.co_s=0\r\n"), std::string::npos);
}

TEST(EpsDecode, RoundTripOfEveryEncodedField) {
  // Give each codec and cc field added here a value other than zero. Decoding marks those fields
  // only when they change, so a zero would leave its bit unset in dst and fail the comparison with
  // the full masks.
  EpsInfo src;
  src.videoCodec = 1;
  src.audioCodec = 8;
  src.isCbr = true;
  src.resolution = 10;
  src.bitrate = 1024;
  src.frameRate = 25;
  src.pRatio = 3;
  src.qValue = 7;
  // The negative value shows that the sign survives both ways.
  src.sipReg = -1;
  src.cntRx = 2;
  src.cntTx = 1;
  src.aUser = "dvr@10.0.0.1";
  src.di = 1;
  src.rebootUser = "admin";
  src.attention = 2;
  src.mark[kEpsCodec] = kEpsMarkAllCodec;
  src.mark[kEpsCc] = kEpsMarkAllCc;
  src.mark[kEpsSys] = kEpsMarkAllSys;
  std::string body;
  EPS_EncodeInfo(src, body);

  EpsInfo dst;
  ASSERT_TRUE(EPS_DecodeInfo(body, dst));
  EXPECT_EQ(dst.videoCodec, 1u);
  EXPECT_EQ(dst.audioCodec, 8u);
  EXPECT_TRUE(dst.isCbr);
  EXPECT_EQ(dst.resolution, 10u);
  EXPECT_EQ(dst.bitrate, 1024u);
  EXPECT_EQ(dst.frameRate, 25u);
  EXPECT_EQ(dst.pRatio, 3u);
  EXPECT_EQ(dst.qValue, 7u);
  EXPECT_EQ(dst.sipReg, -1);
  EXPECT_EQ(dst.cntRx, 2u);
  EXPECT_EQ(dst.cntTx, 1u);
  EXPECT_EQ(dst.aUser, "dvr@10.0.0.1");
  EXPECT_EQ(dst.di, 1u);
  EXPECT_EQ(dst.rebootUser, "admin");
  EXPECT_EQ(dst.attention, 2);
  // Every value changed from its zero start except none: all marks set.
  EXPECT_EQ(dst.mark[kEpsCodec], kEpsMarkAllCodec);
  EXPECT_EQ(dst.mark[kEpsCc], kEpsMarkAllCc);
  EXPECT_EQ(dst.mark[kEpsSys], kEpsMarkAllSys);
}

TEST(EpsDecode, MarksFollowChangesExceptForSys) {
  EpsInfo info;
  ASSERT_TRUE(EPS_DecodeInfo("codec: 1;.v_kbps=512\r\n", info));
  EXPECT_EQ(info.mark[kEpsCodec], 0x10u);
  // The bitrate stays at 512 while its mark is cleared, so a bit seen after the next decode could
  // only come from that decode.
  info.mark[kEpsCodec] = 0;
  ASSERT_TRUE(EPS_DecodeInfo("codec: 2;.v_kbps=512\r\n", info));
  EXPECT_EQ(info.mark[kEpsCodec], 0u) << "an unchanged value sets no mark";

  // Marking sys fields by presence lets a camera repeat an attention report with the same values
  // and still have it noticed.
  ASSERT_TRUE(EPS_DecodeInfo("sys: 1;.DI=0;.co_s=0\r\n", info));
  EXPECT_EQ(info.mark[kEpsSys], kEpsSysDi | kEpsSysAttention) << "sys fields mark when present";
}

// Unknown elements and fields are skipped without failing the parse. The mark column shows whether
// the value differs from that of a fresh EpsInfo: CBR=2 reads as false, which is no change, so its
// mark stays 0.
TEST(EpsDecode, FieldRules) {
  struct Case {
    const char* body;
    bool cbr;
    uint32_t res;
    uint32_t mark;
  };
  const Case cases[] = {
      {"codec: 1;.CBR=1\r\n", true, 0, 0x4},
      {"codec: 1;.CBR=2\r\n", false, 0, 0},            // only 1 is true
      {"Codec: 1;.v_res=4\r\n", false, 0, 0},          // element names are case-sensitive
      {"codec: 1;.V_RES=4;.unknown=3\r\n", false, 0, 0},  // so are field names; unknown skipped
      {"codec: 1 ; .v_res = 7x \r\n", false, 7, 0x8},  // spaces and trailing garbage tolerated
      {"codec: 1;.v_res=4", false, 4, 0x8},            // last line without CR LF
      {"codec: 1;.v_res=\r\n", false, 0, 0},           // empty number reads 0
  };
  for (const Case& c : cases) {
    // Each row needs a fresh object, since marks depend on the values held before the decode.
    EpsInfo info;
    ASSERT_TRUE(EPS_DecodeInfo(c.body, info)) << c.body;
    EXPECT_EQ(info.isCbr, c.cbr) << c.body;
    EXPECT_EQ(info.resolution, c.res) << c.body;
    EXPECT_EQ(info.mark[kEpsCodec], c.mark) << c.body;
  }
}

// Decoding is all or nothing. The first line is valid and would set 512, but the second has no
// colon, so the bitrate keeps its 256.
TEST(EpsDecode, BodyThatDoesNotParseChangesNothing) {
  EpsInfo info;
  info.bitrate = 256;
  EXPECT_FALSE(EPS_DecodeInfo("codec: 1;.v_kbps=512\r\n garbage without colon\r\n", info));
  EXPECT_EQ(info.bitrate, 256u);
  EXPECT_EQ(info.mark[kEpsCodec], 0u);
}

TEST(EpsDecode, IdentityTextsAreCut) {
  EpsInfo info;
  EpsIdentity id;
  ASSERT_TRUE(EPS_DecodeInfo("ep: 1;.no=7250ABCDEFGHIJKLMNOP;.hw_v=V2_LONGER;.fw_v=1.0.0\r\n", info, &id));
  // The model is cut to 15 characters and the hardware version to 7; a shorter text stays whole.
  EXPECT_EQ(id.model, "7250ABCDEFGHIJK");
  EXPECT_EQ(id.hwVersion, "V2_LONG");
  EXPECT_EQ(id.fwVersion, "1.0.0");
  // Identity fields go only into the EpsIdentity object and set no mark of the three kinds.
  EXPECT_EQ(info.mark[0] | info.mark[1] | info.mark[2], 0u);
}

TEST(SubsEpsBody, FirstBodyCarriesAllCodecAndCcFieldsLaterOnlyMarked) {
  SUBS_EPS s(0, SIP_SUBS::kNotifier);
  char ct[32];
  char body[1024];
  // The refused call does not use up the first full body: the next call, with enough room, still
  // gets all the fields.
  EXPECT_EQ(s.buildBody(ct, sizeof ct, body, 37), 0u) << "a buffer under 38 bytes gets no body";

  size_t n = s.buildBody(ct, sizeof ct, body, sizeof body);
  ASSERT_GT(n, 0u);
  EXPECT_STREQ(ct, "application/eps");
  std::string first(body, n);
  for (const char* f : {".v_t=", ".a_t=", ".CBR=", ".v_res=", ".v_kbps=", ".v_fps=", ".v_pfr=", ".v_q=", ".sip_reg=",
                        ".cnt_rx=", ".cnt_tx=", ".a_user="})
    EXPECT_NE(first.find(f), std::string::npos) << f;
  EXPECT_EQ(first.find("sys:"), std::string::npos);

  // A built body uses up its marks, so a field is not sent again until it is marked again.
  EXPECT_EQ(s.buildBody(ct, sizeof ct, body, sizeof body), 0u) << "nothing marked afterwards";
  s.mutableInfo().bitrate = 128;
  // Assigning the value alone would send nothing; the mark must be set with it.
  s.mutableInfo().mark[kEpsCodec] = 0x10;
  n = s.buildBody(ct, sizeof ct, body, sizeof body);
  std::string later(body, n);
  EXPECT_NE(later.find(";.v_kbps=128\r\n"), std::string::npos);
  EXPECT_EQ(later.find(".v_t="), std::string::npos);
  // Two of the four calls returned 0, yet the count is 3, so it equals neither the number of calls
  // nor the number of bodies with content.
  EXPECT_EQ(s.bodiesBuilt(), 3u);
}

namespace {
// Events are kept in the order of their calls, repeats included, so a test can compare the whole
// sequence and notice one too many.
struct RecordingSink : SubsEventSink {
  std::vector<std::pair<uint32_t, int>> events;
  std::vector<std::string> owners;
  void cameraSubscriptionEvent(uint32_t id, int code) override { events.emplace_back(id, code); }
  void talkOwnerEvent(uint32_t, const std::string& owner) override { owners.push_back(owner); }
};

// The map ID travels in userData, and SubsReport finds the subscription object by it.
SipSubsEventInfo notify(uint32_t mapId, const std::string& body, const std::string& type = "application/eps") {
  SipSubsEventInfo i;
  i.event = SIP_SUBS_EV_NOTIFIED;
  i.package = "eps";
  i.userData = SubsUserData(mapId);
  i.body = body;
  i.contentType = type;
  return i;
}
}  // namespace

// With DI=1, co_s=0 reports attention and co_s=2 reports its end. The second body equals the first
// and is reported again. The fourth has no DI, and the DI=1 from earlier bodies does not stand in
// for it, so it is accepted without an event.
TEST(SubsReport, AttentionEventsRepeatAndNeedBothFields) {
  SUBS_EPS s(0);
  RecordingSink sink;
  const uint32_t id = s.mapId();
  ASSERT_EQ(MapToObj(id), &s);
  EXPECT_EQ(SubsReport(notify(id, "sys: 1;.DI=1;.co_s=0\r\n"), &sink), 0);
  EXPECT_EQ(SubsReport(notify(id, "sys: 2;.DI=1;.co_s=0\r\n"), &sink), 0);
  EXPECT_EQ(SubsReport(notify(id, "sys: 3;.DI=1;.co_s=2\r\n"), &sink), 0);
  EXPECT_EQ(SubsReport(notify(id, "sys: 4;.co_s=0\r\n"), &sink), 0);
  const std::vector<std::pair<uint32_t, int>> want = {{id, kSubsAttention}, {id, kSubsAttention}, {id, kSubsAttentionOver}};
  EXPECT_EQ(sink.events, want);
}

// A new sequence number is not a change; only the owner text counts. The second body is therefore
// silent, while the empty owner in the third differs from the last one and is reported as an empty
// text.
TEST(SubsReport, TalkOwnerOnlyOnChange) {
  SUBS_EPS s(0);
  RecordingSink sink;
  SubsReport(notify(s.mapId(), "cc: 1;.a_user=1001@127.0.0.5\r\n"), &sink);
  SubsReport(notify(s.mapId(), "cc: 2;.a_user=1001@127.0.0.5\r\n"), &sink);
  SubsReport(notify(s.mapId(), "cc: 3;.a_user=\r\n"), &sink);
  EXPECT_EQ(sink.owners, (std::vector<std::string>{"1001@127.0.0.5", ""}));
}

// The code tells the terminated reports apart: 408 is a timeout, 597 a failed send, 403 and 489 a
// refusal, 481 and 0 a plain end. The timeout event itself is reported as ended, not as timed out.
TEST(SubsReport, StateReportsAndEndCodes) {
  struct Case {
    int event;
    uint16_t code;
    int expected;
  };
  const Case cases[] = {
      {SIP_SUBS_EV_SUBSCRIBED, 200, kSubsCreated}, {SIP_SUBS_EV_REFRESHED, 200, kSubsRefreshed},
      {SIP_SUBS_EV_TERMINATED, 408, kSubsTimedOut}, {SIP_SUBS_EV_TERMINATED, 597, kSubsSendFailed},
      {SIP_SUBS_EV_TERMINATED, 481, kSubsEnded},    {SIP_SUBS_EV_TERMINATED, 0, kSubsEnded},
      {SIP_SUBS_EV_TERMINATED, 403, kSubsRefused},  {SIP_SUBS_EV_TERMINATED, 489, kSubsRefused},
      {SIP_SUBS_EV_TIMEOUT, 0, kSubsEnded},
  };
  for (const Case& c : cases) {
    // A new object for each row keeps the active state of one report from reaching the next.
    SUBS_EPS s(0);
    RecordingSink sink;
    SipSubsEventInfo i;
    i.event = c.event;
    i.code = c.code;
    i.package = "EPS";  // the package name is compared without regard to case
    i.userData = SubsUserData(s.mapId());
    i.secondsLeft = 20;
    ASSERT_EQ(SubsReport(i, &sink), 0);
    ASSERT_EQ(sink.events.size(), 1u) << c.event << "/" << c.code;
    EXPECT_EQ(sink.events[0].second, c.expected) << c.event << "/" << c.code;
    if (c.event == SIP_SUBS_EV_SUBSCRIBED) {
      EXPECT_TRUE(s.active());
      EXPECT_EQ(s.grantedExpires(), 20u);
    }
    if (c.event == SIP_SUBS_EV_TERMINATED) {
      EXPECT_FALSE(s.active());
    }
  }
}

// Another package or an unknown map ID is refused with -18, whereas another content type is
// accepted with 0 and its body left unread.
TEST(SubsReport, RefusedForOtherPackageUnknownObjectOrOtherContentType) {
  SUBS_EPS s(0);
  RecordingSink sink;
  SipSubsEventInfo other = notify(s.mapId(), "sys: 1;.DI=1;.co_s=0\r\n");
  other.package = "presence";
  EXPECT_EQ(SubsReport(other, &sink), -18);
  EXPECT_EQ(SubsReport(notify(s.mapId() + 1000, "sys: 1;.DI=1;.co_s=0\r\n"), &sink), -18);
  EXPECT_EQ(SubsReport(notify(s.mapId(), "sys: 1;.DI=1;.co_s=0\r\n", "text/plain"), &sink), 0);
  EXPECT_TRUE(sink.events.empty()) << "a body of another type is not decoded";
}

TEST(SubsObjects, MapEntryLivesWithTheObjectAndDestroyNeedsHandle) {
  // The map is shared by the whole process, so sizes are compared with the one at the start and
  // not with fixed numbers.
  const size_t before = SubsMapSize();
  uint32_t id;
  {
    SUBS_EPS s(0);
    id = s.mapId();
    EXPECT_EQ(SubsMapSize(), before + 1);
    // This object was never subscribed and has no handle, so both calls return 7.
    EXPECT_EQ(s.destroy(), 7);
    EXPECT_EQ(s.refresh(30), 7);
  }
  // The entry goes when the object does. A late callback with the old ID then finds nothing and
  // gets an empty body, instead of reaching a destroyed object.
  EXPECT_EQ(MapToObj(id), nullptr);
  EXPECT_EQ(SubsMapSize(), before);
  char ct[32], body[64];
  EXPECT_EQ(SubsBodyProvider(id, ct, sizeof ct, body, sizeof body), 0u);
}

TEST(SubsPackages, RegisterLookUpAndLimits) {
  SubsResetPackages();
  EXPECT_EQ(SubsRegisterPackage("eps", "application/eps"), 0);
  // A name already registered is refused with 3.
  EXPECT_EQ(SubsRegisterPackage("eps", "application/eps"), 3);
  EXPECT_EQ(SubsAcceptType("eps"), "application/eps");
  EXPECT_EQ(SubsAcceptType("EPS"), "") << "looked up by exact name";
  // "eps" and p1 to p19 fill the table with 20 packages, so the next one is refused with 4.
  for (int i = 1; i < 20; ++i) EXPECT_EQ(SubsRegisterPackage("p" + std::to_string(i), ""), 0);
  EXPECT_EQ(SubsRegisterPackage("one-too-many", ""), 4);
  // The table outlives the test, so it is emptied again; left full, it would refuse registrations
  // made later in the same process.
  SubsResetPackages();
}
