// Clips exported from recordings, read back by ffprobe and decoded by ffmpeg: ffmpeg's own AVIs
// and ours (filler frames, A-law sound), whole and in part, and a cancelled export.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <map>

#include "rec_test_util.h"
#include "recording/avi_writer.h"
#include "recording/clip_export.h"

namespace orv::recording {
namespace {

using test::ScratchDir;

std::map<std::string, std::string> probe(const std::string& file, const std::string& stream,
                                         const std::string& entries) {
  std::map<std::string, std::string> m;
  for (const std::string& l :
       test::lines(test::capture("ffprobe -v error -count_packets -select_streams " + stream + " -show_entries " +
                                 entries + " -of default=nw=1 " + file))) {
    const size_t eq = l.find('=');
    if (eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return m;
}

std::string decodeErrors(const std::string& file) {
  return test::capture("ffmpeg -nostdin -v error -i " + file + " -f null -", true);
}

// The presentation times of the video packets, in seconds.
std::vector<double> pictureTimes(const std::string& file) {
  std::vector<double> t;
  for (const std::string& l : test::lines(test::capture("ffprobe -v error -select_streams v -show_entries "
                                                        "packet=pts_time -of csv=p=0 " + file)))
    t.push_back(std::atof(l.c_str()));
  std::sort(t.begin(), t.end());
  return t;
}

// The mean loudness of a file's sound in dB (ffmpeg's volumedetect).
double meanVolume(const std::string& file) {
  const std::string out = test::capture("ffmpeg -nostdin -i " + file + " -map 0:a -af volumedetect -f null -", true);
  const size_t at = out.find("mean_volume: ");
  return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + 13);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

size_t entriesIn(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    (void)e;
    ++n;
  }
  return n;
}

ExportResult run(const std::string& source, const std::string& target, int64_t startMs = 0, int64_t endMs = -1,
                 ExportContainer container = ExportContainer::Mp4) {
  std::atomic<bool> cancel{false};
  return exportClip(ExportRequest{source, target, startMs, endMs, container}, cancel);
}

// One of our recordings: a 10 fps MPEG-4 camera in a 30 fps file (two filler frames after each
// picture), with 20 ms A-law chunks beside it.
struct OurRecording {
  std::string path;
  std::vector<uint32_t> pictureIndex;  // the file index of each real picture
  std::vector<bool> key;
};

// still: a writer that keeps the file open (a recording still being written).
OurRecording writeOurRecording(const ScratchDir& dir, double seconds, AviWriter* still = nullptr) {
  OurRecording r;
  r.path = dir.file("filer_2026-12-18_9-30-0.avi");
  const test::CodedStream s = test::encodeStream(dir, "mpeg4", 352, 288, 10, seconds, 10);
  const auto sound = test::alawChunks(dir, seconds);
  AviWriter own;
  AviWriter& w = still ? *still : own;
  if (!w.open(r.path, 352, 288, avi::kHandlerXvid)) return r;
  w.setAudioFormat(avi::kFormatALaw);
  uint32_t index = 0;
  size_t chunk = 0;
  for (size_t i = 0; i < s.pictures.size(); ++i) {
    w.writeVideo(s.pictures[i].data(), s.pictures[i].size());
    r.pictureIndex.push_back(index++);
    r.key.push_back(s.key[i]);
    w.writeFiller();
    w.writeFiller();
    index += 2;
    for (int k = 0; k < 5 && chunk < sound.size(); ++k, ++chunk) w.writeAudio(sound[chunk].data(), sound[chunk].size());
  }
  if (!still) w.close();
  return r;
}

struct FfmpegCase {
  const char* name;
  const char* video;  // ffmpeg's encoder and tag options
  ExportContainer container;
  const char* extension;
  const char* codec;  // as ffprobe names the exported video
};

class ExportOfFfmpegAvi : public ::testing::TestWithParam<FfmpegCase> {};

// 4 s at 25 pictures a second with A-law sound: every picture and the sound's length arrive.
TEST_P(ExportOfFfmpegAvi, KeepsEveryPictureAndTheSoundAndDecodesCleanly) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const FfmpegCase& c = GetParam();
  ScratchDir dir;
  const std::string src = dir.file("src.avi"), out = dir.file(std::string("clip") + c.extension);
  ASSERT_EQ(test::run("ffmpeg -y -f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 "
                      "-t 4 " + std::string(c.video) + " -g 25 -bf 0 -c:a pcm_alaw -ac 1 " + src),
            0);
  const ExportResult r = run(src, out, 0, -1, c.container);
  ASSERT_EQ(r.error, ExportResult::Error::None) << r.message;
  EXPECT_EQ(r.pictures, 100u);
  EXPECT_FALSE(r.unindexed);

  const auto v = probe(out, "v", "stream=codec_name,width,height,nb_read_packets");
  EXPECT_EQ(v.at("codec_name"), c.codec);
  EXPECT_EQ(v.at("width"), "352");
  EXPECT_EQ(v.at("nb_read_packets"), "100");
  const auto a = probe(out, "a", "stream=codec_name,sample_rate,channels,duration");
  EXPECT_EQ(a.at("codec_name"), "aac");
  EXPECT_EQ(a.at("sample_rate"), "8000");
  EXPECT_EQ(a.at("channels"), "1");
  EXPECT_NEAR(std::atof(a.at("duration").c_str()), 4.0, 0.15);
  // The tone arrives as loud as it was (not silence, not a wrong scale).
  const double before = meanVolume(src), after = meanVolume(out);
  EXPECT_LT(before, -3.0);
  EXPECT_NEAR(after, before, 1.5);
  const std::vector<double> t = pictureTimes(out);
  ASSERT_EQ(t.size(), 100u);
  EXPECT_NEAR(t.back() - t.front(), 99 * 0.04, 0.002);
  EXPECT_EQ(decodeErrors(out), "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, ExportOfFfmpegAvi,
                         ::testing::Values(FfmpegCase{"Mpeg4", "-c:v mpeg4 -vtag XVID", ExportContainer::Mp4, ".mp4", "mpeg4"},
                                           FfmpegCase{"H263", "-c:v h263", ExportContainer::ThreeGp, ".3gp", "h263"},
                                           FfmpegCase{"H264", "-c:v libx264 -pix_fmt yuv420p -vtag H264",
                                                      ExportContainer::Mp4, ".mp4", "h264"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Export, H263IntoMp4IsRefusedWithTheWayOut) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  ScratchDir dir;
  const std::string src = dir.file("src.avi");
  ASSERT_EQ(test::run("ffmpeg -y -f lavfi -i testsrc=size=176x144:rate=25 -t 1 -c:v h263 " + src), 0);
  EXPECT_EQ(containerFor(avi::kHandlerH263), ExportContainer::ThreeGp);
  const ExportResult r = run(src, dir.file("clip.mp4"));
  EXPECT_EQ(r.error, ExportResult::Error::Container);
  EXPECT_NE(r.message.find("3GP"), std::string::npos) << r.message;
  EXPECT_FALSE(exists(dir.file("clip.mp4")));
}

// Filler frames leave, the real pictures keep their times from the file (0.1 s apart here).
TEST(Export, OurRecordingDropsFillersAndKeepsTheRecordingsTimes) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  ScratchDir dir;
  const OurRecording rec = writeOurRecording(dir, 6);
  ASSERT_EQ(rec.pictureIndex.size(), 60u);
  const std::string out = dir.file("clip.mp4");
  const ExportResult r = run(rec.path, out);
  ASSERT_EQ(r.error, ExportResult::Error::None) << r.message;
  EXPECT_EQ(r.pictures, 60u);
  EXPECT_EQ(r.durationMs, (rec.pictureIndex.back() + 1) * 1000 / 30);

  const std::vector<double> t = pictureTimes(out);
  ASSERT_EQ(t.size(), 60u);
  for (size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i] - t[0], rec.pictureIndex[i] / 30.0, 0.002) << i;
  const auto a = probe(out, "a", "stream=codec_name,duration");
  EXPECT_EQ(a.at("codec_name"), "aac");
  EXPECT_NEAR(std::atof(a.at("duration").c_str()), 6.0, 0.15);
  EXPECT_EQ(decodeErrors(out), "");
}

// A part from 2.05 s to 4.0 s starts at the key frame at or before 2.05 s (key frames every
// second here) and ends before 4.0 s.
TEST(Export, APartStartsAtTheKeyFrameBeforeItAndEndsBeforeItsEnd) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  ScratchDir dir;
  const OurRecording rec = writeOurRecording(dir, 6);
  ASSERT_TRUE(rec.key.size() > 40 && rec.key[20] && !rec.key[21]);
  const std::string out = dir.file("part.mp4");
  const ExportResult r = run(rec.path, out, 2050, 4000);
  ASSERT_EQ(r.error, ExportResult::Error::None) << r.message;
  EXPECT_EQ(r.firstMs, 2000);
  EXPECT_EQ(r.pictures, 20u);  // pictures 20 .. 39 (2.0 s .. 3.9 s)
  EXPECT_EQ(probe(out, "v", "stream=nb_read_packets").at("nb_read_packets"), "20");
  const std::vector<double> t = pictureTimes(out);
  ASSERT_EQ(t.size(), 20u);
  EXPECT_NEAR(t.back() - t.front(), 1.9, 0.002);
  EXPECT_NEAR(std::atof(probe(out, "a", "stream=duration").at("duration").c_str()), 2.0, 0.15);
  EXPECT_EQ(decodeErrors(out), "");

  // A part with no picture in it.
  const ExportResult none = run(rec.path, dir.file("none.mp4"), 7000, 8000);
  EXPECT_EQ(none.error, ExportResult::Error::Empty);
  EXPECT_FALSE(exists(dir.file("none.mp4")));
}

// A recording still being written has no index yet: the export takes what is there and says so.
TEST(Export, ARecordingStillBeingWrittenIsExportedUpToItsLastChunk) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  ScratchDir dir;
  AviWriter writing;
  const OurRecording rec = writeOurRecording(dir, 3, &writing);
  ASSERT_TRUE(writing.isOpen());
  const std::string out = dir.file("clip.mp4");
  const ExportResult r = run(rec.path, out);
  ASSERT_EQ(r.error, ExportResult::Error::None) << r.message;
  EXPECT_TRUE(r.unindexed);
  EXPECT_EQ(r.pictures, 30u);
  EXPECT_EQ(probe(out, "v", "stream=nb_read_packets").at("nb_read_packets"), "30");
  EXPECT_EQ(decodeErrors(out), "");
}

TEST(Export, CancelLeavesNoFileAndAnExistingTargetUntouched) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  ScratchDir dir;
  const OurRecording rec = writeOurRecording(dir, 4);
  const size_t before = entriesIn(dir.path());
  for (bool targetExists : {false, true}) {
    SCOPED_TRACE(targetExists);
    const std::string out = dir.file("clip.mp4");
    if (targetExists) test::writeFile(out, "the user's own file");
    std::atomic<bool> cancel{false};
    int calls = 0;
    const ExportResult r = exportClip(ExportRequest{rec.path, out}, cancel, [&](int perMille) {
      ++calls;
      if (perMille >= 500) cancel = true;  // half way
    });
    EXPECT_EQ(r.error, ExportResult::Error::Cancelled);
    EXPECT_GT(calls, 1);
    EXPECT_EQ(exists(out), targetExists);
    if (targetExists) {
      EXPECT_EQ(test::readFile(out).size(), std::string("the user's own file").size());
      std::filesystem::remove(out);
    }
    EXPECT_EQ(entriesIn(dir.path()), before);  // no temporary file left
  }
}

TEST(Export, FailuresSayWhy) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  ScratchDir dir;
  const OurRecording rec = writeOurRecording(dir, 1);
  test::writeFile(dir.file("text.avi"), "not a recording at all");
  struct Row {
    std::string source, target;
    ExportResult::Error error;
    const char* says;
  } rows[] = {
      {dir.file("missing.avi"), dir.file("a.mp4"), ExportResult::Error::Source, "cannot be opened"},
      {dir.file("text.avi"), dir.file("b.mp4"), ExportResult::Error::Source, "not a readable AVI"},
      {rec.path, dir.file("no/such/folder/c.mp4"), ExportResult::Error::Write, "No such file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const ExportResult r = run(row.source, row.target);
    EXPECT_EQ(r.error, row.error);
    EXPECT_NE(r.message.find(row.says), std::string::npos) << r.message;
    EXPECT_FALSE(exists(row.target));
  }
}

}  // namespace
}  // namespace orv::recording
