// Recording four D1 views at once, beside the decode it rides on:
// 1. CPU per picture: the views' decode of the D1 clip (libavcodec and the conversion to BGRA), against four recorders taking the same
//    pictures and the sound beside them (A-law, 8 kHz, 20 ms chunks: 5 chunks every 3 pictures;
//    the decode thread's copy and the writer threads' file work, files on disk).
// 2. The live chain (loopback UDP, receive thread, four decode threads, each view with its
//    A-law sound) for 10 s without and with a recorder on every view: pictures shown, and the
//    CPU of the whole process.
// Usage: bench_recording [folder for the files, default /var/tmp]
#include <QGuiApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "bench_clip.h"
#include "common/stream_sender.h"
#include "media/audio_player.h"
#include "media/mpeg4_headers.h"
#include "media/video_channel.h"
#include "media/video_decoder.h"
#include "media/yuv_convert.h"
#include "recording/recorder.h"

using namespace orv::media;
using namespace orv::media::bench;
namespace rec = orv::recording;

namespace {

constexpr int kViews = 4;

struct Folder {
  std::filesystem::path path;
  explicit Folder(const std::string& parent) {
    std::string t = parent + "/orv_bench_rec_XXXXXX";
    if (char* d = mkdtemp(t.data())) path = d;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string() + "/"; }
};

double decodeMsPerPicture(const std::vector<std::vector<uint8_t>>& pics) {
  VideoDecoder x;
  if (!x.create(VideoDecoder::kMpeg4)) return -1;
  std::vector<uint8_t> out(size_t(720) * 576 * 4);
  const double c0 = cpuSeconds();
  for (const auto& p : pics)
    if (x.decode(p.data(), p.size()) == 1 && x.width() == 720 && x.height() == 576)
      convertYuv420(out.data(), 0, x.planes(), 720, 576, kCspBGRA);
  return (cpuSeconds() - c0) * 1000.0 / double(pics.size());
}

// Four recorders take every picture, as four decode threads would; the process CPU until the
// files are closed, per picture and view.
double recordMsPerPicture(const std::vector<std::vector<uint8_t>>& pics, const std::vector<bool>& key,
                          const std::string& parent, uint64_t* bytes) {
  Folder dir(parent);
  rec::RecordingStore store(dir.str() + "rec.dat", dir.str());
  std::vector<std::unique_ptr<rec::Recorder>> recs;
  for (int v = 0; v < kViews; ++v) {
    recs.push_back(std::make_unique<rec::Recorder>(store));
    recs.back()->setPictureSizeSource([] { return PictureSize{720, 576}; });
  }
  const std::vector<uint8_t> chunk(kAlawChunkBytes, 0xD5);
  const double c0 = cpuSeconds();
  for (auto& r : recs) r->start(dir.str(), "file", rec::RecorderSettings{});
  for (auto& r : recs) r->flush();  // started: the pictures are taken from the first one
  size_t chunks = 0;
  for (size_t i = 0; i < pics.size(); ++i) {
    for (auto& r : recs) {
      if (key[i]) r->allowStart();
      r->videoPicture(pics[i].data(), pics[i].size(), key[i], 96, 0);
    }
    // The sound of the time up to this picture: 50 chunks a second beside 30 pictures.
    for (; chunks * 30 < (i + 1) * 50; ++chunks)
      for (auto& r : recs)
        if (r->acceptsAudio()) r->audioPayload(chunk.data(), chunk.size(), 8);
  }
  for (auto& r : recs) r->stop();
  for (auto& r : recs) r->flush();  // the files are closed
  const double ms = (cpuSeconds() - c0) * 1000.0 / double(pics.size() * kViews);
  *bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    if (e.path().extension() == ".avi") *bytes += e.file_size();
  return ms;
}

struct LiveResult {
  int sent = 0, shown = 0;
  double cpu = 0, wall = 0;
  uint32_t dropped = 0;
  uint64_t soundRecorded = 0;  // A-law chunks written, all views
};

LiveResult runLive(const std::vector<Datagram>& rtp, uint16_t firstPort, bool recording, const std::string& parent) {
  const int fps = 30, seconds = 10;
  LiveResult res;
  Folder dir(parent);
  rec::RecordingStore store(dir.str() + "rec.dat", dir.str());
  MediaTable table;
  const std::vector<ViewPorts> ports = openViews(table, kViews, firstPort);
  if (ports.empty()) return res;
  MediaReceiver receiver(table);
  receiver.start();
  std::vector<std::unique_ptr<PictureHandoff>> handoffs;
  std::vector<std::unique_ptr<VideoChannel>> channels;
  std::vector<std::unique_ptr<ViewAudio>> sounds;
  std::vector<std::unique_ptr<rec::Recorder>> recs;
  std::atomic<int> shown{0};
  for (int i = 0; i < kViews; ++i) {
    handoffs.push_back(std::make_unique<PictureHandoff>());
    PictureHandoff* h = handoffs.back().get();
    h->setNotify([h, &shown] {
      if (h->take()) ++shown;
    });
    channels.push_back(std::make_unique<VideoChannel>(table, i, *h));
    VideoChannel* ch = channels.back().get();
    ch->initialise();
    // The view's sound: taken from the queue by the decode thread (no sound device here).
    sounds.push_back(std::make_unique<ViewAudio>(table, i, nullptr, i));
    ViewAudio* sound = sounds.back().get();
    ch->setAudioPass([sound] { sound->pass(); });
    if (recording) {
      recs.push_back(std::make_unique<rec::Recorder>(store));
      rec::Recorder* r = recs.back().get();
      ch->setRecorder(r);
      sound->setRecorder(r);
      ch->renderer().setPictureHook([r](const uint8_t* p, int w, int h) { r->shownPicture(p, w, h); });
      r->setPictureSizeSource([ch] { return ch->size(); });
      r->start(dir.str(), "file", rec::RecorderSettings{});
      r->flush();
    }
    ch->start();
  }
  const double cpu0 = cpuSeconds(), wall0 = wallSeconds();
  std::atomic<int> sent{0};
  std::vector<std::thread> senders = startPictureSenders(rtp, ports, fps, fps * seconds, sent);
  for (const ViewPorts& p : ports) senders.emplace_back([port = p.audio] { sendAlaw(port, seconds); });
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto& r : recs) r->stop();
  for (auto& r : recs) r->flush();
  res.cpu = cpuSeconds() - cpu0;
  res.wall = wallSeconds() - wall0;
  for (auto& c : channels) c->stop();
  receiver.stop();
  for (auto& r : recs) res.dropped += r->picturesDropped();
  res.soundRecorded = store.audioChunks;  // counted since the last of the four starts
  res.sent = sent;
  res.shown = shown;
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  setLogSink([](std::string_view) {});
  const std::string parent = argc > 1 ? argv[1] : "/var/tmp";
  const auto rtp = d1Clip(300, 30, "1M");
  const auto pics = codedPictures(rtp);
  if (pics.size() < 100) {
    std::printf("could not produce the D1 clip\n");
    return 1;
  }
  std::vector<bool> key;
  for (const auto& p : pics) key.push_back(mpeg4IsKeyFrame(p.data(), p.size()));

  std::printf("D1 (720x576) MPEG-4 at 1 Mbit/s, %zu pictures, files in %s, %u cores (%s)\n", pics.size(), parent.c_str(),
              std::thread::hardware_concurrency(), cpuModel().c_str());
  std::printf("CPU per picture, 5 alternating rounds:\n");
  std::printf("%8s %14s %24s %10s\n", "round", "decode (ms)", "record, 4 views (ms)", "share");
  std::vector<double> shares;
  for (int round = 1; round <= 5; ++round) {
    const double d = decodeMsPerPicture(pics);
    uint64_t bytes = 0;
    const double r = recordMsPerPicture(pics, key, parent, &bytes);
    shares.push_back(r / d);
    std::printf("%8d %14.3f %24.4f %9.2f%%\n", round, d, r, 100.0 * r / d);
  }
  std::sort(shares.begin(), shares.end());
  std::printf("median share of recording in the decode cost: %.2f%% (goal < 5%%)\n\n", 100.0 * shares[2]);

  std::printf("Live chain, four views, 30 fps and A-law sound (50 chunks/s), 10 s (loopback UDP, receive thread,\n"
              "four decode threads):\n");
  std::printf("%-18s %8s %8s %8s %10s %10s %15s\n", "", "sent", "shown", "shown %", "CPU (s)", "dropped",
              "sound recorded");
  uint16_t port = 47750;
  for (bool recording : {false, true, false, true}) {
    const LiveResult r = runLive(rtp, port, recording, parent);
    port = uint16_t(port + 100);
    std::printf("%-18s %8d %8d %7.1f%% %10.2f %10u %15llu\n", recording ? "with recording" : "without recording",
                r.sent, r.shown, r.sent ? 100.0 * r.shown / r.sent : 0.0, r.cpu, r.dropped,
                static_cast<unsigned long long>(r.soundRecorded));
  }
  return 0;
}
