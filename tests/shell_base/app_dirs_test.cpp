/*
 * Checks where the application's files live and how files left in the configuration folder reach
 * their own places. Path rules are tested first on plain strings; the other tests work on real
 * files under a throwaway Home. The start-up move is run from several starting states and then run
 * again, because its once-mark must decide what the later run does. After that come the move of a
 * single file and the storing of the recordings path in the ini file.
 */
#include "client/shell/app_dirs.h"
#include "client/shell/settings/general_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using orv::MoveResult;
using orv::client::AppPlaces;

// mkdtemp() replaces the X's in place, which is why the template is a writable string and not a
// literal.
struct Home {
  std::string path;
  Home() {
    std::string t = (fs::temp_directory_path() / "orvhome.XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Home() {
    std::error_code ec;
    // Owner rights are added back before deleting, since remove_all() cannot empty a folder it may
    // not enter. The error_code forms keep the destructor from throwing.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  // The optional can be dereferenced because all four base folders are non-empty; one empty base
  // would give no places at all.
  AppPlaces places() const {
    return *orv::client::desktopPlaces(path + "/.config", path + "/.local/share", path + "/.cache",
                                       path + "/.local/state");
  }
};

// Makes the parent folders as needed and replaces any earlier content.
void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
// A missing file reads as "", the same as an empty one, so tests that care about the difference
// also ask fs::exists().
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An unset, empty or relative value falls back to the default below home; without a home there is
// no answer, and the result is "". An absolute value needs no home: "/s" with a null home stays
// "/s".
TEST(AppDirs, BaseFoldersFollowTheVariablesOnlyWhenAbsolute) {
  struct Case {
    orv::XdgKind kind;
    const char* value;
    const char* home;
    const char* expected;
  } cases[] = {
      {orv::XdgKind::Config, "/x/conf", "/home/u", "/x/conf"},
      {orv::XdgKind::Config, nullptr, "/home/u", "/home/u/.config"},
      {orv::XdgKind::Config, "relative/conf", "/home/u", "/home/u/.config"},
      {orv::XdgKind::Data, "", "/home/u", "/home/u/.local/share"},
      {orv::XdgKind::Cache, nullptr, "/home/u", "/home/u/.cache"},
      {orv::XdgKind::State, nullptr, "/home/u", "/home/u/.local/state"},
      {orv::XdgKind::State, "/s", nullptr, "/s"},
      {orv::XdgKind::Data, nullptr, nullptr, ""},
      {orv::XdgKind::Data, nullptr, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(orv::xdgHome(c.kind, c.value, c.home), c.expected) << c.expected;
  const auto places = orv::client::desktopPlaces("/c", "/d", "/k", "/s");
  ASSERT_TRUE(places);
  EXPECT_EQ(places->configDir, "/c/orvane");
  EXPECT_EQ(places->recListPath(), "/d/orvane/rec.dat");
  EXPECT_EQ(places->areaShotPath(), "/k/orvane/mdshot.bmp");
  EXPECT_EQ(places->logFilePath(), "/s/orvane/orvane.log");
  // One base folder without an answer refuses the whole set, so no caller gets places that are
  // only partly filled.
  EXPECT_FALSE(orv::client::desktopPlaces("/c", "", "/k", "/s"));
  // -C DIR: everything in the working folder, as before.
  EXPECT_EQ(AppPlaces{}.recListPath(), "./rec.dat");
  EXPECT_EQ(AppPlaces{}.areaShotPath(), "./mdshot.bmp");
  EXPECT_EQ(AppPlaces{}.logFilePath(), "./orvane.log");
}

// Files of the configuration folder move to their places once, whatever the starting state, and
// never again; a file at the new place is never overwritten and nothing is ever lost.
TEST(AppDirs, OldFilesMoveOnceAndNeverAgain) {
  // Every state but Fresh starts with both old files in the configuration folder; the last two
  // differ in what stands at the list's new place.
  enum Start { Fresh, OldFiles, NewerTargetExists, TargetFolderBlocked };
  struct Case {
    const char* name;
    Start start;
    MoveResult recDat;    // outcome for rec.dat at the first start (NothingToMove: not listed)
    bool markAfterFirst;  // the once-mark was left
  } cases[] = {
      {"fresh install", Fresh, MoveResult::NothingToMove, true},
      {"older version's files", OldFiles, MoveResult::Moved, true},
      {"new place already has one", NewerTargetExists, MoveResult::TargetExists, true},
      {"new place cannot be made", TargetFolderBlocked, MoveResult::Failed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const AppPlaces p = home.places();
    // The mark is written into this folder, and in the Fresh case no write() below would create
    // it.
    ASSERT_TRUE(orv::client::makePrivateDir(p.configDir));
    const std::string oldRec = p.configDir + "/rec.dat", oldShot = p.configDir + "/mdshot.bmp";
    const std::string mark = p.configDir + "/" + orv::client::kFilesMovedMark;
    if (c.start != Fresh) {
      write(oldRec, "old list");
      write(oldShot, "old picture");
    }
    if (c.start == NewerTargetExists) write(p.recListPath(), "newer list");
    // A plain file where the data folder belongs stops the creation of anything under it, even for
    // root, whom permission bits would not stop. The cache folder is untouched, so the picture can
    // still move.
    if (c.start == TargetFolderBlocked) write(home.path + "/.local/share", "a file where a folder goes");

    auto moves = orv::client::moveOldFiles(p);
    // A file with nothing to move is left out of the result, so Fresh expects 0 entries for the
    // list and the other states exactly 1.
    size_t listed = 0;
    for (const auto& m : moves) {
      if (m.from != oldRec) continue;
      ++listed;
      EXPECT_EQ(m.outcome.result, c.recDat);
      EXPECT_EQ(m.to, p.recListPath());
      if (c.recDat == MoveResult::Failed) {
        EXPECT_FALSE(m.outcome.error.empty());
      }
    }
    EXPECT_EQ(listed, c.recDat == MoveResult::NothingToMove ? 0u : 1u);
    // A failed move leaves no mark, so the next start tries again; an occupied target counts as
    // settled and does leave one.
    EXPECT_EQ(fs::exists(mark), c.markAfterFirst);
    switch (c.start) {
      case Fresh:
        EXPECT_TRUE(moves.empty());
        EXPECT_FALSE(fs::exists(p.recListPath()));
        break;
      case OldFiles:
        EXPECT_EQ(read(p.recListPath()), "old list");
        EXPECT_EQ(read(p.areaShotPath()), "old picture");
        EXPECT_FALSE(fs::exists(oldRec));
        EXPECT_FALSE(fs::exists(oldShot));
        break;
      case NewerTargetExists:
        EXPECT_EQ(read(p.recListPath()), "newer list");
        EXPECT_EQ(read(oldRec), "old list");  // left where it was
        EXPECT_EQ(read(p.areaShotPath()), "old picture");
        break;
      case TargetFolderBlocked:
        EXPECT_EQ(read(oldRec), "old list");
        EXPECT_EQ(read(p.areaShotPath()), "old picture");  // its own place was fine
        break;
    }

    // A later start: once the mark is there, a file that appears in the configuration folder
    // again (a run with -C on it, say) stays there.
    if (c.start == TargetFolderBlocked) {
      fs::remove(home.path + "/.local/share");
      // One entry is expected, not two: the picture already moved in the first run, and only the
      // list remained.
      moves = orv::client::moveOldFiles(p);  // tried again, now it works
      ASSERT_EQ(moves.size(), 1u);
      EXPECT_EQ(moves[0].outcome.result, MoveResult::Moved);
      EXPECT_EQ(read(p.recListPath()), "old list");
      EXPECT_TRUE(fs::exists(mark));
    }
    // By now the mark exists in every case, so this new file must be neither moved nor reported.
    write(oldRec, "made later");
    EXPECT_TRUE(orv::client::moveOldFiles(p).empty());
    EXPECT_EQ(read(oldRec), "made later");
    if (c.start != Fresh) {
      EXPECT_NE(read(p.recListPath()), "made later");
    }
  }
}

TEST(AppDirs, MoveNeverReplacesAndKeepsTheFileWhole) {
  Home home;
  const std::string from = home.path + "/a/file", to = home.path + "/b/c/file";
  EXPECT_EQ(orv::moveFileOnce(from, to).result, MoveResult::NothingToMove);
  write(from, std::string(200000, 'x'));
  ::chmod(from.c_str(), 0640);
  // The target's folders b and b/c do not exist yet and are made by the move. The file itself
  // keeps its mode 0640, while the new folders get 0700.
  ASSERT_EQ(orv::moveFileOnce(from, to).result, MoveResult::Moved);
  EXPECT_EQ(read(to), std::string(200000, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((home.path + "/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // folders made owner-only
  // With the target in place a second move is refused, and both files stay. The source now holds
  // "second", which the copy across file systems below relies on.
  write(from, "second");
  EXPECT_EQ(orv::moveFileOnce(from, to).result, MoveResult::TargetExists);
  EXPECT_EQ(read(from), "second");
  fs::create_directories(home.path + "/dir");
  // A folder as the source is an error, not the same as a missing source.
  EXPECT_EQ(orv::moveFileOnce(home.path + "/dir", home.path + "/elsewhere").result, MoveResult::Failed);
  // Across file systems (when the machine has a second one at hand) the file is copied whole.
  struct stat tmpSt {}, shmSt {};
  // rename() cannot cross file systems, so a different st_dev forces the copying path. On a
  // machine without a writable second one this part is passed over.
  if (::stat(home.path.c_str(), &tmpSt) == 0 && ::stat("/dev/shm", &shmSt) == 0 && tmpSt.st_dev != shmSt.st_dev &&
      ::access("/dev/shm", W_OK) == 0) {
    std::string far = "/dev/shm/orvmove.XXXXXX";
    ASSERT_NE(::mkdtemp(far.data()), nullptr);
    EXPECT_EQ(orv::moveFileOnce(from, far + "/moved").result, MoveResult::Moved);
    EXPECT_EQ(read(far + "/moved"), "second");
    // The source goes away after a copy too, so the outcome matches that of a rename.
    EXPECT_FALSE(fs::exists(from));
    fs::remove_all(far);
  }
}

// The recordings path is stored and read back whole, however long.
TEST(AppDirs, LongRecordingsPathRoundTrip) {
  Home home;
  // A folder name of 120 characters, spaces and a closing slash must all survive the ini file.
  const std::string videos = home.path + "/" + std::string(120, 'v') + "/Videos Of The Family/";
  const std::string ini = home.path + "/general_config.ini";
  // The result holds the path only when one was written; the folder is created as well.
  const auto written = orv::client::applyDefaultRecordingPath(ini, videos);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, videos);
  EXPECT_TRUE(fs::is_directory(videos));
  const orv::settings::GeneralConfig cfg(ini);
  for (auto reader : {orv::settings::Reader::Main, orv::settings::Reader::ShortPath,
                      orv::settings::Reader::ConfigGeneral})
    EXPECT_EQ(cfg.getText(orv::settings::Key::RecordingPath, reader), videos);
  // The closing slash is added here, so file names can be appended directly.
  EXPECT_EQ(orv::client::recordingPathFor(home.path + "/v"), home.path + "/v/");
  // A path already stored is kept.
  EXPECT_FALSE(orv::client::applyDefaultRecordingPath(ini, home.path + "/other"));
  EXPECT_EQ(cfg.getText(orv::settings::Key::RecordingPath), videos);
}

}  // namespace
