// Motion events beside a recording: the side files the recorder writes, what a reader makes of
// good, torn and garbled ones, and the side file leaving with its recording.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "rec_test_util.h"
#include "recording/recorder.h"

namespace orv::recording {
namespace {

using test::ScratchDir;

TEST(MotionEventsFile, ReadsWhatIsThereAndNothingFromAFileThatIsNotOne) {
  struct Row {
    const char* name;
    std::string text;  // nullptr-like: "-" means no side file
    std::vector<MotionSpan> spans;
  } rows[] = {
      {"three events", "orvane-motion-events 1\n1000 11000\n30000 45500\n90000 100000\n",
       {{1000, 11000}, {30000, 45500}, {90000, 100000}}},
      {"out of order", "orvane-motion-events 1\n30000 40000\n0 10000\n", {{0, 10000}, {30000, 40000}}},
      {"torn last line", "orvane-motion-events 1\n1000 11000\n30000 45", {{1000, 11000}}},
      {"header only", "orvane-motion-events 1\n", {}},
      {"no side file", "-", {}},
      {"empty", "", {}},
      {"other header", "orvane-motion-events 2\n1000 2000\n", {}},
      {"garbage", "\x01\x02\xff\xfe\n1 2\n", {}},
      {"end before start", "orvane-motion-events 1\n5000 1000\n", {}},
      {"negative", "orvane-motion-events 1\n-5 1000\n", {}},
      {"three numbers", "orvane-motion-events 1\n1 2 3\n", {}},
      {"too large a number", "orvane-motion-events 1\n1 99999999999999999999999\n", {}},
      {"larger than a side file", "orvane-motion-events 1\n" + std::string(kMaxMotionEventsBytes, '1'), {}},
  };
  ScratchDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rec = dir.file("r" + std::to_string(++n) + ".avi");
    if (row.text != "-") test::writeFile(motionEventsPath(rec), row.text);
    EXPECT_EQ(readMotionEvents(rec), row.spans);
    EXPECT_EQ(hasMotionEvents(rec), !row.spans.empty());
  }
}

// Synthetic pictures: the recorder copies them as they are.
std::vector<uint8_t> picture(bool key) {
  std::vector<uint8_t> p(400, 0x55);
  p[0] = key ? 'K' : 'P';
  return p;
}

struct Rig {
  ScratchDir dir;
  std::string base = dir.path() + "OrvaneRec/";
  std::string folder = base + "1001_127.0.4.1/Recording/";
  RecordingStore store{dir.file("rec.dat"), base, [](const std::string&) { return uint64_t(100) << 30; }};
  Recorder rec{store};
  std::string file;

  Rig() {
    std::filesystem::create_directories(folder);
    rec.setPictureSizeSource([] { return media::PictureSize{352, 288}; });
    rec.setListener([this](const RecorderEvent& e) {
      if (e.type == RecorderEvent::Started) file = e.path;  // writer thread; read after flush()
    });
  }
  // n pictures at 30 a second of file time (no sound, so no filler frames).
  void feed(int n) {
    for (int i = 0; i < n; ++i) {
      const bool key = i % 30 == 0;
      if (key) rec.allowStart();
      const auto p = picture(key);
      rec.videoPicture(p.data(), p.size(), key, 96, 0);
    }
  }
  void motion() {
    MotionSettings md;  // record 0: no motion recording, the notice only marks the running one
    rec.motionEvent(folder, "file", RecorderSettings{}, md);
  }
};

// A manual recording with three motion events: the first of two notices (extended), one that
// runs past the end of the file (ended there), and one in between.
TEST(MotionEventsFile, TheRecorderWritesEachEventBesideItsRecording) {
  Rig r;
  ASSERT_EQ(r.rec.start(r.folder, "file", RecorderSettings{}), kRecordOk);
  r.rec.flush();  // the file is open: pictures are taken from here
  r.feed(30);  // 1 s
  r.motion();  // at 1000 ms
  r.feed(90);  // 4 s
  r.motion();  // at 4000 ms: extends the first event
  r.feed(600);  // 24 s: the first event ends at 14000 ms
  r.motion();   // at 24000 ms
  r.feed(600);  // 44 s
  r.motion();   // at 44000 ms, still open at the stop
  r.feed(60);   // 46 s
  r.rec.flush();
  const std::string file = r.file;
  ASSERT_FALSE(file.empty());
  // While the file is written, only the events that ended are in the side file.
  EXPECT_EQ(readMotionEvents(file), (std::vector<MotionSpan>{{1000, 14000}, {24000, 34000}}));
  r.rec.stop();
  r.rec.flush();
  EXPECT_EQ(readMotionEvents(file), (std::vector<MotionSpan>{{1000, 14000}, {24000, 34000}, {44000, 46000}}));
  struct stat st {};
  ASSERT_EQ(::stat(motionEventsPath(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, kRecordingFileMode);

  // A recording without motion has no side file.
  ASSERT_EQ(r.rec.start(r.folder, "file", RecorderSettings{}), kRecordOk);
  r.rec.flush();
  r.feed(60);
  r.rec.stop();
  r.rec.flush();
  ASSERT_NE(r.file, file);
  EXPECT_NE(::stat(motionEventsPath(r.file).c_str(), &st), 0);

  // The deletion for disk space takes the side file with the recording.
  std::string gone;
  ASSERT_EQ(r.store.deleteOldest(&gone), RecordingStore::DeleteResult::Deleted);
  EXPECT_EQ(gone, file);
  EXPECT_NE(::stat(motionEventsPath(file).c_str(), &st), 0);
}

// Files of a loop: an event open at the end of a file ends there and goes on in the next file
// for what is left of its hold, then ends.
TEST(MotionEventsFile, AnEventOpenAtALoopsNextFileGoesOnForTheRestOfItsHold) {
  Rig r;
  std::vector<std::string> files;
  r.rec.setListener([&](const RecorderEvent& e) {
    if (e.type == RecorderEvent::Started) files.push_back(e.path);  // writer thread; read after flush()
  });
  RecorderSettings s;
  s.loop = true;
  s.maxFileBytes = 400 * 150;  // 150 pictures (5 s) a file
  ASSERT_EQ(r.rec.start(r.folder, "file", s), kRecordOk);
  r.rec.flush();
  r.feed(120);  // 4 s
  r.motion();   // at 4000 ms: the event would end at 14000 ms
  r.feed(900);  // the file ends at 5000 ms; the next starts with the key frame at picture 150
  r.rec.stop();
  r.rec.flush();
  ASSERT_GE(files.size(), 4u);
  EXPECT_EQ(readMotionEvents(files[0]), (std::vector<MotionSpan>{{4000, 5000}}));
  EXPECT_EQ(readMotionEvents(files[1]), (std::vector<MotionSpan>{{0, 5000}}));  // 9 s of its 10 left
  EXPECT_EQ(readMotionEvents(files[2]), (std::vector<MotionSpan>{{0, 4000}}));
  EXPECT_EQ(readMotionEvents(files[3]), std::vector<MotionSpan>{});
}

}  // namespace
}  // namespace orv::recording
