// A real MPEG-4 stream through an impairing relay (loss, reordering, jitter) into the receive
// thread and a decode thread: no picture built from a broken frame is shown, and once the
// network is clean again the pictures return within one key-frame interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "media/media_session.h"
#include "media/video_channel.h"
#include "media/yuv_convert.h"
#include "rtp_capture.h"

namespace orv::media {
namespace {

using test::Datagram;

constexpr int kW = 352, kH = 288;
constexpr int kFrames = 125;
constexpr int kKeyInterval = 25;  // pictures, one second at 25 per second
constexpr int kCleanFrom = 80;    // the impairment stops with this picture
constexpr int kFrameMs = 40;
constexpr double kLoss = 0.05, kReorder = 0.02;
constexpr int kJitterMs = 20;
constexpr const char* kCameraAddress = "127.0.3.1";

struct Clip {
  test::ScratchDir dir;
  std::vector<Datagram> rtp;
  std::vector<uint8_t> reference;  // ffmpeg's decode, BGRA pictures by our C row
  std::map<uint32_t, int> pictureOf;  // RTP timestamp -> picture number
  bool ok = false;
  Clip() {
    if (!test::haveFfmpeg() || !dir.ok()) return;
    const std::string m4v = dir.file("clip.m4v");
    if (test::run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v " + std::to_string(kFrames) +
                  " -threads 1 -c:v mpeg4 -bf 0 -g " + std::to_string(kKeyInterval) + " -q:v 3 -f m4v " + m4v) != 0)
      return;
    test::RtpCapture cap;
    if (!test::captureRtp("-f m4v -i " + m4v + " -c:v copy -f rtp", cap)) return;
    if (test::run("ffmpeg -nostdin -y -f m4v -i " + m4v + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                  dir.file("ref.yuv")) != 0)
      return;
    const std::vector<uint8_t> yuv = test::readFile(dir.file("ref.yuv"));
    const size_t frame = size_t(kW) * kH * 3 / 2;
    for (size_t at = 0; at + frame <= yuv.size(); at += frame) {
      const uint8_t* y = yuv.data() + at;
      const uint8_t* u = y + size_t(kW) * kH;
      const uint8_t* v = u + size_t(kW) * kH / 4;
      const size_t base = reference.size();
      reference.resize(base + size_t(kW) * kH * 4);
      for (int r = 0; r < kH; ++r)
        bgraRowC(y + size_t(r) * kW, u + size_t(r / 2) * (kW / 2), v + size_t(r / 2) * (kW / 2),
                 reference.data() + base + size_t(r) * kW * 4, kW);
    }
    rtp = std::move(cap.rtp);
    // Numbering that does not pass 0 (a last number of 0 is not checked for loss).
    test::renumber(rtp, 1000);
    for (const auto& d : rtp) {
      const uint32_t ts = (uint32_t(d[4]) << 24) | (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | d[7];
      pictureOf.emplace(ts, int(pictureOf.size()));
    }
    ok = reference.size() == size_t(kFrames) * kW * kH * 4 && pictureOf.size() == size_t(kFrames);
  }
  double mad(int picture, const std::vector<uint8_t>& bgra) const {
    const uint8_t* ref = reference.data() + size_t(picture) * kW * kH * 4;
    double sum = 0;
    for (size_t i = 0; i < size_t(kW) * kH; ++i)
      for (int c = 0; c < 3; ++c) sum += std::abs(int(ref[i * 4 + c]) - int(bgra[i * 4 + c]));
    return sum / (double(kW) * kH * 3);
  }
};

// Learns which coded picture the decode thread is about to show: the recorder hook sees every
// assembled picture with its RTP timestamp just before it is decoded.
struct PictureTracker : RecordingSink {
  uint32_t lastTimestamp = 0;
  void allowStart() override {}
  void videoPicture(const uint8_t*, size_t, bool, uint8_t, uint32_t timestamp) override { lastTimestamp = timestamp; }
};

struct Shown {
  int picture;
  double mad;
};

// The relay's plan: which datagrams go out, in which order and when (ms after the start).
struct Send {
  size_t datagram;
  int atMs;
};

std::vector<Send> impairedPlan(const Clip& clip, std::mt19937& rng, int* dropped, int* swapped) {
  std::uniform_real_distribution<double> chance(0, 1);
  std::uniform_int_distribution<int> jitter(0, kJitterMs);
  std::vector<Send> plan;
  for (size_t i = 0; i < clip.rtp.size(); ++i) {
    const auto& d = clip.rtp[i];
    const uint32_t ts = (uint32_t(d[4]) << 24) | (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | d[7];
    const int picture = clip.pictureOf.at(ts);
    const bool impaired = picture < kCleanFrom;
    if (impaired && chance(rng) < kLoss) {
      ++*dropped;
      continue;
    }
    plan.push_back({i, picture * kFrameMs + jitter(rng)});
    if (impaired && plan.size() >= 2 && chance(rng) < kReorder) {
      std::swap(plan[plan.size() - 1].datagram, plan[plan.size() - 2].datagram);
      ++*swapped;
    }
  }
  // Jitter delays datagrams but keeps their order; the swaps above are the reordering.
  for (size_t i = 1; i < plan.size(); ++i) plan[i].atMs = std::max(plan[i].atMs, plan[i - 1].atMs);
  return plan;
}

TEST(Impairment, BrokenPicturesAreNeverShownAndPicturesReturnAfterTheLoss) {
  static Clip clip;
  if (!clip.ok) GTEST_SKIP() << "ffmpeg could not produce the test clip";

  MediaTable table;
  PortAllocator ports(udpPortInUse, 40750);
  {
    std::lock_guard g(table.tableLock());
    MediaSession& s = table.use(0);
    s.callHandle = 1;
    s.mediaAddress = kCameraAddress;
    ASSERT_EQ(1, s.openSockets(monotonicMs(), ports));
  }
  const uint16_t videoPort = table.session(0)->localVideoPort;

  std::mutex lock;
  std::condition_variable changed;
  std::vector<Shown> shown;
  std::string log;
  setLogSink([&](std::string_view s) {
    std::lock_guard g(lock);
    log += s;
  });
  struct SinkReset {
    ~SinkReset() { setLogSink({}); }
  } sinkReset;
  PictureTracker tracker;
  PictureHandoff handoff;
  handoff.setNotify([&] {
    // Decode thread, right after the picture was handed over.
    if (!handoff.take()) return;
    auto it = clip.pictureOf.find(tracker.lastTimestamp);
    const int picture = it == clip.pictureOf.end() ? -1 : it->second;
    const double mad = picture < 0 ? 1e9 : clip.mad(picture, handoff.front().bgra);
    std::lock_guard g(lock);
    shown.push_back({picture, mad});
    changed.notify_all();
  });
  MediaReceiver receiver(table);
  receiver.start();
  VideoChannel channel(table, 0, handoff, nullptr);
  ASSERT_EQ(0, channel.initialise());
  channel.setRecorder(&tracker);
  channel.start();

  std::mt19937 rng(7210);
  int dropped = 0, swapped = 0;
  const std::vector<Send> plan = impairedPlan(clip, rng, &dropped, &swapped);
  {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, kCameraAddress, &from.sin_addr);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(videoPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = std::chrono::steady_clock::now();
    for (const Send& s : plan) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(s.atMs));
      const Datagram& d = clip.rtp[s.datagram];
      sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(fd);
  }
  {
    std::unique_lock g(lock);
    changed.wait_for(g, std::chrono::seconds(20),
                     [&] { return !shown.empty() && shown.back().picture == kFrames - 1; });
  }
  channel.stop();
  receiver.stop();

  std::lock_guard g(lock);
  ASSERT_GT(dropped, 0);
  ASSERT_GT(swapped, 0);
  EXPECT_NE(std::string::npos, log.find("packet loss"));
  EXPECT_EQ(std::string::npos, log.find("damnit"));
  // Every picture shown is the camera's picture, whole.
  std::set<int> seen;
  for (const Shown& s : shown) {
    ASSERT_GE(s.picture, 0) << "a picture of no known timestamp was shown";
    // Byte for byte ffmpeg's picture (the same decoder, our conversion).
    EXPECT_EQ(0.0, s.mad) << "picture " << s.picture;
    EXPECT_TRUE(seen.insert(s.picture).second) << "picture " << s.picture << " shown twice";
  }
  // After the loss stops: the first picture within one key-frame interval, then every one.
  auto first = std::find_if(shown.begin(), shown.end(), [](const Shown& s) { return s.picture >= kCleanFrom; });
  ASSERT_NE(first, shown.end()) << "no picture after the impairment stopped";
  EXPECT_LE(first->picture, kCleanFrom + kKeyInterval);
  for (int p = first->picture; p < kFrames; ++p) EXPECT_EQ(1u, seen.count(p)) << "picture " << p << " not shown";
  std::printf("impairment: %d datagrams dropped, %d swapped, %zu of %d pictures shown, first after the loss: %d\n",
              dropped, swapped, shown.size(), kFrames, first->picture);
}

}  // namespace
}  // namespace orv::media
