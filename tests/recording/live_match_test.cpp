// The recording a view makes holds the pictures the view shows: a camera's RTP stream goes
// through the live channel (assembly, our decoders, the shown picture) with the recorder on it;
// ffmpeg decodes the AVI, our colour conversion turns its pictures into what a view would show,
// and they must be the very pictures the channel showed.
#include <gtest/gtest.h>

#include <mutex>

#include "media/picture_handoff.h"
#include "media/video_channel.h"
#include "media/yuv_convert.h"
#include "rec_test_util.h"
#include "recording/recorder.h"
#include "rtp_capture.h"

namespace orv::recording {
namespace {

using test::ScratchDir;
using Bgra = std::vector<uint8_t>;

// Drops a picture equal to the one before (what ffmpeg shows for a filler frame).
std::vector<Bgra> distinct(std::vector<Bgra> v) {
  std::vector<Bgra> out;
  for (auto& p : v)
    if (out.empty() || out.back() != p) out.push_back(std::move(p));
  return out;
}

// ffmpeg's decode of a file's video, each picture converted to BGRA as the view converts.
std::vector<Bgra> ffmpegPictures(const ScratchDir& dir, const std::string& file, int w, int h, std::string* errors) {
  const std::string yuv = dir.file("decoded.yuv"), err = dir.file("decoded.err");
  test::run("ffmpeg -y -v error -i " + file + " -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + yuv +
            " 2>" + err);
  *errors = test::capture("cat " + err);
  const std::vector<uint8_t> d = test::readFile(yuv);
  const size_t frame = size_t(w) * h * 3 / 2;
  std::vector<Bgra> out;
  for (size_t at = 0; at + frame <= d.size(); at += frame) {
    const uint8_t* y = d.data() + at;
    const media::YuvPlanes planes{y, y + size_t(w) * h, y + size_t(w) * h * 5 / 4, w, w / 2};
    Bgra bgra(size_t(w) * h * 4);
    media::convertYuv420(bgra.data(), w * 4, planes, w, h, media::kCspBGRA);
    out.push_back(std::move(bgra));
  }
  return out;
}

double meanDifference(const Bgra& a, const Bgra& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (i % 4 != 3) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / (double(a.size()) * 3 / 4);
}

struct Case {
  const char* name;
  std::string source;  // an ffmpeg command making the stream's file in {DIR}, or empty
  std::string rtp;     // ffmpeg's arguments up to its RTP output
  int width, height;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LiveMatch : public ::testing::TestWithParam<Case> {};

TEST_P(LiveMatch, RecordedPicturesAreThePicturesTheViewShowed) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const Case c = GetParam();
  ScratchDir dir;
  media::test::RtpCapture cap;
  auto inDir = [&dir](std::string s) {
    for (size_t at; (at = s.find("{DIR}")) != std::string::npos;) s.replace(at, 5, dir.path());
    return s;
  };
  if (!c.source.empty()) {
    ASSERT_EQ(0, test::run(inDir(c.source)));
  }
  ASSERT_TRUE(media::test::captureRtp(inDir(c.rtp), cap));
  const auto audio = test::alawChunks(dir, 3.0);

  // The live channel with the recorder on it, fed straight (the decode thread's work).
  media::MediaTable table;
  media::PictureHandoff handoff;
  std::mutex lock;
  std::vector<Bgra> shown;
  handoff.setNotify([&] {
    std::lock_guard g(lock);
    if (handoff.take()) shown.push_back(handoff.front().bgra);
  });
  media::VideoChannel channel(table, 0, handoff, nullptr);
  ASSERT_EQ(0, channel.initialise());
  RecordingStore store(dir.file("rec.dat"), dir.path());
  Recorder rec(store);
  channel.setRecorder(&rec);
  rec.setPictureSizeSource([&] { return channel.size(); });
  channel.start(false);
  // The recording starts once the view shows pictures, as REC would.
  size_t a = 0, pictures = 0;
  bool started = false;
  for (const auto& d : cap.rtp) {
    if (!started && channel.picturesShown() > 0) {
      std::string msg;
      ASSERT_EQ(kRecordOk, rec.start(dir.path(), "file", RecorderSettings{}, &msg)) << msg;
      rec.flush();
      started = true;
    }
    channel.handleDatagram(d.data(), d.size());
    if (!media::test::markerOf(d)) continue;
    ++pictures;
    // 10 pictures a second, 50 sound chunks.
    for (int k = 0; k < 5 && a < audio.size(); ++k, ++a)
      if (rec.acceptsAudio()) rec.audioPayload(audio[a].data(), audio[a].size(), 8);
  }
  const std::string path = rec.currentFile();
  rec.stop();
  rec.flush();
  channel.stop();
  ASSERT_TRUE(started);
  ASSERT_FALSE(path.empty());
  EXPECT_GT(rec.fillersWritten(), 0u) << "the file mixes pictures and filler frames";

  std::string errors;
  const std::vector<Bgra> recorded = distinct(ffmpegPictures(dir, path, c.width, c.height, &errors));
  EXPECT_EQ(errors, "");
  std::lock_guard g(lock);
  ASSERT_EQ(pictures, 30u);
  // Recorded from the first key frame after REC: the last pictures the view showed.
  ASSERT_GE(recorded.size(), 10u);
  ASSERT_LE(recorded.size(), shown.size());
  const size_t first = shown.size() - recorded.size();
  for (size_t i = 0; i < recorded.size(); ++i) {
    const Bgra& live = shown[first + i];
    ASSERT_EQ(live.size(), size_t(c.width) * c.height * 4);
    ASSERT_EQ(recorded[i].size(), live.size());
    // The view and ffmpeg decode with the same decoder and convert with the same tables.
    EXPECT_TRUE(recorded[i] == live) << "picture " << i << " differs by " << meanDifference(recorded[i], live);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, LiveMatch,
    ::testing::Values(
        // The camera's MPEG-4 carries its configuration in the stream (a file first, then RTP).
        Case{"Mpeg4",
             "ffmpeg -y -f lavfi -i testsrc=size=352x288:rate=10 -frames:v 30 -threads 1 -g 10 -c:v mpeg4 -bf 0 "
             "-f m4v {DIR}clip.m4v",
             "-f m4v -i {DIR}clip.m4v -c:v copy -f rtp", 352, 288},
        Case{"H263", "",
             "-f lavfi -i testsrc=size=176x144:rate=10 -frames:v 30 -threads 1 -g 10 -c:v h263 -ps 500 -mb_info 500 "
             "-f rtp -rtpflags rfc2190",
             176, 144}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orv::recording
