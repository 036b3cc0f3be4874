// Editing a call's own description between two stack instances: the edits wait for the next
// offer, change stream and fax media re-offer at once, and bad edits leave the description alone.
#include "sip/sdp_edit.h"
#include "pair_fixture.h"

using namespace siptest;

namespace {

using SdpEditTest = PairTest;

SdpSession remoteOf(SipHandle call) {
  SdpSession s;
  EXPECT_EQ(SipCallGetRemoteSdp(call, &s), 0);
  return s;
}

}  // namespace

TEST_F(SdpEditTest, MediaEditsWaitForTheNextOfferAndThenTakeEffect) {
  auto [a, bCall] = connect('A', 'B');
  const uint32_t version = remoteOf(bCall).origin.version;
  ASSERT_EQ(SipCallSdpMediaPort(inst, a, 0, 42000), 0);
  ASSERT_EQ(SipCallSdpMediaPT(inst, a, 0, {{8, "PCMA", 8000, 1, ""}}), 0);
  ASSERT_EQ(SipCallSdpMediaPTime(inst, a, 0, 30), 0);
  ASSERT_EQ(SipCallSdpMediaDirection(inst, a, 0, SDP_DIR_SENDONLY), 0);
  ASSERT_EQ(SipCallSdpMediaBandWidth(inst, a, 1, 384000), 0);
  ASSERT_EQ(SipCallSdpMediaMaxPRate(inst, a, 1, 15), 0);
  ASSERT_EQ(SipCallSdpMediaCLine(inst, a, 1, "127.0.0.5"), 0);
  ASSERT_EQ(SipCallSdpSessCLine(inst, a, "127.0.0.3"), 0);
  run(10);
  EXPECT_EQ(seenCount('B', SIP_CBKMSG_REINVITE), 0);  // nothing is sent for an edit
  EXPECT_EQ(remoteOf(bCall).media[0].port, 41000);
  int localTransports = count(SIP_CBKMSG_MEDIA_UPDATE_LOCAL_TRANSPORT);

  ASSERT_EQ(SipCallReinvite(inst, a), 0);
  run(6);
  EXPECT_EQ(seenCount('B', SIP_CBKMSG_REINVITE), 1);
  EXPECT_EQ(SipCallGetState(a), 3);
  SdpSession got = remoteOf(bCall);
  EXPECT_EQ(got.origin.version, version + 1);
  EXPECT_EQ(got.connection.address, "127.0.0.3");
  ASSERT_EQ(got.media.size(), 2u);
  EXPECT_EQ(got.media[0].port, 42000);
  ASSERT_EQ(got.media[0].payloads.size(), 1u);
  EXPECT_EQ(got.media[0].payloads[0].encodingName, "PCMA");
  EXPECT_EQ(got.media[0].ptime, 30);
  EXPECT_EQ(got.media[0].direction, SDP_DIR_SENDONLY);
  EXPECT_EQ(got.media[1].bandwidth, 384000u);
  EXPECT_EQ(got.media[1].maxprate, 15u);
  EXPECT_EQ(got.media[1].address, "127.0.0.5");
  // Our stream was told of its new port, and B answered the direction mirrored.
  EXPECT_EQ(count(SIP_CBKMSG_MEDIA_UPDATE_LOCAL_TRANSPORT), localTransports + 1);
  SdpSession answer = remoteOf(a);
  EXPECT_EQ(answer.media[0].direction, SDP_DIR_RECVONLY);
}

TEST_F(SdpEditTest, BadEditsAreRefusedAndLeaveTheDescriptionAlone) {
  auto [a, bCall] = connect('A', 'B');
  // Refused by the API at once.
  EXPECT_EQ(SipCallSdpMediaDirection(inst, a, 0, 0x22), SIP_ERR_BAD_ARG);
  EXPECT_EQ(SipCallSdpMediaPTime(inst, a, 0, 300), SIP_ERR_BAD_ARG);
  EXPECT_EQ(SipCallSdpMediaPort(inst, a, -1, 5000), SIP_ERR_BAD_ARG);
  EXPECT_EQ(SipCallSdpAddMedia(inst, a, SDP_MEDIA_TEXT, SDP_DIR_SENDRECV), SIP_ERR_BAD_ARG);
  // Refused by the worker: text that is no address (it would end up inside the SDP), a media
  // that does not exist, a dynamic payload without a name, maxprate on audio.
  SipCallSdpSessCLine(inst, a, "127.0.0.1\r\na=evil");
  SipCallSdpMediaCLine(inst, a, 0, "host name");
  SipCallSdpMediaPort(inst, a, 7, 5000);
  SipCallSdpMediaPT(inst, a, 0, {{97, "", 8000, 1, ""}});
  SipCallSdpMediaMaxPRate(inst, a, 0, 10);
  run(8);
  SipCallReinvite(inst, a);
  run(6);
  ASSERT_EQ(seenCount('B', SIP_CBKMSG_REINVITE), 1);
  SdpSession got = remoteOf(bCall);
  EXPECT_EQ(got.connection.address, "127.0.0.1");
  EXPECT_EQ(got.media[0].address, "");
  EXPECT_EQ(got.media[0].maxprate, 0u);
  ASSERT_EQ(got.media.size(), 2u);
  EXPECT_EQ(got.media[0].payloads.size(), 3u);  // PCMU, PCMA, telephone-event
  // A call without a description takes no edit: the MESSAGE record below has none.
  SipHandle im = 0;
  ASSERT_EQ(SipCallPlaceIM(inst, &im, "2000", "127.0.0.1", bPort, "hi", "text/plain"), 0);
  ASSERT_EQ(SipCallSdpAddMedia(inst, im, SDP_MEDIA_AUDIO, SDP_DIR_SENDRECV), 0);
  int created = count(SIP_CBKMSG_MEDIA_CREATE);
  run(4);
  EXPECT_EQ(count(SIP_CBKMSG_MEDIA_CREATE), created);
}

TEST_F(SdpEditTest, RemoveAndAddMedia) {
  auto [a, bCall] = connect('A', 'B');
  int destroyedBefore = destroyed;
  ASSERT_EQ(SipCallSdpRemoveMedia(inst, a, 1), 0);
  ASSERT_EQ(SipCallSdpAddMedia(inst, a, SDP_MEDIA_AUDIO, SDP_DIR_RECVONLY), 0);
  run(4);
  SipCallReinvite(inst, a);
  run(6);
  SdpSession got = remoteOf(bCall);
  ASSERT_EQ(got.media.size(), 3u);
  EXPECT_EQ(got.media[1].port, 0);
  EXPECT_EQ(got.media[2].mediaType, SDP_MEDIA_AUDIO);
  EXPECT_NE(got.media[2].port, 0);
  EXPECT_EQ(got.media[2].direction, SDP_DIR_RECVONLY);
  EXPECT_GT(destroyed, destroyedBefore);  // A's video stream, and B's once it saw port 0
  SdpSession answer = remoteOf(a);
  ASSERT_EQ(answer.media.size(), 3u);
  EXPECT_EQ(answer.media[1].port, 0);
  EXPECT_EQ(answer.media[2].direction, SDP_DIR_SENDONLY);
}

TEST_F(SdpEditTest, ChangeStreamAndFaxReofferAtOnce) {
  auto [a, bCall] = connect('A', 'B');
  ASSERT_EQ(SipCallChangeStream(inst, a, 1, SDP_MEDIA_AUDIO), 0);
  run(6);
  EXPECT_EQ(seenCount('A', SIP_CBKMSG_STREAM_CHANGED), 1);
  EXPECT_EQ(seenCount('B', SIP_CBKMSG_REINVITE), 1);
  SdpSession got = remoteOf(bCall);
  ASSERT_EQ(got.media.size(), 2u);
  EXPECT_EQ(got.media[1].mediaType, SDP_MEDIA_AUDIO);
  EXPECT_EQ(SipCallGetState(a), 3);

  ASSERT_EQ(SipCallDetectFax(inst, a), 0);
  run(6);
  EXPECT_EQ(seenCount('B', SIP_CBKMSG_REINVITE), 2);
  got = remoteOf(bCall);
  ASSERT_EQ(got.media.size(), 3u);
  EXPECT_EQ(got.media[2].mediaType, SDP_MEDIA_IMAGE);
  EXPECT_EQ(got.media[2].transport, SDP_TRANSPORT_UDPTL);
  EXPECT_EQ(got.media[2].t38.rateManagement, "transferredTCF");
  EXPECT_NE(got.media[2].port, 0);
  // Fax media already there: nothing more is offered.
  ASSERT_EQ(SipCallDetectFax(inst, a), 0);
  run(6);
  EXPECT_EQ(seenCount('B', SIP_CBKMSG_REINVITE), 2);
}
