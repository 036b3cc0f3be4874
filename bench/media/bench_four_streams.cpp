// Four simultaneous D1 30 fps MPEG-4 streams over loopback UDP through the receive thread and
// four decode threads: pictures shown against pictures sent (goal: at least 99.5 %), and the CPU
// used, at 1, 2 and 4 Mbit/s per stream.
#include <QGuiApplication>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bench_clip.h"
#include "common/stream_sender.h"
#include "media/video_channel.h"

using namespace orv::media;
using namespace orv::media::bench;

namespace {

int runStreams(const char* bitrate, uint16_t firstPort) {
  const int fps = 30, seconds = 10, views = 4;
  auto rtp = d1Clip(fps * 2, 30, bitrate);
  const size_t clipPictures = codedPictures(rtp).size();
  if (clipPictures == 0) {
    std::printf("could not produce the D1 clip\n");
    return 1;
  }

  MediaTable table;
  const std::vector<ViewPorts> ports = openViews(table, views, firstPort);
  if (ports.empty()) return 1;
  MediaReceiver receiver(table);
  receiver.start();
  std::vector<std::unique_ptr<PictureHandoff>> handoffs;
  std::vector<std::unique_ptr<VideoChannel>> channels;
  std::atomic<int> shown{0};
  std::mutex shownLock;
  std::condition_variable shownChanged;
  for (int i = 0; i < views; ++i) {
    handoffs.push_back(std::make_unique<PictureHandoff>());
    PictureHandoff* h = handoffs.back().get();
    h->setNotify([h, &shown, &shownLock, &shownChanged] {
      if (!h->take()) return;
      {
        std::lock_guard g(shownLock);
        ++shown;
      }
      shownChanged.notify_all();
    });
    channels.push_back(std::make_unique<VideoChannel>(table, i, *h));
    channels.back()->initialise();
    channels.back()->renderer().flags().recording = true;
    channels.back()->start();
  }

  const double cpu0 = cpuSeconds(), wall0 = wallSeconds();
  std::atomic<int> sent{0};
  std::vector<std::thread> senders = startPictureSenders(rtp, ports, fps, fps * seconds, sent);
  for (auto& t : senders) t.join();
  // The last pictures still in the queues: wait until they are shown, or for at most 2 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  {
    std::unique_lock g(shownLock);
    shownChanged.wait_until(g, until, [&] { return shown.load() >= sent.load(); });
  }
  const double cpu = cpuSeconds() - cpu0, wall = wallSeconds() - wall0;
  for (auto& c : channels) c->stop();
  receiver.stop();

  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("Four D1 (720x576) MPEG-4 streams at %d fps, %s bit/s each (%.0f datagrams/s per stream), %d s, "
              "%u cores (%s)\n",
              fps, bitrate, double(rtp.size()) * fps / double(clipPictures), seconds, cores, cpuModel().c_str());
  std::printf("pictures sent %d  shown %d  (%.1f%%)\n", sent.load(), shown.load(), 100.0 * shown / sent);
  std::printf("CPU used %.2f s in %.2f s: %.0f%% of one core, %.0f%% of the machine\n", cpu, wall,
              100.0 * cpu / wall, 100.0 * cpu / wall / cores);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  setLogSink([](std::string_view) {});
  // 1 Mbit/s is a camera's usual D1 rate; 4 Mbit/s its best quality.
  int rc = runStreams("1M", 46750);
  rc |= runStreams("2M", 46850);
  rc |= runStreams("4M", 46950);
  return rc;
}
