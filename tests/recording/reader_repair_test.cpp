// The reader on other writers' files, and the repair of a recording whose writer was killed.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "rec_test_util.h"
#include "recording/avi_reader.h"
#include "recording/avi_repair.h"
#include "recording/recorder.h"

namespace orv::recording {
namespace {

using test::ScratchDir;

TEST(AviReader, ReadsFilesOfFfmpegWithTheirIndex) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  struct Row { const char* codec; const char* size; const char* tag; uint32_t handler; };
  const Row rows[] = {{"mpeg4 -vtag XVID", "352x288", "XVID", avi::kHandlerXvid},
                      {"h263", "176x144", "H263", avi::kHandlerH263}};
  for (const Row& row : rows) {
    ScratchDir dir;
    const std::string f = dir.file("ff.avi");
    ASSERT_EQ(0, test::run(std::string("ffmpeg -y -f lavfi -i testsrc=size=") + row.size +
                           ":rate=10 -f lavfi -i sine=sample_rate=8000 -t 3 -c:v " + row.codec +
                           " -c:a pcm_alaw -ar 8000 -ac 1 " + f));
    const std::string packets = test::capture("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                              "stream=nb_read_packets -of csv=p=0 " + f);
    AviReader r;
    ASSERT_EQ(AviReader::Error::None, r.open(f)) << row.tag;
    EXPECT_EQ(r.videoHandler(), row.handler);
    EXPECT_EQ(std::to_string(r.width()) + "x" + std::to_string(r.height()), row.size);
    EXPECT_DOUBLE_EQ(r.frameRate(), 10.0);
    EXPECT_EQ(std::to_string(r.video().size()) + "\n", packets);
    EXPECT_EQ(r.audioFormat(), avi::kFormatALaw);
    // A-law takes one byte per sample, so three seconds at 8000 samples a second must add up to
    // 24000 bytes over the whole index.
    EXPECT_EQ(r.audioBytes(), 3u * 8000);
    // The first picture is where the index says: a coded picture's start.
    std::vector<uint8_t> first;
    ASSERT_TRUE(r.read(r.video()[0], first));
    ASSERT_GE(first.size(), 4u);
    // An MPEG-4 start code (00 00 01) and an H.263 picture start (00 00 80 to 83) share their
    // first two bytes, so one check serves both rows. An index offset wrong by a chunk header
    // would show here.
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[1], 0);
  }
}

TEST(AviReader, RefusesWhatItCannotPlay) {
  ScratchDir dir;
  AviReader r;
  EXPECT_EQ(AviReader::Error::Open, r.open(dir.file("missing.avi")));
  test::writeFile(dir.file("text.avi"), "RIFF not really an avi file at all");
  EXPECT_EQ(AviReader::Error::NotAvi, r.open(dir.file("text.avi")));
  // A header whose sizes point far past the end.
  std::vector<uint8_t> d(64, 0);
  // The literal is split before AVI because \x7fA would be read as one longer hex escape. The
  // signature is accepted, so the answer is NoVideo and not NotAvi, and the three sizes of
  // 0x7FFFFFFF must not lead the reader past the 64 bytes.
  std::memcpy(d.data(), "RIFF\xff\xff\xff\x7f" "AVI LIST\xff\xff\xff\x7fhdrlavih\xff\xff\xff\x7f", 32);
  EXPECT_EQ(AviReader::Error::NoVideo, r.openMemory(d));
}

// A recording process killed in the middle of its file: the repair rebuilds header and index,
// and the file plays up to its last whole chunk.
TEST(Repair, RecordingKilledMidFilePlaysAfterRepair) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  ScratchDir dir;
  // 30 time ticks a second at 10 pictures a second: the duration check at the end fails if the
  // repair takes the tick rate for the picture rate, as 75 pictures would then last 2.5 seconds
  // and not 7.5.
  const test::CodedStream s = test::encodeStream(dir, "mpeg4", 352, 288, 10, 3.0, 10, 30);
  const auto audio = test::alawChunks(dir, 3.0);
  ASSERT_EQ(s.pictures.size(), 30u);
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  // The fork comes before a Recorder exists. The child leaves through _exit, which runs no
  // destructors, so it cannot delete the scratch folder the parent still needs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    RecordingStore store(dir.file("rec.dat"), dir.path());
    Recorder rec(store);
    rec.setPictureSizeSource([] { return media::PictureSize{352, 288}; });
    if (rec.start(dir.path(), "file", RecorderSettings{}) != kRecordOk) ::_exit(3);
    rec.flush();
    const std::string path = rec.currentFile() + "\n";
    if (::write(fds[1], path.data(), path.size()) < 0) ::_exit(4);
    // The stream again and again, as a camera sends it, until killed.
    for (uint32_t n = 0;; ++n) {
      const size_t i = n % s.pictures.size();
      if (s.key[i]) rec.allowStart();
      rec.videoPicture(s.pictures[i].data(), s.pictures[i].size(), s.key[i], 96, 0);
      // Five chunks of 20 ms match the 100 ms of one picture. 30 pictures use 150 chunks, the
      // three seconds of sound, so both wrap together.
      for (int k = 0; k < 5; ++k)
        if (rec.acceptsAudio()) rec.audioPayload(audio[(n * 5 + k) % audio.size()].data(), 160, 8);
      // The flush must come before the report: the parent takes the number as pictures already
      // handled by the writer and later demands at least that many from the repair.
      rec.flush();
      const uint32_t done = n + 1;
      if (::write(fds[1], &done, sizeof done) < 0) ::_exit(5);
    }
  }
  ::close(fds[1]);
  std::string path;
  // Byte by byte, so that nothing of the binary counters following the newline is swallowed with
  // the path.
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') path += c;
  uint32_t written = 0;
  // Ends at 75 pictures, or on a short read if the child died early; that works because the parent
  // has closed its own write end.
  while (written < 75 && ::read(fds[0], &written, sizeof written) == sizeof written) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(written, 75u);

  EXPECT_TRUE(AviReader::needsRepair(path));
  const RepairResult res = repairAvi(path);
  ASSERT_TRUE(res.repaired) << res.error;
  EXPECT_GE(res.pictures, written);
  EXPECT_FALSE(AviReader::needsRepair(path));
  EXPECT_FALSE(repairAvi(path).repaired) << "a sound file is left alone";

  AviReader r;
  ASSERT_EQ(AviReader::Error::None, r.open(path));
  EXPECT_EQ(r.videoHandler(), avi::kHandlerXvid);
  EXPECT_EQ(r.width(), 352);
  const double duration = std::stod(test::capture("ffprobe -v error -select_streams v:0 -show_entries "
                                                  "stream=duration -of csv=p=0 " + path));
  EXPECT_GE(duration, written / 10.0 - 1.0);
  const std::string errors = test::capture("ffmpeg -nostdin -v error -i " + path + " -f null -", true);
  EXPECT_EQ(errors, "");
}

TEST(Repair, RebuildsTheDescriptionFromThePicturesWhenTheHeaderIsLost) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  ScratchDir dir;
  const test::CodedStream s = test::encodeStream(dir, "h263", 176, 144, 10, 1.0);
  const std::string f = dir.file("writing.avi"), crashed = dir.file("filer_2020-1-1_0-0-0.avi");
  AviWriter w;
  // Size zero and the Xvid handler do not fit this H.263 stream, so the right values found below
  // can come only from the pictures.
  ASSERT_TRUE(w.open(f, 0, 0, avi::kHandlerXvid));
  for (const auto& p : s.pictures) ASSERT_TRUE(w.writeVideo(p.data(), p.size()));
  // What the disk holds when the writer's process dies now, with the header area lost as well
  // and the last chunk torn.
  std::vector<uint8_t> d = test::readFile(f);
  // The writer is still open; equal sizes show that its bytes reach the file without a close, as
  // the simulated crash needs.
  ASSERT_EQ(d.size(), w.fileSize());
  std::fill(d.begin(), d.begin() + 2036, 0);
  // Three bytes are more than a chunk's padding byte, so the last picture itself is incomplete: of
  // ten pictures nine remain, and what is left of the tenth is cut.
  d.resize(d.size() - 3);
  test::writeFile(crashed, std::string(d.begin(), d.end()));
  const RepairResult res = repairAvi(crashed);
  ASSERT_TRUE(res.repaired) << res.error;
  EXPECT_EQ(res.pictures, s.pictures.size() - 1);
  EXPECT_GT(res.bytesCut, 0u);
  AviReader r;
  ASSERT_EQ(AviReader::Error::None, r.open(crashed));
  EXPECT_EQ(r.videoHandler(), avi::kHandlerH263);
  EXPECT_EQ(r.width(), 176);
  EXPECT_EQ(r.height(), 144);
  EXPECT_EQ(test::capture("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,nb_frames -of csv=p=0 " + crashed),
            "h263," + std::to_string(s.pictures.size() - 1) + "\n");
}

}  // namespace
}  // namespace orv::recording
