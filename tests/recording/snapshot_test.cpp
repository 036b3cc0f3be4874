// Snapshots: BMP files that an independent reader (ffmpeg) opens with the picture's pixels;
// manual, motion sequences and the 320 x 240 area-editor picture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "rec_test_util.h"
#include "recording/bmp_writer.h"
#include "recording/recorder.h"

namespace orv::recording {
namespace {

using test::ScratchDir;

// Blue, green and red follow different formulas, so swapped channels, flipped rows or a shifted
// row all show up in a comparison: pixel (1, 0) is B 3, G 0, R 1, while (0, 1) is B 0, G 5, R 1.
// Values wrap at 256 in larger pictures.
BgraPicture gradient(int w, int h) {
  BgraPicture p;
  p.width = w;
  p.height = h;
  p.pixels.resize(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* d = p.pixels.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
      d[0] = uint8_t(x * 3); d[1] = uint8_t(y * 5); d[2] = uint8_t(x + y); d[3] = 0xFF;
    }
  return p;
}

// ffmpeg's reading of a BMP as B, G, R bytes, top row first.
std::vector<uint8_t> ffmpegPixels(const std::string& bmp, const std::string& raw) {
  // Asking for bgr24 whatever the file's depth lets the 32-bit and 24-bit files be compared with
  // the same expected bytes.
  test::run("ffmpeg -y -v error -i " + bmp + " -f rawvideo -pix_fmt bgr24 " + raw);
  return test::readFile(raw);
}

TEST(Bmp, IsReadByAnotherReaderWithThePicturePixels) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  ScratchDir dir;
  for (int bits : {32, 24}) {
    // At 24 bits a row of 33 pixels takes 99 bytes and is padded to 100; a row of 64 takes 192 and
    // needs no padding.
    for (auto [w, h] : {std::pair{33, 7}, std::pair{64, 48}}) {  // odd width: padded rows
      const BgraPicture p = gradient(w, h);
      const std::string f = dir.file("p" + std::to_string(bits) + "_" + std::to_string(w) + ".bmp");
      ASSERT_TRUE(writeBmp(f, p, bits));
      const auto size = test::capture("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + f);
      EXPECT_EQ(size, std::to_string(w) + "," + std::to_string(h) + "\n") << bits;
      const std::vector<uint8_t> got = ffmpegPixels(f, f + ".raw");
      std::vector<uint8_t> want;
      // Copies three of each four bytes, leaving out alpha, which ffmpeg's output does not carry.
      for (size_t i = 0; i < p.pixels.size(); i += 4) want.insert(want.end(), p.pixels.begin() + long(i), p.pixels.begin() + long(i + 3));
      EXPECT_EQ(got, want) << bits << " bits, " << w << " wide";
    }
  }
}

// Member order matters: folder and store are built from dir, and rec from store and wall. The wall
// clock stands still, so all pictures of a test fall in the same second. The listener locks
// because events can arrive on another thread.
struct SnapRig {
  ScratchDir dir;
  std::string folder = dir.path();
  std::atomic<std::time_t> wall{1167987787};
  RecordingStore store{dir.file("rec.dat"), dir.path()};
  Recorder rec{store, Recorder::Clock{{}, [this] { return wall.load(); }}};
  std::mutex lock;
  std::vector<RecorderEvent> events;
  SnapRig() {
    rec.setListener([this](const RecorderEvent& e) {
      std::lock_guard<std::mutex> g(lock);
      events.push_back(e);
    });
  }
  std::tm local() const {
    std::tm t{};
    const std::time_t w = wall;
    localtime_r(&w, &t);
    return t;
  }
  // Tests look at files and events as soon as this returns, so the flush() must stay after the
  // last picture.
  void show(const BgraPicture& p, int times) {
    for (int i = 0; i < times; ++i) rec.shownPicture(p.pixels.data(), p.width, p.height);
    rec.flush();
  }
};

TEST(Snapshot, ManualSavesTheNextShownPictureOnceAndNeverReplacesOne) {
  SnapRig r;
  const BgraPicture pic = gradient(352, 288);
  // The path is handed out when the request is accepted, before the file is written by the next
  // shown picture.
  std::string path, msg;
  EXPECT_EQ(kRecordErrState, r.rec.snapshot(r.folder, "snap", &path, &msg)) << "no picture yet";
  r.show(pic, 1);
  ASSERT_EQ(kRecordOk, r.rec.snapshot(r.folder, "snap", &path, &msg));
  std::string again;
  EXPECT_EQ(kRecordErrState, r.rec.snapshot(r.folder, "snap", &again)) << "one pending at a time";
  // Three pictures are shown but one request is pending, so one file results; the event count
  // below would exceed 2 otherwise.
  r.show(pic, 3);
  const auto file = test::readFile(path);
  EXPECT_EQ(file, encodeBmp(pic.pixels.data(), 352, 288, 32));
  // The same second again: a second file, the first one kept.
  ASSERT_EQ(kRecordOk, r.rec.snapshot(r.folder, "snap", &again));
  r.show(pic, 1);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].type, RecorderEvent::SnapshotSaved);
  EXPECT_EQ(r.events[0].path, path);
  // Cutting four characters drops ".bmp", so a name x.bmp is followed by x_2.bmp.
  EXPECT_EQ(r.events[1].path, path.substr(0, path.size() - 4) + "_2.bmp");
  EXPECT_EQ(test::readFile(path), file);
  // The same mode as the recordings beside it: the user's own.
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, kRecordingFileMode);
}

// "snapshotnum" n saves n x 2 + 2 pictures, numbered from 1.
TEST(Snapshot, MotionSequencesTakeTheirCount) {
  // The totals are 2, 6 and 12. Showing 20 pictures exceeds them all, so a sequence ends by its
  // own limit and not for want of pictures.
  for (int num : {0, 2, 5}) {
    SnapRig r;
    MotionSettings md;
    md.snapshot = 1;
    md.snapshotNum = num;
    r.rec.motionEvent(r.folder, "file", RecorderSettings{}, md);
    r.rec.flush();
    EXPECT_FALSE(r.rec.recording()) << "record is 0";
    r.show(gradient(16, 16), 20);
    const int total = num * 2 + 2;
    // Goes one number past the total, to prove that no extra picture was saved.
    for (int i = 1; i <= total + 1; ++i)
      EXPECT_EQ(std::filesystem::exists(motionSnapshotName(motionSnapshotBase(r.folder + "file", r.local()), i)), i <= total)
          << "snapshotnum " << num << ", picture " << i;
  }
}

// The area editor is told when its picture is written, or why not; a newer request replaces
// one still waiting, and the replaced one hears of it.
TEST(Snapshot, AreaShotIsTheShownPictureAt320By240AndItsAskerIsTold) {
  SnapRig r;
  const std::string f = r.dir.file("mdshot.bmp");
  std::vector<std::pair<std::string, bool>> told;  // writer thread, read after flush()
  // who is copied into the callback because it runs after done() has returned.
  auto done = [&told](std::string who) {
    return [&told, who](bool ok, const std::string& error) {
      told.emplace_back(who, ok);
      if (!ok) {
        EXPECT_FALSE(error.empty()) << who;
      }
    };
  };
  r.rec.requestAreaShot(r.dir.file("first.bmp"), done("first"));
  r.rec.requestAreaShot(f, done("second"));
  r.show(gradient(704, 576), 1);
  const auto d = test::readFile(f);
  // 54 bytes of headers and 307200 of 32-bit pixels, 307254 in all.
  ASSERT_EQ(d.size(), 54u + 320 * 240 * 4);
  // Bytes 18 and 22 of a BMP hold width and height, little-endian.
  EXPECT_EQ(le32(d.data() + 18), 320u);
  EXPECT_EQ(le32(d.data() + 22), 240u);
  EXPECT_FALSE(std::filesystem::exists(r.dir.file("first.bmp")));
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.back().type, RecorderEvent::AreaShotSaved);

  // The folder does not exist, so the write fails and the asker hears of it through its callback.
  r.rec.requestAreaShot(r.dir.file("no-such-folder/mdshot.bmp"), done("unwritable"));
  r.show(gradient(704, 576), 1);
  // The order counts too: the replaced request is answered before the one that took its place.
  const std::vector<std::pair<std::string, bool>> want = {{"first", false}, {"second", true}, {"unwritable", false}};
  EXPECT_EQ(told, want);
}

}  // namespace
}  // namespace orv::recording
