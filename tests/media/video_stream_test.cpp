// Real MPEG-4 (RFC 3016, payload type 96) and H.263 (RFC 2190, payload type 34) streams from
// ffmpeg through the receive path, compared byte for byte with what ffmpeg decodes from the same
// clips (the same libavcodec decoders), converted by the plain C row of our conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/media_session.h"
#include "media/mpeg4_headers.h"
#include "media/video_channel.h"
#include "media/yuv_convert.h"
#include "rtp_capture.h"

namespace orv::media {
namespace {

using test::Datagram;

constexpr int kW = 352, kH = 288, kFrames = 30;

struct Clip {
  int w = kW, h = kH;
  test::RtpCapture capture;
  std::vector<uint8_t> reference;  // ffmpeg's decode, BGRA frames by our C row
  size_t pictureBytes() const { return size_t(w) * h * 4; }
  int frames() const { return static_cast<int>(reference.size() / pictureBytes()); }
};

// 4:2:0 pictures of w x h to BGRA, row by row with the plain C row.
std::vector<uint8_t> toBgra(const std::vector<uint8_t>& yuv, int w = kW, int h = kH) {
  const size_t frame = size_t(w) * h * 3 / 2;
  std::vector<uint8_t> out;
  for (size_t at = 0; at + frame <= yuv.size(); at += frame) {
    const uint8_t* y = yuv.data() + at;
    const uint8_t* u = y + size_t(w) * h;
    const uint8_t* v = u + size_t(w) * h / 4;
    const size_t base = out.size();
    out.resize(base + size_t(w) * h * 4);
    for (int r = 0; r < h; ++r)
      bgraRowC(y + size_t(r) * w, u + size_t(r / 2) * (w / 2), v + size_t(r / 2) * (w / 2),
               out.data() + base + size_t(r) * w * 4, w);
  }
  return out;
}

struct Clips {
  test::ScratchDir dir;
  Clip mpeg4, h263, mpeg4Small;
  bool ok = false;
  Clips() {
    if (!test::haveFfmpeg() || !dir.ok()) return;
    const std::string src = "-f lavfi -i testsrc=size=352x288:rate=25 -frames:v 30 -threads 1 -g 12 ";
    const std::string m4v = dir.file("clip.m4v"), h263f = dir.file("clip.h263");
    if (test::run("ffmpeg -nostdin -y " + src + "-c:v mpeg4 -bf 0 -f m4v " + m4v) != 0) return;
    if (!test::captureRtp("-f m4v -i " + m4v + " -c:v copy -f rtp", mpeg4.capture)) return;
    // One encode feeds both the RTP packetiser (mode B packets at macroblock boundaries, so
    // payloads start and end inside bytes) and the reference file.
    if (!test::captureRtp(src + "-c:v h263 -ps 500 -mb_info 500 -map 0:v -f tee "
                                "\"[f=rtp:rtpflags=rfc2190]{URL}|[f=h263]" + h263f + "\"",
                          h263.capture))
      return;
    if (test::run("ffmpeg -nostdin -y -f m4v -i " + m4v + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                  dir.file("m4v.yuv")) != 0)
      return;
    if (test::run("ffmpeg -nostdin -y -f h263 -i " + h263f + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                  dir.file("h263.yuv")) != 0)
      return;
    // The same pictures at QCIF, for a sequence that starts anew at another size.
    const std::string smallM4v = dir.file("small.m4v");
    if (test::run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 30 -threads 1 -g 12 "
                  "-c:v mpeg4 -bf 0 -f m4v " + smallM4v) != 0)
      return;
    if (!test::captureRtp("-f m4v -i " + smallM4v + " -c:v copy -f rtp", mpeg4Small.capture)) return;
    if (test::run("ffmpeg -nostdin -y -f m4v -i " + smallM4v + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                  dir.file("small.yuv")) != 0)
      return;
    mpeg4Small.w = 176;
    mpeg4Small.h = 144;
    mpeg4.reference = toBgra(test::readFile(dir.file("m4v.yuv")));
    h263.reference = toBgra(test::readFile(dir.file("h263.yuv")));
    mpeg4Small.reference = toBgra(test::readFile(dir.file("small.yuv")), 176, 144);
    ok = mpeg4.frames() == kFrames && h263.frames() == kFrames && mpeg4Small.frames() == kFrames;
  }
};

const Clips& clips() {
  static Clips c;
  return c;
}

// Mean absolute difference of the colour bytes of one picture against reference frame i.
double mad(const Clip& clip, int frame, const std::vector<uint8_t>& bgra) {
  const uint8_t* ref = clip.reference.data() + size_t(frame) * clip.pictureBytes();
  double sum = 0;
  for (size_t i = 0; i < size_t(clip.w) * clip.h; ++i)
    for (int c = 0; c < 3; ++c) sum += std::abs(int(ref[i * 4 + c]) - int(bgra[i * 4 + c]));
  return sum / (double(clip.w) * clip.h * 3);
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

// Feeds datagrams straight into a channel's handler (the decode thread's work, without queue).
struct DirectFeed {
  MediaTable table;
  Viewer viewer;
  VideoChannel channel{table, 0, viewer.handoff, nullptr};
  DirectFeed() {
    EXPECT_EQ(0, channel.initialise());
    channel.start(false);
  }
  void feed(const std::vector<Datagram>& v) {
    for (const auto& d : v) channel.handleDatagram(d.data(), d.size());
  }
};

// Datagrams of picture k (0-based, counted by marker bits) of a capture.
std::vector<Datagram> picturesOf(const std::vector<Datagram>& rtp, int from, int to) {
  std::vector<Datagram> out;
  int k = 0;
  for (const auto& d : rtp) {
    if (k >= from && k < to) out.push_back(d);
    if (test::markerOf(d)) ++k;
  }
  return out;
}

class VideoStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!clips().ok) GTEST_SKIP() << "ffmpeg could not produce the test clips";
  }
};

// Every picture equals ffmpeg's, byte for byte.
void expectLikeReference(const Clip& clip, const std::vector<std::vector<uint8_t>>& pics, int firstFrame) {
  for (size_t i = 0; i < pics.size(); ++i) {
    ASSERT_EQ(clip.pictureBytes(), pics[i].size());
    const uint8_t* ref = clip.reference.data() + size_t(firstFrame + int(i)) * clip.pictureBytes();
    EXPECT_TRUE(std::equal(pics[i].begin(), pics[i].end(), ref))
        << "picture " << i << " differs from ffmpeg's picture " << firstFrame + int(i) << " by "
        << mad(clip, firstFrame + int(i), pics[i]) << " on average";
  }
}

// The whole receive path: UDP on loopback, the receive thread, the video queue, the decode
// thread, the renderer and the hand-off.
TEST_F(VideoStreams, BothCodecsThroughTheReceivePathMatchFfmpeg) {
  for (const Clip* clip : {&clips().mpeg4, &clips().h263}) {
    MediaTable table;
    Viewer viewer;
    PortAllocator ports(udpPortInUse, 36750);
    {
      std::lock_guard g(table.tableLock());
      MediaSession& s = table.use(0);
      s.callHandle = 1;
      s.mediaAddress = "127.0.0.1";
      ASSERT_EQ(1, s.openSockets(monotonicMs(), ports));
    }
    const uint16_t videoPort = table.session(0)->localVideoPort;
    MediaReceiver receiver(table);
    receiver.start();
    VideoChannel channel(table, 0, viewer.handoff, nullptr);
    ASSERT_EQ(0, channel.initialise());
    channel.start();

    UdpSocket sender;
    ASSERT_TRUE(sender.open());
    for (const auto& d : clip->capture.rtp) {
      // Keep the queue below its limit: the sender waits while the decode thread catches up.
      for (;;) {
        size_t queued;
        {
          std::lock_guard g(table.tableLock());
          queued = table.session(0)->videoQueue.size();
        }
        if (queued < 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_TRUE(sender.sendTo(d.data(), d.size(), "127.0.0.1", videoPort));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (channel.picturesCompleted() < uint32_t(kFrames) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    channel.stop();
    receiver.stop();

    std::lock_guard g(viewer.lock);
    EXPECT_EQ(std::string::npos, viewer.log.find("packet loss")) << viewer.log;
    ASSERT_EQ(size_t(kFrames), viewer.pictures.size());
    expectLikeReference(*clip, viewer.pictures, 0);
  }
}

// A lost packet inside a P picture: nothing is shown until the next key frame (picture 12),
// then the stream continues as ffmpeg decodes it.
TEST_F(VideoStreams, LossWaitsForTheNextKeyFrame) {
  for (const Clip* clip : {&clips().mpeg4, &clips().h263}) {
    auto rtp = clip->capture.rtp;
    auto endOf5 = picturesOf(rtp, 0, 6).size();
    rtp.erase(rtp.begin() + long(endOf5) - 1);  // the last packet of picture 5
    DirectFeed f;
    f.feed(rtp);
    EXPECT_NE(std::string::npos, f.viewer.log.find("\n~~packet loss~~~ 2 \n"));
    // Pictures 0..4 and 12..29.
    ASSERT_EQ(size_t(5 + 18), f.viewer.pictures.size());
    std::vector<std::vector<uint8_t>> after(f.viewer.pictures.begin() + 5, f.viewer.pictures.end());
    expectLikeReference(*clip, after, 12);
  }
}

// The last datagram of picture 11 overtaken by the first of key picture 12, and a duplicate in
// picture 3: neither goes into a picture. Picture 11 is lost at the gap; every picture shown is
// intact.
TEST_F(VideoStreams, LateAndDuplicateDatagramsAreNotAssembled) {
  auto rtp = clips().mpeg4.capture.rtp;
  test::renumber(rtp, 1000);
  const size_t firstOf12 = picturesOf(rtp, 0, 12).size();
  std::swap(rtp[firstOf12 - 1], rtp[firstOf12]);
  const size_t firstOf3 = picturesOf(rtp, 0, 3).size();
  rtp.insert(rtp.begin() + long(firstOf3) + 1, rtp[firstOf3]);
  DirectFeed f;
  f.feed(rtp);
  EXPECT_NE(std::string::npos, f.viewer.log.find("packet loss"));
  EXPECT_EQ(std::string::npos, f.viewer.log.find("damnit"));
  ASSERT_EQ(size_t(kFrames - 1), f.viewer.pictures.size());
  std::vector<std::vector<uint8_t>> before(f.viewer.pictures.begin(), f.viewer.pictures.begin() + 11);
  std::vector<std::vector<uint8_t>> after(f.viewer.pictures.begin() + 11, f.viewer.pictures.end());
  expectLikeReference(clips().mpeg4, before, 0);
  expectLikeReference(clips().mpeg4, after, 12);
}

// A camera that starts its numbering anew far behind is a loss, not a run of late datagrams:
// its next key frame shows.
TEST_F(VideoStreams, SequenceRestartWaitsForAKeyFrame) {
  auto rtp = clips().mpeg4.capture.rtp;
  test::renumber(rtp, 30000);
  auto tail = picturesOf(rtp, 6, kFrames);
  test::renumber(tail, 100);
  std::vector<Datagram> all = picturesOf(rtp, 0, 6);
  all.insert(all.end(), tail.begin(), tail.end());
  DirectFeed f;
  f.feed(all);
  EXPECT_NE(std::string::npos, f.viewer.log.find("packet loss"));
  ASSERT_EQ(size_t(6 + 18), f.viewer.pictures.size());
  std::vector<std::vector<uint8_t>> after(f.viewer.pictures.begin() + 6, f.viewer.pictures.end());
  expectLikeReference(clips().mpeg4, after, 12);
}

TEST_F(VideoStreams, SequenceWrapIsNotALoss) {
  auto rtp = clips().mpeg4.capture.rtp;
  test::renumber(rtp, static_cast<uint16_t>(65536 - rtp.size() / 2));
  DirectFeed f;
  f.feed(rtp);
  EXPECT_EQ(std::string::npos, f.viewer.log.find("packet loss"));
  EXPECT_EQ(size_t(kFrames), f.viewer.pictures.size());
}

// A 70000-byte picture is dropped whole; the pictures after it decode.
TEST_F(VideoStreams, OversizedPictureIsDroppedAndTheStreamGoesOn) {
  auto rtp = clips().mpeg4.capture.rtp;
  auto head = picturesOf(rtp, 0, 3), tail = picturesOf(rtp, 3, kFrames);
  std::vector<Datagram> big;
  Datagram hdr(rtp[0].begin(), rtp[0].begin() + 12);
  hdr[1] &= 0x7F;
  for (size_t done = 0; done < 70000; done += 1400) {
    Datagram d = hdr;
    d.resize(12 + 1400, 0x5A);
    if (done + 1400 >= 70000) d[1] |= 0x80;
    big.push_back(d);
  }
  std::vector<Datagram> all = head;
  all.insert(all.end(), big.begin(), big.end());
  all.insert(all.end(), tail.begin(), tail.end());
  test::renumber(all, 1000);
  DirectFeed f;
  f.feed(all);
  EXPECT_NE(std::string::npos, f.viewer.log.find("big frame"));
  EXPECT_EQ(std::string::npos, f.viewer.log.find("damnit"));
  EXPECT_EQ(size_t(kFrames), f.viewer.pictures.size());
  std::vector<std::vector<uint8_t>> after(f.viewer.pictures.begin() + 3, f.viewer.pictures.end());
  expectLikeReference(clips().mpeg4, after, 3);
}

// A camera switching from H.263 to MPEG-4 in the middle of a group of pictures: the size is
// forgotten and nothing shows until the MPEG-4 key frame.
TEST_F(VideoStreams, CodecSwitchWaitsForAKeyFrameOfTheNewCodec) {
  auto all = picturesOf(clips().h263.capture.rtp, 0, 10);
  auto m4 = picturesOf(clips().mpeg4.capture.rtp, 6, kFrames);  // starts with P pictures
  all.insert(all.end(), m4.begin(), m4.end());
  test::renumber(all, 500);
  DirectFeed f;
  f.feed(all);
  // Ten H.263 pictures, then MPEG-4 from its key frame 12 on.
  ASSERT_EQ(size_t(10 + 18), f.viewer.pictures.size());
  std::vector<std::vector<uint8_t>> after(f.viewer.pictures.begin() + 10, f.viewer.pictures.end());
  expectLikeReference(clips().mpeg4, after, 12);
  EXPECT_EQ(VideoChannel::kMpeg4Running, f.channel.state());
}

// A camera that starts a new sequence at another size (new configuration header, QCIF after
// CIF): the view takes the new size at that key frame and its pictures are ffmpeg's again.
TEST_F(VideoStreams, ASequenceAtAnotherSizeRestartsTheDecoder) {
  std::vector<Datagram> all = picturesOf(clips().mpeg4.capture.rtp, 0, 6);
  auto small = clips().mpeg4Small.capture.rtp;
  all.insert(all.end(), small.begin(), small.end());
  test::renumber(all, 700);
  DirectFeed f;
  f.feed(all);
  EXPECT_EQ(std::string::npos, f.viewer.log.find("packet loss"));
  ASSERT_EQ(size_t(6 + kFrames), f.viewer.pictures.size());
  std::vector<std::vector<uint8_t>> before(f.viewer.pictures.begin(), f.viewer.pictures.begin() + 6);
  std::vector<std::vector<uint8_t>> after(f.viewer.pictures.begin() + 6, f.viewer.pictures.end());
  expectLikeReference(clips().mpeg4, before, 0);
  expectLikeReference(clips().mpeg4Small, after, 0);
  EXPECT_EQ((PictureSize{176, 144}), f.channel.size());
}

// --- Headers written bit by bit ------------------------------------------------------------

struct BitWriter {
  std::vector<uint8_t> bytes;
  int bits = 0;
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> (bits % 8));
      ++bits;
    }
  }
};

std::vector<uint8_t> vol(int width, int height, bool vbv, bool identifier, int shape = 0) {
  BitWriter b;
  b.put(0x00000120, 32);
  b.put(0, 1);
  b.put(1, 8);
  b.put(identifier, 1);
  if (identifier) b.put(0x2 << 3 | 1, 7);  // verid 2, priority 1
  b.put(15, 4);                           // extended aspect ratio
  b.put(0xABCD, 16);
  b.put(1, 1);                            // control parameters
  b.put(1, 2);
  b.put(1, 1);
  b.put(vbv, 1);
  if (vbv) {
    for (int i = 0; i < 3; ++i) b.put(0x7FFF << 1 | 1, 16);
    b.put(7, 3);
    b.put(0x7FF << 1 | 1, 12);
    b.put(0x7FFF << 1 | 1, 16);
  }
  b.put(uint32_t(shape), 2);
  b.put(1, 1);
  b.put(30000, 16);  // resolution needs 15 bits for the fixed increment
  b.put(1, 1);
  b.put(1, 1);
  b.put(1001, 15);
  b.put(1, 1);
  b.put(uint32_t(width), 13);
  b.put(1, 1);
  b.put(uint32_t(height), 13);
  b.put(1, 1);
  return b.bytes;
}

TEST(Mpeg4Headers, VolSizeWithTheOptionalFields) {
  struct Case {
    bool vbv, identifier;
    int shape, width, height;
  } cases[] = {{false, false, 0, 352, 288}, {true, true, 0, 720, 576}, {true, false, 0, 353, 240},
               {false, true, 1, 0, 0}};
  for (const Case& c : cases) {
    auto v = vol(352 + (c.width == 720 ? 368 : c.width == 353 ? 1 : 0), c.height ? c.height : 288, c.vbv,
                 c.identifier, c.shape);
    VolSize s = readVolHeader(v.data(), v.size());
    EXPECT_EQ(c.width, s.width);
    EXPECT_EQ(c.height, s.height);
  }
  auto v = vol(352, 288, true, true);
  EXPECT_EQ(0, readVolHeader(v.data(), v.size() - 3).width);  // ends early
}

std::vector<uint8_t> cameraKeyFrame(const std::vector<uint8_t>& volHeader) {
  // The camera's 14-byte prefix: visual object sequence and visual object headers.
  std::vector<uint8_t> p = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0};
  p.insert(p.end(), volHeader.begin(), volHeader.end());
  p.insert(p.end(), {0, 0, 1, 0xB6, 0x10, 0x20, 0x30});
  return p;
}

TEST(Mpeg4Headers, VolFoundAtByte14OrByItsStartCode) {
  auto camera = cameraKeyFrame(vol(352, 288, false, false));
  EXPECT_EQ(14, findVol(camera.data(), camera.size()));
  EXPECT_TRUE(mpeg4IsKeyFrame(camera.data(), camera.size()));
  // An I-VOP with the VOL but without the prefix.
  auto bare = vol(176, 144, false, false);
  bare.insert(bare.end(), {0, 0, 1, 0xB6, 0x00, 0x11});
  EXPECT_EQ(0, findVol(bare.data(), bare.size()));
  std::vector<uint8_t> ivop = {0, 0, 1, 0xB6, 0x00, 0, 0, 1, 0x20};
  EXPECT_EQ(-1, findVol(ivop.data(), ivop.size()));  // start codes after the VOP are its data
  EXPECT_TRUE(mpeg4IsKeyFrame(ivop.data(), ivop.size()));
  std::vector<uint8_t> pvop = {0, 0, 1, 0xB6, 0x40};
  EXPECT_FALSE(mpeg4IsKeyFrame(pvop.data(), pvop.size()));
}

Datagram rtpPacket(uint8_t pt, uint16_t seq, bool marker, const std::vector<uint8_t>& payload) {
  Datagram d = {0x80, uint8_t(pt | (marker ? 0x80 : 0)), uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 1, 0, 0, 0, 9};
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

TEST(VideoChannelRules, OddWidthIsRefusedAndNothingDecodes) {
  DirectFeed f;
  f.feed({rtpPacket(96, 10, true, cameraKeyFrame(vol(353, 288, false, false)))});
  EXPECT_NE(std::string::npos, f.viewer.log.find("\n\n### abnormal width=353, height=288 ##\n"));
  EXPECT_EQ((PictureSize{0, 0}), f.channel.size());
  EXPECT_EQ(1u, f.channel.picturesCompleted());
  EXPECT_TRUE(f.viewer.pictures.empty());
}

TEST(VideoChannelRules, LossCheckSequences) {
  struct Case {
    std::vector<uint16_t> seqs;
    bool loss;
  } cases[] = {{{100, 101, 103}, true}, {{65535, 0, 1}, false}, {{7, 7, 6}, false}, {{0, 5}, false}};
  const std::vector<uint8_t> pframe = {0, 0, 1, 0xB6, 0x40, 1, 2};
  for (const Case& c : cases) {
    DirectFeed f;
    for (uint16_t s : c.seqs) f.feed({rtpPacket(96, s, false, pframe)});
    EXPECT_EQ(c.loss, f.channel.waitingForKeyFrame()) << c.seqs.back();
    EXPECT_EQ(c.loss, f.viewer.log.find("~~packet loss~~~") != std::string::npos);
  }
  // While waiting only a key-frame start is accepted: an H.263 mode A intra header.
  DirectFeed f;
  f.feed({rtpPacket(34, 1, false, {0, 0x60, 0, 0, 0, 0, 0x80}), rtpPacket(34, 3, false, {0, 0x70, 0, 0, 1})});
  EXPECT_TRUE(f.channel.waitingForKeyFrame());
  f.feed({rtpPacket(34, 4, false, {0, 0x60, 0, 0, 0, 0, 0x80})});
  EXPECT_FALSE(f.channel.waitingForKeyFrame());
}

// A recorder that keeps what the channel hands it.
struct Recorder : RecordingSink {
  int starts = 0;
  std::vector<std::vector<uint8_t>> pictures;
  void allowStart() override { ++starts; }
  void videoPicture(const uint8_t* d, size_t n, bool, uint8_t, uint32_t) override { pictures.emplace_back(d, d + n); }
};

// Payloads that end and start inside a byte are joined into one byte (EBIT 3, then SBIT 3).
TEST(VideoChannelRules, H263BitStitching) {
  DirectFeed f;
  Recorder rec;
  f.channel.setRecorder(&rec);
  // Mode A header: F=0 P=0, SBIT, EBIT in byte 0; SRC 3 (CIF) in byte 1; I bit clear.
  auto modeA = [](int sbit, int ebit, std::vector<uint8_t> data) {
    std::vector<uint8_t> p = {uint8_t(sbit << 3 | ebit), 0x60, 0, 0};
    p.insert(p.end(), data.begin(), data.end());
    return p;
  };
  f.feed({rtpPacket(34, 1, false, modeA(0, 3, {0x00, 0x00, 0x80, 0xAD})),
          rtpPacket(34, 2, true, modeA(3, 0, {0x17, 0x42}))});
  ASSERT_EQ(1u, rec.pictures.size());
  // 0xAD keeps its high 5 bits (0xA8), 0x17 its low 5 bits (0x17): 0xBF.
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x80, 0xBF, 0x42}), rec.pictures[0]);
  EXPECT_EQ(1, rec.starts);
}

TEST(VideoChannelRules, H263SourceFormats) {
  EXPECT_EQ((PictureSize{128, 96}), h263SourceSize(1));
  EXPECT_EQ((PictureSize{176, 144}), h263SourceSize(2));
  EXPECT_EQ((PictureSize{352, 288}), h263SourceSize(3));
  EXPECT_EQ((PictureSize{704, 576}), h263SourceSize(4));
  EXPECT_EQ((PictureSize{1408, 1152}), h263SourceSize(5));
  EXPECT_EQ((PictureSize{0, 0}), h263SourceSize(6));
  EXPECT_EQ((PictureSize{0, 0}), h263SourceSize(7));
}

// Without an MPEG-4 decoder in libavcodec (a name it does not know stands in for it) MPEG-4
// pictures are assembled and recorded but nothing is shown; H.263 still is.
TEST_F(VideoStreams, WithoutAnMpeg4DecoderNothingOfMpeg4IsShown) {
  MediaTable table;
  Viewer viewer;
  VideoChannel channel(table, 0, viewer.handoff, nullptr);
  EXPECT_EQ(-1, channel.initialise("orvane-no-such-decoder"));
  EXPECT_EQ(VideoChannel::kInitialised, channel.state());
  channel.start(false);
  for (const auto& d : clips().mpeg4.capture.rtp) channel.handleDatagram(d.data(), d.size());
  EXPECT_EQ(uint32_t(kFrames), channel.picturesCompleted());
  EXPECT_TRUE(viewer.pictures.empty());
  auto h263 = clips().h263.capture.rtp;
  test::renumber(h263, 2000);
  for (const auto& d : h263) channel.handleDatagram(d.data(), d.size());
  std::lock_guard g(viewer.lock);
  ASSERT_EQ(size_t(kFrames), viewer.pictures.size());
  expectLikeReference(clips().h263, viewer.pictures, 0);
}

}  // namespace
}  // namespace orv::media
