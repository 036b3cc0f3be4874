// Datagram-to-picture latency: from the moment the last datagram of a picture is handed to the
// socket (loopback, so it is in the receive socket's queue when sendto returns) to the moment the
// decoded picture is handed to the GUI (the PictureHandoff notice), median and 99th percentile,
// beside the decoder's own time for the same pictures. Goal: median within decode time + 2 ms.
// D1 MPEG-4 at 30 fps, 2 Mbit/s, one stream alone and the first of four at once.
#include <QGuiApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_clip.h"
#include "common/stream_sender.h"
#include "media/video_channel.h"

using namespace orv::media;
using namespace orv::media::bench;
using Clock = std::chrono::steady_clock;

namespace {

// RTP timestamps the sender writes: picture number times this step (90 kHz at 30 fps).
constexpr uint32_t kTimestampStep = 3000;
constexpr uint32_t kWarmUpPictures = 30;

// Learns which picture the decode thread is about to show from the recorder hook, which sees
// each assembled picture with its RTP timestamp just before the decode.
struct PictureTracker : RecordingSink {
  uint32_t lastTimestamp = 0;
  void allowStart() override {}
  void videoPicture(const uint8_t*, size_t, bool, uint8_t, uint32_t timestamp) override { lastTimestamp = timestamp; }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

int run(int views, const std::vector<Datagram>& rtp, uint16_t firstPort) {
  const int fps = 30, seconds = 10, pictures = fps * seconds;
  MediaTable table;
  const std::vector<ViewPorts> ports = openViews(table, views, firstPort);
  if (ports.empty()) return 1;
  MediaReceiver receiver(table);
  receiver.start();

  // Measured on view 0: the time its last datagram was sent, per picture.
  std::vector<Clock::time_point> lastSent(size_t(pictures) + 1);
  std::mutex lock;
  std::vector<double> latencyMs, decodeMs;
  std::vector<std::unique_ptr<PictureHandoff>> handoffs;
  std::vector<std::unique_ptr<PictureTracker>> trackers;
  std::vector<std::unique_ptr<VideoChannel>> channels;
  std::atomic<int> sentPictures{0};
  for (int i = 0; i < views; ++i) {
    handoffs.push_back(std::make_unique<PictureHandoff>());
    trackers.push_back(std::make_unique<PictureTracker>());
    channels.push_back(std::make_unique<VideoChannel>(table, i, *handoffs.back()));
    PictureHandoff* h = handoffs.back().get();
    PictureTracker* t = trackers.back().get();
    VideoChannel* c = channels.back().get();
    if (i == 0) {
      h->setNotify([&, h, t, c] {
        const auto now = Clock::now();
        if (!h->take()) return;
        const uint32_t picture = t->lastTimestamp / kTimestampStep;
        // The first second (decoder creation at the first key frame) is left out.
        if (picture <= kWarmUpPictures || int(picture) > sentPictures.load()) return;
        std::lock_guard g(lock);
        latencyMs.push_back(std::chrono::duration<double, std::milli>(now - lastSent[picture]).count());
        decodeMs.push_back(std::chrono::duration<double, std::milli>(c->lastDecodeTime()).count());
      });
    } else {
      h->setNotify([h] { h->take(); });
    }
    c->setRecorder(t);
    c->initialise();
    c->start();
  }

  const double cpu0 = cpuSeconds(), wall0 = wallSeconds();
  std::vector<std::thread> senders;
  for (int i = 0; i < views; ++i) {
    PictureSending how;
    how.fps = fps;
    how.timestampStep = kTimestampStep;
    if (i == 0)
      how.beforeLast = [&](uint32_t picture) {
        lastSent[picture] = Clock::now();
        sentPictures = int(picture);
      };
    senders.emplace_back([&rtp, &ports, i, how] { sendPictures(rtp, ports[size_t(i)].video, pictures, how); });
  }
  for (auto& t : senders) t.join();
  const double cpu = cpuSeconds() - cpu0, wall = wallSeconds() - wall0;
  for (auto& c : channels) c->stop();
  receiver.stop();

  std::lock_guard g(lock);
  const double medLat = percentile(latencyMs, 0.5), p99Lat = percentile(latencyMs, 0.99);
  const double medDec = percentile(decodeMs, 0.5), p99Dec = percentile(decodeMs, 0.99);
  std::printf("%d stream%s: %zu of %d pictures measured (after the first second); CPU %.0f%% of one core\n", views, views > 1 ? "s" : "",
              latencyMs.size(), pictures, 100.0 * cpu / wall);
  std::printf("  datagram to picture   median %6.2f ms   p99 %6.2f ms\n", medLat, p99Lat);
  std::printf("  decoder alone         median %6.2f ms   p99 %6.2f ms\n", medDec, p99Dec);
  size_t slow = 0;
  for (double l : latencyMs) slow += l > 50 ? 1 : 0;
  std::printf("  pictures later than 50 ms: %zu (a decode thread waiting for a CPU on a loaded machine "
              "falls behind and catches up)\n", slow);
  std::printf("  median difference %.2f ms (goal <= 2 ms): %s\n", medLat - medDec,
              medLat - medDec <= 2.0 ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  setLogSink([](std::string_view) {});
  auto rtp = d1Clip(60, 30, "2M");
  if (codedPictures(rtp).empty()) {
    std::printf("could not produce the D1 clip\n");
    return 1;
  }
  std::printf("Datagram-to-picture latency, D1 (720x576) MPEG-4, 30 fps, 2M bit/s, 10 s, %u cores (%s)\n",
              std::thread::hardware_concurrency(), cpuModel().c_str());
  int rc = run(1, rtp, 47050);
  rc |= run(4, rtp, 47150);
  return rc;
}
