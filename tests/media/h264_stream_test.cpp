// Real H.264 streams (RFC 6184) from ffmpeg's RTP packetiser (libx264 encodes) through the
// receive path, compared byte for byte with what ffmpeg decodes from the same clip, converted by
// the plain C row of our conversion. The packetisations cover single NAL unit packets (mode 0),
// STAP-A aggregates and FU-A fragments (mode 1), loss of a fragment and datagrams out of order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "media/h264_depacketizer.h"
#include "media/media_session.h"
#include "media/video_channel.h"
#include "media/yuv_convert.h"
#include "rtp_capture.h"

namespace orv::media {
namespace {

using test::Datagram;

constexpr int kW = 352, kH = 288, kFrames = 30, kGop = 10;
constexpr uint8_t kPt = 96;  // ffmpeg's dynamic payload type

// NAL unit type of an RTP datagram's payload.
int nalTypeOf(const Datagram& d) { return d.size() > 12 ? d[12] & 0x1F : -1; }
// For an FU-A datagram: the fragment's flags (0x80 start, 0x40 end).
int fuFlagsOf(const Datagram& d) { return d.size() > 13 ? d[13] & 0xC0 : -1; }

struct Packetisation {
  test::RtpCapture capture;
  std::string sdp;
  std::set<int> nalTypes;  // the payload NAL unit types seen
};

struct H264Clips {
  test::ScratchDir dir;
  Packetisation mode0, mode1, smallFragments;
  std::vector<uint8_t> reference;  // ffmpeg's decode of clip.h264, BGRA by our C row
  std::vector<uint8_t> referenceSlices;
  bool ok = false;

  static std::vector<uint8_t> toBgra(const std::vector<uint8_t>& yuv) {
    const size_t frame = size_t(kW) * kH * 3 / 2;
    std::vector<uint8_t> out;
    for (size_t at = 0; at + frame <= yuv.size(); at += frame) {
      const uint8_t* y = yuv.data() + at;
      const uint8_t* u = y + size_t(kW) * kH;
      const uint8_t* v = u + size_t(kW) * kH / 4;
      const size_t base = out.size();
      out.resize(base + size_t(kW) * kH * 4);
      for (int r = 0; r < kH; ++r)
        bgraRowC(y + size_t(r) * kW, u + size_t(r / 2) * (kW / 2), v + size_t(r / 2) * (kW / 2),
                 out.data() + base + size_t(r) * kW * 4, kW);
    }
    return out;
  }
  bool capture(const std::string& file, const std::string& rtpArgs, Packetisation& p) {
    const std::string sdp = dir.file("sdp" + std::to_string(reinterpret_cast<uintptr_t>(&p) % 9973));
    if (!test::captureRtp("-f h264 -i " + file + " -c:v copy -sdp_file " + sdp + " " + rtpArgs + " -f rtp",
                          p.capture))
      return false;
    std::ifstream in(sdp);
    p.sdp.assign(std::istreambuf_iterator<char>(in), {});
    for (const auto& d : p.capture.rtp) p.nalTypes.insert(nalTypeOf(d));
    return !p.capture.rtp.empty();
  }
  bool decode(const std::string& file, std::vector<uint8_t>& out) {
    const std::string yuv = file + ".yuv";
    if (test::run("ffmpeg -nostdin -y -f h264 -i " + file + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                  yuv) != 0)
      return false;
    out = toBgra(test::readFile(yuv));
    return out.size() == size_t(kFrames) * kW * kH * 4;
  }
  H264Clips() {
    if (!test::haveFfmpeg() || !dir.ok()) return;
    const std::string src = "ffmpeg -nostdin -y -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 30 -threads 1 "
                            "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -bf 0 -g 10 -keyint_min 10 -sc_threshold 0 ";
    const std::string clip = dir.file("clip.h264"), sliced = dir.file("sliced.h264");
    if (test::run(src + "-f h264 " + clip) != 0) return;
    // Slices no larger than a datagram, for mode 0 (one NAL unit a datagram).
    if (test::run(src + "-x264-params slice-max-size=1000 -f h264 " + sliced) != 0) return;
    if (!decode(clip, reference) || !decode(sliced, referenceSlices)) return;
    if (!capture(sliced, "-rtpflags h264_mode0", mode0)) return;
    if (!capture(clip, "", mode1)) return;
    if (!capture(clip, "-pkt_size 100", smallFragments)) return;
    ok = true;
  }
};

const H264Clips& clips() {
  static H264Clips c;
  return c;
}

// Collects every shown picture and every diagnostic line.
struct Viewer {
  PictureHandoff handoff;
  std::mutex lock;
  std::vector<std::vector<uint8_t>> pictures;
  std::string log;
  Viewer() {
    handoff.setNotify([this] {
      std::lock_guard g(lock);
      if (handoff.take()) pictures.push_back(handoff.front().bgra);
    });
    setLogSink([this](std::string_view s) {
      std::lock_guard g(lock);
      log += s;
    });
  }
  ~Viewer() { setLogSink({}); }
};

struct DirectFeed {
  MediaTable table;
  Viewer viewer;
  VideoChannel channel{table, 0, viewer.handoff, nullptr};
  explicit DirectFeed(const std::vector<uint8_t>& parameterSets = {}) {
    EXPECT_EQ(0, channel.initialise());
    channel.setH264(kPt, parameterSets);
    channel.start(false);
  }
  void feed(const std::vector<Datagram>& v) {
    for (const auto& d : v) channel.handleDatagram(d.data(), d.size());
  }
};

// Datagrams of pictures [from, to) (counted by marker bits).
std::vector<Datagram> picturesOf(const std::vector<Datagram>& rtp, int from, int to) {
  std::vector<Datagram> out;
  int k = 0;
  for (const auto& d : rtp) {
    if (k >= from && k < to) out.push_back(d);
    if (test::markerOf(d)) ++k;
  }
  return out;
}

// Every picture equals ffmpeg's from firstFrame on, byte for byte.
void expectLikeReference(const std::vector<uint8_t>& reference, const std::vector<std::vector<uint8_t>>& pics,
                         size_t from, int firstFrame) {
  const size_t bytes = size_t(kW) * kH * 4;
  for (size_t i = from; i < pics.size(); ++i) {
    ASSERT_EQ(bytes, pics[i].size());
    const uint8_t* ref = reference.data() + size_t(firstFrame + int(i - from)) * bytes;
    EXPECT_TRUE(std::equal(pics[i].begin(), pics[i].end(), ref))
        << "picture " << i << " differs from ffmpeg's picture " << firstFrame + int(i - from);
  }
}

class H264Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!clips().ok) GTEST_SKIP() << "ffmpeg with libx264 could not produce the test clips";
  }
};

// The first picture from `picture` on with an FU-A fragment that is neither first nor last,
// and that datagram's index; {-1, 0} when there is none.
std::pair<int, size_t> middleFragmentFrom(const std::vector<Datagram>& rtp, int picture) {
  for (int k = picture; k < kFrames; ++k) {
    const size_t first = picturesOf(rtp, 0, k).size();
    const size_t end = picturesOf(rtp, 0, k + 1).size();
    for (size_t i = first; i < end; ++i)
      if (nalTypeOf(rtp[i]) == kH264NalFuA && fuFlagsOf(rtp[i]) == 0) return {k, i};
  }
  return {-1, 0};
}

struct Case {
  const char* name;
  const Packetisation* packets;
  const std::vector<uint8_t>* reference;
  std::vector<int> mustHave;  // NAL unit types the packetisation must use
  // Changes made to the datagrams on their way.
  enum Damage { None, SwapNeighbours, LoseMiddleFragment } damage;
  // The damage falls on the first fitting picture from this one on (-1: none); pictures shown
  // are those before it and those from the next IDR picture on.
  int damagedFrom;
};

TEST_F(H264Streams, PacketisationsMatchFfmpegsDecode) {
  const H264Clips& c = clips();
  const Case cases[] = {
      {"single NAL units (mode 0)", &c.mode0, &c.referenceSlices, {1, 5, 7, 8}, Case::None, -1},
      {"STAP-A, single NAL units and FU-A", &c.mode1, &c.reference, {1, kH264NalStapA, kH264NalFuA}, Case::None, -1},
      {"FU-A of small datagrams", &c.smallFragments, &c.reference, {kH264NalFuA}, Case::None, -1},
      {"neighbours swapped all along", &c.smallFragments, &c.reference, {}, Case::SwapNeighbours, -1},
      {"a lost middle fragment of a P picture", &c.smallFragments, &c.reference, {}, Case::LoseMiddleFragment, 3},
      {"a lost middle fragment of IDR picture 10", &c.mode1, &c.reference, {}, Case::LoseMiddleFragment, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (int type : k.mustHave) EXPECT_TRUE(k.packets->nalTypes.count(type)) << "NAL unit type " << type;
    auto rtp = k.packets->capture.rtp;
    int damaged = -1;
    if (k.damage == Case::SwapNeighbours) {
      for (size_t i = 1; i + 1 < rtp.size(); i += 3) std::swap(rtp[i], rtp[i + 1]);
    } else if (k.damage == Case::LoseMiddleFragment) {
      const auto [picture, at] = middleFragmentFrom(rtp, k.damagedFrom);
      ASSERT_GE(picture, 0) << "no picture with a middle fragment";
      ASSERT_LT(picture, kFrames - kGop);
      damaged = picture;
      rtp.erase(rtp.begin() + long(at));
    }
    DirectFeed f;
    f.feed(rtp);
    std::lock_guard g(f.viewer.lock);
    EXPECT_EQ(std::string::npos, f.viewer.log.find("damnit")) << f.viewer.log;
    if (damaged < 0) {
      EXPECT_EQ(std::string::npos, f.viewer.log.find("packet loss")) << f.viewer.log;
      ASSERT_EQ(size_t(kFrames), f.viewer.pictures.size());
      expectLikeReference(*k.reference, f.viewer.pictures, 0, 0);
    } else {
      EXPECT_NE(std::string::npos, f.viewer.log.find("packet loss")) << f.viewer.log;
      const int resume = (damaged / kGop + 1) * kGop;
      ASSERT_EQ(size_t(damaged + kFrames - resume), f.viewer.pictures.size());
      std::vector<std::vector<uint8_t>> before(f.viewer.pictures.begin(), f.viewer.pictures.begin() + damaged);
      expectLikeReference(*k.reference, before, 0, 0);
      std::vector<std::vector<uint8_t>> after(f.viewer.pictures.begin() + damaged, f.viewer.pictures.end());
      expectLikeReference(*k.reference, after, 0, resume);
    }
  }
}

// ffmpeg's datagrams without the in-band parameter sets (the STAP-A before each IDR picture):
// nothing decodes until the answer's sprop-parameter-sets are given, then every picture does.
TEST_F(H264Streams, ParameterSetsOfTheAnswerComeBeforeTheFirstIdr) {
  const Packetisation& p = clips().mode1;
  std::vector<Datagram> rtp;
  for (const auto& d : p.capture.rtp)
    if (nalTypeOf(d) != kH264NalStapA) rtp.push_back(d);
  ASSERT_LT(rtp.size(), p.capture.rtp.size());
  test::renumber(rtp, 2000);
  const size_t at = p.sdp.find("a=fmtp:");
  ASSERT_NE(std::string::npos, at) << p.sdp;
  const std::string fmtp = p.sdp.substr(p.sdp.find(' ', at) + 1, p.sdp.find_first_of("\r\n", at) - p.sdp.find(' ', at) - 1);
  const std::vector<uint8_t> sets = h264ParameterSetsFromFmtp(fmtp);
  ASSERT_GT(sets.size(), 8u) << fmtp;
  EXPECT_EQ(0x42, h264ProfileLevelId(fmtp) >> 16) << fmtp;  // baseline

  DirectFeed without;
  without.feed(rtp);
  EXPECT_EQ(0u, without.channel.picturesShown());

  DirectFeed with(sets);
  with.feed(rtp);
  std::lock_guard g(with.viewer.lock);
  EXPECT_EQ(uint32_t(kFrames), with.channel.picturesCompleted()) << with.viewer.log;
  ASSERT_EQ(size_t(kFrames), with.viewer.pictures.size()) << with.viewer.log;
  expectLikeReference(clips().reference, with.viewer.pictures, 0, 0);
}

// After a loss the camera is asked for a key frame with an RTCP picture loss indication (behind
// an empty receiver report) on its RTCP port; a camera without feedback is not asked.
TEST_F(H264Streams, LossAsksAFeedbackCameraForAKeyFrame) {
  for (bool feedback : {true, false}) {
    SCOPED_TRACE(feedback ? "feedback" : "no feedback");
    int camera = test::bindLoopback(0);
    ASSERT_GE(camera, 0);
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    ASSERT_EQ(0, getsockname(camera, reinterpret_cast<sockaddr*>(&sa), &sl));
    const uint16_t cameraRtcp = ntohs(sa.sin_port);
    MediaTable table;
    Viewer viewer;
    PortAllocator ports(udpPortInUse, 37750);
    {
      std::lock_guard g(table.tableLock());
      MediaSession& s = table.use(0);
      s.callHandle = 1;
      s.mediaAddress = "127.0.0.1";
      ASSERT_EQ(1, s.openSockets(monotonicMs(), ports));
      s.setRemote(MediaKind::Video, "127.0.0.1", static_cast<uint16_t>(cameraRtcp - 1));
      s.h264PayloadType = kPt;
      s.keyFrameFeedback = feedback;
    }
    VideoChannel channel(table, 0, viewer.handoff, nullptr);
    ASSERT_EQ(0, channel.initialise());
    channel.start(false);
    channel.decodePass();  // takes the session's H.264 settings
    auto rtp = clips().smallFragments.capture.rtp;
    const auto [picture, at] = middleFragmentFrom(rtp, 1);
    ASSERT_GE(picture, 0);
    ASSERT_LT(picture, kGop - 1);
    rtp.erase(rtp.begin() + long(at));
    for (const auto& d : picturesOf(rtp, 0, kGop - 1)) channel.handleDatagram(d.data(), d.size());
    EXPECT_TRUE(channel.waitingForKeyFrame());
    pollfd pf{camera, POLLIN, 0};
    if (feedback) {
      // Requests repeat no oftener than their interval: one, or a few on a slow machine.
      EXPECT_GE(channel.keyFrameRequests(), 1u);
      EXPECT_LE(channel.keyFrameRequests(), 2u);
      uint8_t buf[1500];
      ASSERT_EQ(1, poll(&pf, 1, 5000));
      const ssize_t n = recv(camera, buf, sizeof buf, 0);
      ASSERT_EQ(20, n);
      EXPECT_EQ(201, buf[1]);   // receiver report
      EXPECT_EQ(0x81, buf[8]);  // version 2, format 1: PLI
      EXPECT_EQ(206, buf[9]);   // payload-specific feedback
      EXPECT_TRUE(std::equal(buf + 16, buf + 20, rtp[0].begin() + 8));  // the camera's SSRC
    } else {
      EXPECT_EQ(0u, channel.keyFrameRequests());
      EXPECT_EQ(0, poll(&pf, 1, 0));
    }
    for (const auto& d : picturesOf(rtp, kGop - 1, kFrames)) channel.handleDatagram(d.data(), d.size());
    EXPECT_FALSE(channel.waitingForKeyFrame());
    channel.stop();
    close(camera);
  }
}

}  // namespace
}  // namespace orv::media
