// The recording rules, driven through the recorder with a virtual clock and a virtual free-space
// source: maximum size and loop, filler frames, disk space, recpolicy, motion durations.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "rec_test_util.h"
#include "recording/avi_reader.h"
#include "recording/recorder.h"

namespace orv::recording {
namespace {

using test::ScratchDir;

// Synthetic coded pictures: the recorder copies them as they are; a key frame starts with 'K'.
std::vector<uint8_t> picture(size_t n, bool key, uint8_t fill) {
  // n must be at least 2 for tests that look at p[1]: the first byte is overwritten by the mark,
  // and the fill behind it tells later which picture landed in a file.
  std::vector<uint8_t> p(n, fill);
  p[0] = key ? 'K' : 'P';
  return p;
}

// The order of the members matters: store and rec hold callbacks that read freeBytes, ms, wall,
// eventLock and events, so these are declared earlier and destroyed later. The scratch folder
// comes first and is thus removed last, after the recorder is gone. Time and free space move only
// when a test changes them.
struct Rig {
  ScratchDir dir;
  std::string base = dir.path() + "OrvaneRec/";
  std::string folder = base + "1001_127.0.4.1/Recording/";
  std::atomic<uint64_t> freeBytes{uint64_t(100) << 30};
  std::atomic<int64_t> ms{1000};
  std::atomic<std::time_t> wall{1167987787};  // 2007-01-05 09:03:07 UTC
  std::mutex eventLock;
  std::vector<RecorderEvent> events;  // as the writer reported them (outlives the recorder)
  RecordingStore store{dir.file("rec.dat"), base, [this](const std::string&) { return freeBytes.load(); }};
  Recorder rec{store, Recorder::Clock{[this] { return ms.load(); }, [this] { return wall.load(); }}};

  Rig() {
    std::filesystem::create_directories(folder);
    rec.setPictureSizeSource([] { return media::PictureSize{352, 288}; });
    rec.setListener([this](const RecorderEvent& e) {
      std::lock_guard<std::mutex> g(eventLock);
      events.push_back(e);
    });
  }
  std::vector<RecorderEvent> takeEvents() {
    // Flush first, lock second: the listener takes eventLock on the writer's side, so waiting for
    // the writer with the lock held could hang both.
    rec.flush();
    std::lock_guard<std::mutex> g(eventLock);
    return std::exchange(events, {});
  }
  void feed(const std::vector<uint8_t>& p, bool key) {
    if (key) rec.allowStart();
    rec.videoPicture(p.data(), p.size(), key, 96, 0);
  }
  // Reads rec.dat without going through the store, so the file format itself is checked: entries
  // end with '^', and text after the last '^' is not returned.
  std::vector<std::string> listed() {
    std::vector<std::string> v;
    const std::vector<uint8_t> d = test::readFile(dir.file("rec.dat"));
    std::string cur;
    for (uint8_t c : d) {
      if (c == '^') { v.push_back(cur); cur.clear(); } else cur += char(c);
    }
    return v;
  }
};

// A file that cannot be opened gives an empty list, so callers assert the size before looking into
// a picture.
std::vector<std::vector<uint8_t>> picturesOf(const std::string& path) {
  AviReader r;
  std::vector<std::vector<uint8_t>> v;
  if (r.open(path) != AviReader::Error::None) return v;
  for (const auto& c : r.video()) {
    std::vector<uint8_t> d;
    r.read(c, d);
    v.push_back(std::move(d));
  }
  return v;
}

// 50 chunks of 20 ms stand for 30 frames. Sound is rounded to whole seconds first, with the border
// between 33 and 34 chunks: 84 chunks count as two seconds, so 60 frames less 30 gives 30 fillers.
// Video that is ahead, as 90 frames against 100 chunks, needs none; the unsigned difference must
// not wrap there.
TEST(FillerFrames, FollowTheLagOfTheVideoBehindTheSound) {
  struct Row { uint32_t chunks, frames, fillers; };
  const Row rows[] = {
      {150, 60, 30},  // 3 s of sound, 2 s of video
      {0, 3, 0},      {50, 3, 27}, {33, 0, 0},  // 33 chunks round down
      {34, 0, 30},    {84, 30, 30},             // 34 chunks round up
      {51, 29, 0},    // a lag of one frame is left
      {50, 28, 2},    {100, 90, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(fillerFrames(r.chunks, r.frames), r.fillers) << r.chunks << "/" << r.frames;
}

// "Max File Size": the picture that would pass it is not written; with loop a new file starts
// at the next key frame, listed in rec.dat like the first.
TEST(MaxFileSize, StopsWritingOrLoopsIntoNewFilesAtTheNextKeyFrame) {
  struct Row { bool loop; std::vector<size_t> picturesPerFile; };
  // Ten pictures of 10000 bytes reach the limit exactly and are still kept. Picture 10 is a key
  // frame but would pass it, so it is dropped, and with loop the next file waits for key frame 20.
  // Pictures 20 to 29 fill the second file, 30 to 39 are lost, and 40 to 49 make the third.
  const Row rows[] = {{false, {10}}, {true, {10, 10, 10}}};
  for (const Row& row : rows) {
    Rig r;
    RecorderSettings s;
    s.maxFileBytes = 100000;
    s.loop = row.loop;
    ASSERT_EQ(kRecordOk, r.rec.start(r.folder, "file", s));
    r.rec.flush();
    for (int i = 0; i < 50; ++i) r.feed(picture(10000, i % 10 == 0, uint8_t(i)), i % 10 == 0);
    r.rec.stop();
    r.rec.flush();
    const auto files = r.listed();
    ASSERT_EQ(files.size(), row.picturesPerFile.size()) << "loop " << row.loop;
    for (size_t f = 0; f < files.size(); ++f) {
      const auto pics = picturesOf(files[f]);
      ASSERT_EQ(pics.size(), row.picturesPerFile[f]) << files[f];
      EXPECT_EQ(pics[0][0], 'K');
      EXPECT_EQ(pics[0][1], uint8_t(f * 20)) << "file " << f << " starts at the key frame after the limit";
      struct stat st {};
      ASSERT_EQ(0, ::stat(files[f].c_str(), &st));
      // The limit covers the picture bytes; the file may be larger by the 2048 byte header area, a
      // chunk header of 8 and an index entry of 16 bytes for each of ten pictures, and 8 bytes of
      // index header, 102296 in total.
      EXPECT_LE(st.st_size, 100000 + 2048 + 10 * (8 + 16) + 8);
    }
    // Files of the same second keep apart.
    std::tm t{};
    // The virtual wall clock has stood still, so the second file would get the name of the first
    // if it were not numbered 2. The local time is worked out here too, so the test does not
    // depend on the machine's time zone.
    const std::time_t w = r.wall;
    localtime_r(&w, &t);
    if (files.size() > 1) {
      EXPECT_EQ(files[1], aviFileName(r.folder + "file", t, 2));
    }
  }
}

TEST(FileNames, FollowTheLocalTimeWithoutLeadingZeros) {
  std::tm t{};
  t.tm_year = 107; t.tm_mon = 0; t.tm_mday = 5; t.tm_hour = 9; t.tm_min = 3; t.tm_sec = 7;
  EXPECT_EQ(aviFileName("C/Recording/file", t), "C/Recording/filer_2007-1-5_9-3-7.avi");
  // Snapshot names run the numbers together: month 1 and day 5 give 15, then hour 9, minute 3 and
  // second 7 give 937.
  EXPECT_EQ(snapshotFileName("C/Snapshot/snap", t), "C/Snapshot/snapr15-937.bmp");
  EXPECT_EQ(motionSnapshotName(motionSnapshotBase("C/Recording/file", t), 6), "C/Recording/filer15-937-6.bmp");
  for (const char* ok : {"filer_2007-1-5_9-3-7.avi", "filer_2026-12-31_23-59-59_12.avi"})
    EXPECT_TRUE(isRecorderAviName(ok)) << ok;
  // Refused in turn: no seconds, no filer prefix, text after .avi, a folder in front, a letter for
  // a number, and an underscore without a counter.
  for (const char* bad : {"filer_2007-1-5_9-3.avi", "notes.avi", "filer_2007-1-5_9-3-7.avi.txt", "x/filer_1-1-1_1-1-1.avi",
                          "filer_a-1-5_9-3-7.avi", "filer_2007-1-5_9-3-7_.avi"})
    EXPECT_FALSE(isRecorderAviName(bad)) << bad;
}

// The disk-full rule deletes only the recorder's own files inside the recordings folder.
TEST(DeleteOldest, DeletesOnlyRecorderFilesInsideTheBaseFolder) {
  struct Row {
    const char* name;
    std::vector<std::string> list;  // "$B" the base folder, "$D" the scratch folder
    std::string deleted;            // empty: nothing
    std::vector<std::string> after;
  };
  const std::string f1 = "$B1001_x/Recording/filer_2020-1-1_0-0-1.avi";
  const std::string f2 = "$B1001_x/Recording/filer_2020-1-1_0-0-2.avi";
  const std::string huge(5000, 'a');
  // Entries the store refuses are dropped from the list and the next one is tried, so a bad entry
  // cannot block the deletion of a later one. The open file is the exception: it is passed over
  // but stays listed. The rows with .. and with the link start with the base folder's text yet
  // lead to an existing file outside, so comparing prefixes is not enough.
  const Row rows[] = {
      {"oldest first", {f1, f2}, f1, {f2}},
      {"outside the base", {"$D" "1001_x/Recording/filer_2020-1-1_0-0-1.avi", f2}, f2, {}},
      {"through ..", {"$B1001_x/../../1001_x/Recording/filer_2020-1-1_0-0-1.avi", f2}, f2, {}},
      {"through a link out", {"$Blink/filer_2020-1-1_0-0-1.avi", f2}, f2, {}},
      {"not a recorder name", {"$B1001_x/Recording/notes.txt", f2}, f2, {}},
      {"gone already", {"$B1001_x/Recording/filer_2020-1-1_0-0-9.avi", f2}, f2, {}},
      {"longer than a path", {huge, f2}, f2, {}},
      {"open by a recorder", {"$Bopen/filer_2020-1-1_0-0-3.avi", f2}, f2, {"$Bopen/filer_2020-1-1_0-0-3.avi"}},
      {"empty list", {}, "", {}},
  };
  for (const Row& row : rows) {
    ScratchDir dir;
    const std::string base = dir.path() + "OrvaneRec/";
    // The scratch folder's name is known only at run time, so the rows carry marks. A mark counts
    // at the start of an entry alone, and its two characters are replaced; base ends in a slash,
    // so $B1001_x becomes a folder inside it.
    auto expand = [&](std::string s) {
      for (auto [k, v] : {std::pair<std::string, std::string>{"$B", base}, {"$D", dir.path()}})
        if (s.rfind(k, 0) == 0) s = v + s.substr(2);
      return s;
    };
    for (const char* d : {"OrvaneRec/1001_x/Recording", "1001_x/Recording", "OrvaneRec/open"})
      std::filesystem::create_directories(dir.file(d));
    std::filesystem::create_directory_symlink(dir.file("1001_x/Recording"), base + "link");
    // The recording outside the base bears the same name as one inside, so a deletion that went to
    // the wrong folder is noticed by the loop at the end.
    const char* files[] = {"OrvaneRec/1001_x/Recording/filer_2020-1-1_0-0-1.avi", "OrvaneRec/1001_x/Recording/filer_2020-1-1_0-0-2.avi",
                           "OrvaneRec/1001_x/Recording/notes.txt", "1001_x/Recording/filer_2020-1-1_0-0-1.avi",
                           "OrvaneRec/open/filer_2020-1-1_0-0-3.avi"};
    for (const char* f : files) test::writeFile(dir.file(f), "x");
    std::string list;
    for (const auto& e : row.list) list += expand(e) + "^";
    test::writeFile(dir.file("rec.dat"), list);
    RecordingStore store(dir.file("rec.dat"), base);
    store.markOpen(expand("$Bopen/filer_2020-1-1_0-0-3.avi"));
    std::string deleted;
    const auto res = store.deleteOldest(&deleted);
    EXPECT_EQ(res, row.deleted.empty() ? RecordingStore::DeleteResult::NothingToDelete : RecordingStore::DeleteResult::Deleted)
        << row.name;
    EXPECT_EQ(deleted, row.deleted.empty() ? "" : expand(row.deleted)) << row.name;
    std::string after;
    for (const auto& e : row.after) after += expand(e) + "^";
    const auto got = test::readFile(dir.file("rec.dat"));
    EXPECT_EQ(std::string(got.begin(), got.end()), after) << row.name;
    // Everything but the deleted file is still there.
    for (const char* f : files) {
      const bool gone = !row.deleted.empty() && expand(row.deleted) == dir.path() + f;
      EXPECT_EQ(std::filesystem::exists(dir.file(f)), !gone) << row.name << ": " << f;
    }
  }
}

TEST(DeleteOldest, AListWithoutEntriesOfAnySizeDeletesNothing) {
  ScratchDir dir;
  std::string junk(3 << 20, 'z');
  test::writeFile(dir.file("rec.dat"), junk);
  RecordingStore store(dir.file("rec.dat"), dir.path());
  EXPECT_EQ(store.deleteOldest(), RecordingStore::DeleteResult::NothingToDelete);
  EXPECT_EQ(std::filesystem::file_size(dir.file("rec.dat")), 0u);  // the damaged entry is dropped
}

// The disk runs full while recording: the oldest recording goes, one picture is lost, the
// recording goes on.
TEST(DiskFull, DeletesTheOldestRecordingAndLosesOnePicture) {
  Rig r;
  const std::string old = r.folder + "filer_2006-1-1_0-0-0.avi";
  test::writeFile(old, std::string(1000, 'o'));
  test::writeFile(r.dir.file("rec.dat"), old + "^");
  r.freeBytes = 2 << 20;
  ASSERT_EQ(kRecordOk, r.rec.start(r.folder, "file", RecorderSettings{}));
  r.rec.flush();
  const std::string file = r.rec.currentFile();
  // Twenty pictures make 2000000 bytes, below the 2097152 reported free; the 21st would make
  // 2100000. It is given up while the old recording is deleted, and the nine after it are written
  // although the source still says 2 MiB, so the count must start again after a deletion.
  for (int i = 0; i < 30; ++i) r.feed(picture(100000, i == 0, uint8_t(i)), i == 0);  // 3 MB
  r.rec.stop();
  r.rec.flush();
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_EQ(r.listed(), std::vector<std::string>{file});
  const auto pics = picturesOf(file);
  ASSERT_EQ(pics.size(), 29u);
  EXPECT_EQ(pics[20][1], 21) << "picture 21 (bringing the count past 2 MiB) is the one lost";
}

// A disk that fills up while recording (a small tmpfs the test mounts in a mount namespace of its
// own): the oldest recording is deleted and reported, and once nothing is left to delete and a
// write fails, the recording stops and says why; the file stays readable.
TEST(DiskFull, AFailedWriteStopsTheRecordingAndSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system in a mount namespace of its own";
  ScratchDir dir;
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  // The mounts are made in a child so that they vanish with it. Failed assertions would be lost in
  // there, so it reports in lines of text over the pipe and the parent judges them.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto say = [&](const std::string& line) {
      const std::string l = line + "\n";
      if (::write(fds[1], l.data(), l.size()) < 0) ::_exit(4);
    };
    // Making the mount tree private keeps the tmpfs from spreading back to the namespace the tests
    // run in. Exit code 77 tells the parent that the system does not allow this, which skips the
    // test instead of failing it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=8m") != 0)
      ::_exit(77);
    const std::string base = dir.path() + "OrvaneRec/";
    const std::string folder = base + "1001_127.0.4.1/Recording/";
    std::filesystem::create_directories(folder);
    const std::string old = folder + "filer_2006-1-1_0-0-0.avi";
    test::writeFile(old, std::string(2 << 20, 'o'));
    test::writeFile(dir.file("rec.dat"), old + "^");
    {
      // Store and recorder live in a block that ends before _exit, as _exit runs no destructors;
      // the scratch folder's is skipped for that reason and left to the parent.
      RecordingStore store(dir.file("rec.dat"), base);
      Recorder rec(store);
      rec.setPictureSizeSource([] { return media::PictureSize{352, 288}; });
      rec.setListener([&](const RecorderEvent& e) {
        say("event " + std::to_string(int(e.type)) + " " + e.path + " " + e.message);
        if (e.cause == RecorderEvent::Cause::WriteFailed) say("write failed: " + e.detail);
      });
      rec.start(folder, "file", RecorderSettings{});
      rec.flush();
      const std::string file = rec.currentFile();
      auto feed = [&](int n, uint8_t fill) {
        for (int i = 0; i < n; ++i) {
          const bool key = i == 0;
          if (key) rec.allowStart();
          const auto p = picture(100000, key, fill);
          rec.videoPicture(p.data(), p.size(), key, 96, 0);
          // Waiting after each picture keeps the writer in step, so a failed write is dealt with
          // before the next picture is sent.
          rec.flush();
        }
      };
      feed(60, 1);  // past the free space measured at start: the old recording goes
      // Someone else fills the disk.
      {
        std::ofstream f(dir.file("filler"), std::ios::binary);
        const std::string block(65536, 'f');
        // Writes until the stream fails, which on this small file system means no space is left.
        // Once the old recording is gone there is nothing else to delete, and a failed write must
        // end the recording.
        while (f.write(block.data(), std::streamsize(block.size()))) {
        }
      }
      feed(10, 2);
      say(std::string("recording ") + (rec.recording() ? "on" : "off"));
      ::unlink(dir.file("filler").c_str());
      AviReader r;
      say("readable " + std::to_string(r.open(file) == AviReader::Error::None ? int(r.video().size()) : -1));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Read to the end before waitpid: a child with more to say than the pipe holds would block in
  // write and not exit. The end comes when the child is gone, as the parent's write end is closed.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  const auto lines = test::lines(out);
  auto has = [&](const std::string& what) {
    for (const auto& l : lines)
      if (l.find(what) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("event " + std::to_string(int(RecorderEvent::Deleted)) + " " + dir.path() +
                  "OrvaneRec/1001_127.0.4.1/Recording/filer_2006-1-1_0-0-0.avi deleted for disk space"))
      << out;
  EXPECT_TRUE(has("event " + std::to_string(int(RecorderEvent::Stopped))) && has("No space left on device") &&
              has("the recording was stopped"))
      << out;
  EXPECT_TRUE(has("write failed: No space left on device")) << out;  // the cause, for the user's language
  EXPECT_TRUE(has("recording off")) << out;
  EXPECT_FALSE(has("readable -1")) << out;
}

// A refused folder is refused at once; what only the writer finds out comes back as an event.
TEST(StartFailures, AreReportedWithTheirReason) {
  Rig r;
  std::string msg;
  EXPECT_EQ(kRecordErrArgument, r.rec.start(r.folder + "../../", "file", RecorderSettings{}, &msg));
  EXPECT_EQ(msg, "not a folder of the recordings");
  EXPECT_TRUE(r.takeEvents().empty());

  test::writeFile(r.dir.file("plainfile"), "x");  // a file where the folder should be
  // kRecordOk says the request was taken, not that a file exists; opening it is left to the
  // writer, whose failure arrives as the one event.
  EXPECT_EQ(kRecordOk, r.rec.start(r.dir.path() + "plainfile/", "file", RecorderSettings{}));
  auto ev = r.takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, RecorderEvent::Failed);
  EXPECT_EQ(ev[0].error, kRecordErrCreate);
  EXPECT_EQ(ev[0].kind, RecordKind::Manual);
  EXPECT_NE(ev[0].message.find("Not a directory"), std::string::npos) << ev[0].message;
  EXPECT_EQ(ev[0].cause, RecorderEvent::Cause::None);

  r.freeBytes = 1000;
  EXPECT_EQ(kRecordOk, r.rec.startUntil(r.folder, "file", r.wall + 60, RecorderSettings{}));
  ev = r.takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, RecorderEvent::Failed);
  EXPECT_EQ(ev[0].kind, RecordKind::Scheduled);
  EXPECT_EQ(ev[0].message, "the disk is full");
  EXPECT_EQ(ev[0].cause, RecorderEvent::Cause::DiskFull);
  EXPECT_FALSE(r.rec.recording());

  r.freeBytes = uint64_t(100) << 30;
  // Both calls are accepted; the writer refuses the second because a recording is running, and the
  // first one goes on undisturbed.
  EXPECT_EQ(kRecordOk, r.rec.start(r.folder, "file", RecorderSettings{}));
  EXPECT_EQ(kRecordOk, r.rec.start(r.folder, "file", RecorderSettings{}));
  ev = r.takeEvents();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, RecorderEvent::Started);
  EXPECT_EQ(ev[1].type, RecorderEvent::Failed);
  EXPECT_EQ(ev[1].error, kRecordErrState);
  EXPECT_TRUE(r.rec.recording());
}

// A writer held up by its disk (here: measuring free space takes until the test lets it go) holds
// up nobody else: start, stop, motion events and scheduled starts return at once and are done in
// order once the writer moves again.
TEST(SlowDisk, DoesNotHoldTheCallersOfStartAndStop) {
  std::mutex lock;
  std::condition_variable cv;
  bool released = false;
  ScratchDir dir;
  const std::string folder = dir.path() + "OrvaneRec/cam/Recording/";
  std::filesystem::create_directories(folder);
  // Once released is true it stays so, and later measurements pass straight through.
  RecordingStore store(dir.file("rec.dat"), dir.path() + "OrvaneRec/", [&](const std::string&) {
    std::unique_lock<std::mutex> lk(lock);
    cv.wait(lk, [&] { return released; });
    return uint64_t(100) << 30;
  });
  std::vector<RecorderEvent::Type> seen;
  std::mutex seenLock;
  Recorder rec(store);
  rec.setListener([&](const RecorderEvent& e) {
    std::lock_guard<std::mutex> g(seenLock);
    seen.push_back(e.type);
  });
  auto release = [&] {
    {
      // The flag changes under the lock; set without it, it could slip in between the writer's
      // check and its wait, and the wake-up would be lost.
      std::lock_guard<std::mutex> g(lock);
      released = true;
    }
    cv.notify_all();
  };
  // The calls run on a thread of their own, so a recorder that waits cannot hang the test.
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread caller([&] {
    MotionSettings md;
    md.record = 1;
    rec.start(folder, "file", RecorderSettings{});  // the writer stalls in here
    rec.stop();
    rec.motionEvent(folder, "file", RecorderSettings{}, md);
    rec.stop();
    rec.startUntil(folder, "file", std::time(nullptr) + 60, RecorderSettings{});
    rec.stop();
    returned.set_value();
  });
  // The result is kept and the writer released before it is judged: a blocked caller could not be
  // joined otherwise, and the test would hang in spite of the time limit.
  const bool returnedAtOnce = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release();
  caller.join();
  EXPECT_TRUE(returnedAtOnce) << "a caller waited for the stalled writer";
  rec.flush();
  using T = RecorderEvent::Type;
  std::lock_guard<std::mutex> g(seenLock);
  // Three recordings of different kinds, each begun and ended though the requests piled up behind
  // a stalled start: none is merged or dropped.
  EXPECT_EQ(seen, (std::vector<T>{T::Started, T::Stopped, T::Started, T::Stopped, T::Started, T::Stopped}));
  EXPECT_FALSE(rec.recording());
}

TEST(Stop, BeforeAnyKeyFrameLeavesAValidEmptyFile) {
  Rig r;
  ASSERT_EQ(kRecordOk, r.rec.start(r.folder, "file", RecorderSettings{}));
  r.rec.flush();
  const std::string file = r.rec.currentFile();
  // A picture that is no key frame cannot begin the video, so it is left out; what remains is the
  // 2048 byte header area and the 8 byte header of an empty index.
  r.feed(picture(500, false, 1), false);
  r.rec.stop();
  r.rec.flush();
  AviReader rd;
  ASSERT_EQ(AviReader::Error::None, rd.open(file));
  EXPECT_TRUE(rd.video().empty());
  EXPECT_EQ(std::filesystem::file_size(file), 2048u + 8u);
}

// recpolicy: 1 lets a motion recording replace a running one, 2 a scheduled one.
TEST(RecPolicy, DecidesWhetherAnEventReplacesTheRunningRecording) {
  enum Event { Motion, Schedule };
  struct Row { int policy; Event event; RecordKind after; bool newFile; };
  // Policy and event must match: 1 with motion and 2 with a schedule replace the manual recording,
  // the other four pairs leave it alone.
  const Row rows[] = {
      {0, Motion, RecordKind::Manual, false},   {1, Motion, RecordKind::Motion, true},
      {2, Motion, RecordKind::Manual, false},   {0, Schedule, RecordKind::Manual, false},
      {1, Schedule, RecordKind::Manual, false}, {2, Schedule, RecordKind::Scheduled, true},
  };
  for (const Row& row : rows) {
    Rig r;
    RecorderSettings s;
    s.recPolicy = row.policy;
    ASSERT_EQ(kRecordOk, r.rec.start(r.folder, "file", s));
    r.rec.flush();
    const std::string first = r.rec.currentFile();
    r.wall += 1;
    MotionSettings md;
    md.record = 1;
    if (row.event == Motion) r.rec.motionEvent(r.folder, "file", s, md);
    else r.rec.startUntil(r.folder, "file", r.wall + 60, s);
    r.rec.flush();
    EXPECT_EQ(r.rec.kind(), row.after) << row.policy << "/" << row.event;
    EXPECT_EQ(r.rec.currentFile() != first, row.newFile) << row.policy << "/" << row.event;
    EXPECT_TRUE(r.rec.recording());
  }
}

// Motion recordings last by "recordtime"; scheduled ones until their end time.
TEST(Durations, EndMotionAndScheduledRecordings) {
  struct Row { const char* name; int recordTime; int64_t lastsMs; };  // -1: until stopped
  // In recordTime -1 selects the scheduled start; in lastsMs it means no end. The motion steps are
  // 2, 5 and 10 minutes, then unlimited.
  const Row rows[] = {{"recordtime 0", 0, 120000}, {"recordtime 1", 1, 300000}, {"recordtime 2", 2, 600000},
                      {"recordtime 3", 3, -1}, {"scheduled 90 s", -1, 90000}};
  for (const Row& row : rows) {
    Rig r;
    if (row.recordTime >= 0) {
      MotionSettings md;
      md.record = 1;
      md.recordTime = row.recordTime;
      r.rec.motionEvent(r.folder, "file", RecorderSettings{}, md);
      r.rec.flush();
      EXPECT_EQ(r.rec.kind(), RecordKind::Motion) << row.name;
    } else {
      ASSERT_EQ(kRecordOk, r.rec.startUntil(r.folder, "file", r.wall + 90, RecorderSettings{}));
      r.rec.flush();
    }
    // An unlimited recording is tested over one hour. For the others one picture falls a second
    // before the end and one a second after: with 120000 ms the clocks have moved by 119 and then
    // 121 seconds, so two of three pictures are kept.
    const int64_t span = row.lastsMs < 0 ? 3600000 : row.lastsMs;
    r.feed(picture(100, true, 0), true);
    r.ms += span - 1000;
    r.wall += span / 1000 - 1;
    r.feed(picture(100, false, 1), false);
    r.rec.flush();
    EXPECT_TRUE(r.rec.recording()) << row.name;
    r.ms += 2000;
    r.wall += 2;
    r.feed(picture(100, false, 2), false);
    r.rec.flush();
    EXPECT_EQ(r.rec.recording(), row.lastsMs < 0) << row.name;
    const std::string file = r.listed().at(0);
    r.rec.stop();
    r.rec.flush();
    EXPECT_EQ(picturesOf(file).size(), row.lastsMs < 0 ? 3u : 2u) << row.name;
  }
}

}  // namespace
}  // namespace orv::recording
