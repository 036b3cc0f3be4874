// Export of a 10-minute D1 recording as an MP4 clip, beside reading the same file once:
// - read: AviReader opens the file and reads every chunk (the least an export must do);
// - export: exportClip() writes the whole recording (pictures copied, A-law sound to AAC);
// - pictures only: the same recording written without its sound, exported (the AAC share);
// - ffmpeg: the ffmpeg program's own remux of the same file (video copied, sound to AAC), for
//   scale.
// The recording is written by our AviWriter as the recorder does: the D1 clip's pictures at 30 a
// second, 5 A-law chunks of 20 ms every 3 pictures. Wall time and CPU time of each, three
// alternating rounds, the file warm in the page cache for all of them.
// Usage: bench_export [folder for the files, default /var/tmp]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_clip.h"
#include "media/mpeg4_headers.h"
#include "recording/avi_reader.h"
#include "recording/avi_writer.h"
#include "recording/clip_export.h"

using namespace orv::media::bench;
namespace rec = orv::recording;

namespace {

constexpr int kMinutes = 10;
constexpr int kPicturesPerSecond = 30;
constexpr int kRounds = 3;
constexpr size_t kChunkBytes = 160;  // 20 ms of A-law

struct Folder {
  std::filesystem::path path;
  explicit Folder(const std::string& parent) {
    std::string t = parent + "/orv_bench_export_XXXXXX";
    if (char* d = mkdtemp(t.data())) path = d;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const char* name) const { return (path / name).string(); }
};

struct Cost {
  double wall = 0, cpu = 0;
};

double childCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

bool writeRecording(const std::string& path, const std::vector<std::vector<uint8_t>>& pics, size_t* pictures,
                    bool withSound = true) {
  rec::AviWriter w;
  if (!w.open(path, 720, 576, rec::avi::kHandlerXvid)) return false;
  w.setAudioFormat(rec::avi::kFormatALaw);
  std::vector<uint8_t> sound(kChunkBytes);
  for (size_t i = 0; i < kChunkBytes; ++i) sound[i] = uint8_t(0xD5 ^ (i & 0x0F));  // a quiet A-law ripple
  const size_t total = size_t(kMinutes) * 60 * kPicturesPerSecond;
  for (size_t i = 0; i < total; ++i) {
    const auto& p = pics[i % pics.size()];
    if (!w.writeVideo(p.data(), p.size())) return false;
    if (withSound && i % 3 == 2)
      for (int k = 0; k < 5; ++k) w.writeAudio(sound.data(), sound.size());
  }
  *pictures = total;
  return w.close();
}

Cost readOnce(const std::string& path, uint64_t* bytes) {
  const double w0 = wallSeconds(), c0 = cpuSeconds();
  rec::AviReader r;
  *bytes = 0;
  if (r.open(path) != rec::AviReader::Error::None) return {};
  std::vector<uint8_t> buf;
  // In file order, as the export takes them.
  size_t a = 0;
  for (const auto& c : r.video()) {
    if (r.read(c, buf)) *bytes += buf.size();
    while (a < r.audio().size() && r.audio()[a].offset < c.offset)
      if (r.read(r.audio()[a++], buf)) *bytes += buf.size();
  }
  for (; a < r.audio().size(); ++a)
    if (r.read(r.audio()[a], buf)) *bytes += buf.size();
  return {wallSeconds() - w0, cpuSeconds() - c0};
}

Cost exportOnce(const std::string& path, const std::string& out, rec::ExportResult* result) {
  const double w0 = wallSeconds(), c0 = cpuSeconds();
  std::atomic<bool> cancel{false};
  *result = rec::exportClip(rec::ExportRequest{path, out}, cancel);
  return {wallSeconds() - w0, cpuSeconds() - c0};
}

Cost ffmpegOnce(const std::string& path, const std::string& out) {
  const double w0 = wallSeconds(), c0 = childCpuSeconds();
  const std::string cmd = "ffmpeg -nostdin -v error -y -i " + path + " -c:v copy -c:a aac -threads 1 " + out +
                          " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {-1, -1};
  return {wallSeconds() - w0, childCpuSeconds() - c0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string parent = argc > 1 ? argv[1] : "/var/tmp";
  const auto pics = codedPictures(d1Clip(300, 30, "1M"));
  if (pics.size() < 100) {
    std::printf("could not produce the D1 clip\n");
    return 1;
  }
  Folder dir(parent);
  const std::string path = dir.file("filer_2026-12-18_9-0-0.avi");
  size_t pictures = 0;
  if (!writeRecording(path, pics, &pictures)) {
    std::printf("could not write the recording in %s\n", parent.c_str());
    return 1;
  }
  const std::string silent = dir.file("filer_2026-12-18_10-0-0.avi");
  size_t silentPictures = 0;
  if (!writeRecording(silent, pics, &silentPictures, false)) {
    std::printf("could not write the recording in %s\n", parent.c_str());
    return 1;
  }
  const double megabytes = double(std::filesystem::file_size(path)) / 1048576.0;
  std::printf("Export of a %d-minute D1 (720x576) MPEG-4 recording at 1 Mbit/s with A-law sound: %zu pictures, "
              "%.1f MiB, files in %s, %u cores (%s)\n",
              kMinutes, pictures, megabytes, parent.c_str(), std::thread::hardware_concurrency(), cpuModel().c_str());
  std::printf("%6s %10s %10s %12s %12s %14s %14s %12s %12s %12s\n", "round", "read (s)", "read CPU", "export (s)",
              "export CPU", "pictures (s)", "pictures CPU", "ffmpeg (s)", "ffmpeg CPU", "export/read");
  std::vector<double> ratios, exportWall, readWall;
  rec::ExportResult last;
  for (int round = 1; round <= kRounds; ++round) {
    uint64_t bytes = 0;
    const Cost read = readOnce(path, &bytes);
    const Cost exp = exportOnce(path, dir.file("clip.mp4"), &last);
    rec::ExportResult silentResult;
    const Cost only = exportOnce(silent, dir.file("pictures.mp4"), &silentResult);
    const Cost ff = ffmpegOnce(path, dir.file("ffmpeg.mp4"));
    if (last.error != rec::ExportResult::Error::None) {
      std::printf("the export failed: %s\n", last.message.c_str());
      return 1;
    }
    const double ratio = exp.wall / std::max(read.wall, 1e-9);
    ratios.push_back(ratio);
    exportWall.push_back(exp.wall);
    readWall.push_back(read.wall);
    std::printf("%6d %10.3f %10.3f %12.3f %12.3f %14.3f %14.3f %12.3f %12.3f %11.1fx\n", round, read.wall, read.cpu,
                exp.wall, exp.cpu, only.wall, only.cpu, ff.wall, ff.cpu, ratio);
  }
  std::printf("median: read %.3f s, export %.3f s (%.0f x real time), export / read %.1fx; %u pictures and %.0f s of "
              "sound in the clip\n",
              median(readWall), median(exportWall), kMinutes * 60.0 / median(exportWall), median(ratios), last.pictures,
              double(last.soundSamples) / 8000.0);
  return 0;
}
