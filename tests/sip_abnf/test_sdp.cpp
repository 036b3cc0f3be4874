/*
 * Checks that session descriptions survive the trip between text and SdpSession records in both
 * directions. Encoding tests fill a record by hand and compare the exact text SdpEncode writes.
 * Parsing tests feed SdpParse text in looser forms than the encoder writes and check the fields it
 * derives. Round-trip tests join the two, so a field that only one side handles shows up as a
 * difference. The last test damages one good description in single places and expects each result
 * to be refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sip/sdp_records.h"

namespace {

// EXPECT is used because a fatal ASSERT can't be used in a function that returns a value. After a
// failed parse the caller still gets a session, so tests should assert the media count before
// indexing.
SdpSession parsed(const std::string& text) {
  SdpSession s;
  EXPECT_EQ(SdpParse(text.data(), text.size(), s), 0) << text;
  return s;
}

TEST(Sdp, WritesTheStackLineOrder) {
  SdpSession s;
  s.origin = {"orvane", 77, 3, "IP4", "192.168.1.10"};
  s.connection = {"IP4", "192.168.1.10"};
  SdpMedia a;
  a.mediaType = SDP_MEDIA_AUDIO;
  a.port = 6750;
  // An empty fmtp string yields no a=fmtp line, and a single channel is left out of the rtpmap:
  // PCMA becomes "8 PCMA/8000", while two channels give "/2" as for L16 below.
  a.payloads = {{8, "PCMA", 8000, 1, ""}, {101, "telephone-event", 8000, 1, "0-15"}};
  a.ptime = 20;
  a.direction = SDP_DIR_SENDRECV;
  // The derived address and RTCP port end up only in the a=rtcp line; the c= and m= lines keep the
  // local address and port 6750.
  a.derivedAddress = "203.0.113.5";
  a.derivedRtpPort = 40000;
  a.derivedRtcpPort = 40001;
  a.insideAddress = "192.168.1.10";
  a.insidePort = 6750;
  SdpMedia v;
  v.mediaType = SDP_MEDIA_VIDEO;
  v.port = 6752;
  // An address that differs from the session's gets its own c= line under the media. The audio
  // stream sets none and relies on the session's line.
  v.address = "192.168.1.11";
  v.bandwidth = 384000;
  v.maxprate = 15;
  // Payload type 0 is statically PCMU, so its rtpmap must be written and must win on reading for
  // the payload comparison below to hold.
  v.payloads = {{96, "MP4V-ES", 90000, 1, "profile-level-id=1"}, {0, "L16", 8000, 2, ""}};
  v.direction = SDP_DIR_RECVONLY;
  s.media = {a, v};
  std::string out;
  ASSERT_EQ(SdpEncode(s, out), 0);
  EXPECT_EQ(out,
            "v=0\r\n"
            "o=orvane 77 3 IN IP4 192.168.1.10\r\n"
            "s=-\r\n"
            "c=IN IP4 192.168.1.10\r\n"
            "t=0 0\r\n"
            "m=audio 6750 RTP/AVP 8 101\r\n"
            "a=rtpmap:8 PCMA/8000\r\n"
            "a=rtpmap:101 telephone-event/8000\r\n"
            "a=fmtp:101 0-15\r\n"
            "a=ptime:20\r\n"
            "a=sendrecv\r\n"
            "a=rtcp:40001 IN IP4 203.0.113.5\r\n"
            "a=inside-nat:192.168.1.10 6750\r\n"
            "m=video 6752 RTP/AVP 96 0\r\n"
            "c=IN IP4 192.168.1.11\r\n"
            "b=TIAS:384000\r\n"
            "a=maxprate:15\r\n"
            "a=rtpmap:96 MP4V-ES/90000\r\n"
            "a=rtpmap:0 L16/8000/2\r\n"
            "a=fmtp:96 profile-level-id=1\r\n"
            "a=recvonly\r\n");
  SdpSession back = parsed(out);
  // These fields were never set on the input; the parser derives them from the telephone-event
  // rtpmap and the a=rtcp line.
  EXPECT_EQ(back.media[0].telEventPt, 101);
  EXPECT_EQ(back.media[0].rtcpPort, 40001);
  EXPECT_EQ(back.media[0].rtcpAddress, "203.0.113.5");
  EXPECT_EQ(back.media[1].payloads, s.media[1].payloads);
  EXPECT_EQ(back.media[1].address, "192.168.1.11");
  EXPECT_EQ(back.media[1].maxprate, 15u);

  // The body is limited to 1024 characters.
  for (int i = 0; i < 60; ++i) s.media[0].payloads.push_back({uint8_t(i), "X-CODEC", 8000, 1, ""});
  // Sixty more rtpmap lines of about 26 characters each come to some 1550, well past the limit.
  EXPECT_EQ(SdpEncode(s, out), -1);
  // The string still held the first encoding, so this shows that a failed call clears it.
  EXPECT_TRUE(out.empty());
}

TEST(Sdp, ReadsWhatPeersSend) {
  // Bare LF line ends, an empty session name and unknown attributes must all be tolerated here.
  SdpSession s = parsed(
      "v=0\n"
      "o=cam 4294967296 6 IN IP6 ::1\n"
      "s=\n"
      "i=info\n"
      "c=IN IP4 0.0.0.0\n"
      "b=AS:64\n"
      "t=0 0\n"
      "r=604800 3600 0 90000\n"
      "a=sendonly\n"
      "m=audio 0 RTP/SAVP 0\n"
      "m=video 9000/2 RTP/AVP 99 100 31\n"
      "b=AS:256\n"
      "a=rtpmap:99 H264/90000\n"
      "a=rtpmap:100 red/90000\n"
      "a=fmtp:99 packetization-mode=1\n"
      "a=fmtp:77 ignored\n"
      "a=rtcp:9005\n"
      "a=ptime:20.5\n"
      "a=x-unknown:1\n"
      "m=text 7000 RTP/AVP 98\n"
      "a=rtpmap:98 t140/1000\n"
      "a=inactive\n");
  EXPECT_EQ(s.origin.addrType, "IP6");
  EXPECT_EQ(s.origin.sessionId, 0u);  // low 32 bits of 2^32
  EXPECT_EQ(s.connection.address, "0.0.0.0");
  ASSERT_EQ(s.media.size(), 3u);
  EXPECT_EQ(s.media[0].port, 0);
  EXPECT_EQ(s.media[0].transport, SDP_TRANSPORT_OTHER);
  // The enum only says "other", so the name has to come from text kept with the media.
  EXPECT_STREQ(SdpTransportName(s.media[0]), "RTP/SAVP");
  EXPECT_EQ(s.media[0].direction, SDP_DIR_SENDONLY);  // from the session
  EXPECT_EQ(s.media[0].payloads[0].encodingName, "PCMU");  // static payload type
  const SdpMedia& v = s.media[1];
  // The port count in "9000/2" is dropped.
  EXPECT_EQ(v.port, 9000);
  EXPECT_EQ(v.rtcpPort, 9005);
  // AS counts kilobits and the field holds bits per second: 256 * 1000.
  EXPECT_EQ(v.bandwidth, 256000u);
  // The fraction of 20.5 is cut off.
  EXPECT_EQ(v.ptime, 20);
  EXPECT_EQ(v.redCnPt, 100);
  // The fmtp for type 77, which the m= line doesn't list, adds no payload.
  ASSERT_EQ(v.payloads.size(), 3u);
  EXPECT_EQ(v.payloads[0].fmtp, "packetization-mode=1");
  EXPECT_EQ(v.payloads[2].encodingName, "H261");
  EXPECT_EQ(s.media[2].mediaType, SDP_MEDIA_TEXT);
  // The media's own direction overrides the session's sendonly.
  EXPECT_EQ(s.media[2].direction, SDP_DIR_INACTIVE);
  EXPECT_EQ(s.media[2].payloads[0].clockRate, 1000u);
}

TEST(Sdp, T38ImageMediaRoundTrip) {
  std::string text =
      "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
      "m=image 6800 udptl t38\r\na=sendrecv\r\na=T38FaxVersion:0\r\na=T38MaxBitRate:14400\r\n"
      "a=T38FaxFillBitRemoval\r\na=T38FaxRateManagement:transferredTCF\r\na=T38FaxMaxBuffer:260\r\n"
      "a=T38FaxMaxDatagram:316\r\na=T38FaxUdpEc:t38UDPRedundancy\r\n";
  SdpSession s = parsed(text);
  ASSERT_EQ(s.media.size(), 1u);
  const SdpMedia& m = s.media[0];
  EXPECT_EQ(m.mediaType, SDP_MEDIA_IMAGE);
  EXPECT_EQ(m.transport, SDP_TRANSPORT_UDPTL);
  EXPECT_TRUE(m.payloads.empty());
  // The version sent is 0, so only this flag tells it apart from an absent attribute.
  EXPECT_TRUE(m.t38.hasFaxVersion);
  EXPECT_EQ(m.t38.maxBitRate, 14400u);
  EXPECT_TRUE(m.t38.fillBitRemoval);
  EXPECT_FALSE(m.t38.transcodingMMR);
  EXPECT_EQ(m.t38.rateManagement, "transferredTCF");
  EXPECT_EQ(m.t38.maxDatagram, 316u);
  EXPECT_EQ(m.t38.udpEc, "t38UDPRedundancy");
  std::string out;
  ASSERT_EQ(SdpEncode(s, out), 0);
  // The comparison is exact, so the attributes in the input must stand in the order the encoder
  // writes them.
  EXPECT_EQ(out, text);
}

// RTCP feedback (RFC 4585, RFC 5104): a picture loss indication or full intra request for any
// payload means the peer takes key frame requests; other feedback does not. The flag is written
// back as one line for all payloads; a line of another form is still read as an unknown
// attribute.
TEST(Sdp, ReadsKeyFrameFeedback) {
  const std::string head =
      "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
      "m=video 6800 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\n";
  const struct {
    const char* line;
    bool feedback;
  } cases[] = {
      {"a=rtcp-fb:97 nack pli\r\n", true},   {"a=rtcp-fb:* ccm fir\r\n", true},
      {"a=rtcp-fb:97 NACK PLI\r\n", true},   {"a=rtcp-fb:97 nack\r\n", false},
      {"a=rtcp-fb:97 goog-remb\r\n", false}, {"a=rtcp-fb:97 ccm tmmbr\r\n", false},
      {"a=rtcp-fb:x\r\n", false},            {"", false},
  };
  for (const auto& c : cases) {
    SdpSession s = parsed(head + c.line);
    ASSERT_EQ(s.media.size(), 1u) << c.line;
    EXPECT_EQ(s.media[0].keyFrameFeedback, c.feedback) << c.line;
    EXPECT_EQ(s.media[0].payloads.size(), 1u) << c.line;
    std::string out;
    ASSERT_EQ(SdpEncode(s, out), 0);
    EXPECT_EQ(out.find("a=rtcp-fb:* nack pli\r\n") != std::string::npos, c.feedback) << out;
    // Whole sessions compare equal because the record keeps only a flag, not which payload or
    // which form of feedback was named.
    EXPECT_EQ(parsed(out), s) << out;
  }
}

TEST(Sdp, RefusesMalformedDescriptions) {
  const std::string good = "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n";
  SdpSession s;
  // Proves the base text parses, so each refusal below is due to its edit alone.
  ASSERT_EQ(SdpParse(good.data(), good.size(), s), 0);
  auto edit = [&](const char* from, const char* to) {
    std::string t = good;
    // Only the first occurrence is replaced, and it must exist: replace throws if find returns
    // npos.
    t.replace(t.find(from), std::strlen(from), to);
    return t;
  };
  // The explicit length 8 in the last entry keeps the embedded NUL, which would otherwise end the
  // string after "v=0\r\n".
  const std::string bad[] = {
      good.substr(5),                                    // no v line
      edit("o=- 1 1 IN IP4 h\r\n", ""),                  // no o line
      edit("t=0 0\r\n", ""),                             // no t line
      edit("5000", "70000"),                             // port out of range
      edit("RTP/AVP 0", "RTP/AVP 256"),                  // payload type out of range
      edit("m=audio", "m =audio"),
      edit("m=audio 5000 RTP/AVP 0", "m=audio 5000"),
      edit("m=audio", "m=sound"),                        // unknown media type
      good + "a=rtpmap:0 PCMU/99999999999\r\n",
      good + "a=rtpmap:0 PCMU/8000/300\r\n",
      good + "garbage\r\n",
      good + "a=rtcp:65536\r\n",
      good.substr(0, good.size() - 2),                  // last line without its end
      std::string("v=0\r\n\0\r\n", 8),
  };
  for (const auto& t : bad) EXPECT_EQ(SdpParse(t.data(), t.size(), s), -1) << t;
}

}  // namespace
