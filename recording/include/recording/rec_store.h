// What the recorders of all views share: file names, the list of recordings "rec.dat" (full
// paths in the order started, each followed by "^"), the free-space measure and the deletion of
// the oldest recording when the disk runs full, and the client-wide counters.
//
// Thread: every member may be called from any recorder's writer thread and from the GUI
// thread; the list file and the set of open files are guarded by one mutex, held only for
// local file work.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace orv::recording {

// One rule for the files the recorder creates (recordings, snapshots, rec.dat): the user's own,
// closed to other users, in folders of mode 0700 (kRecordingFolderMode of the client).
inline constexpr unsigned kRecordingFileMode = 0600;

// File names from the local time (numbers without leading zeros).
// AVI: prefix + "r_Y-M-D_h-m-s.avi"; a second file in the same second gets "_2", "_3", ...
std::string aviFileName(const std::string& prefix, const std::tm& t, int sequence = 1);
// Manual snapshot: prefix + "rMD-hms.bmp".
std::string snapshotFileName(const std::string& prefix, const std::tm& t);
// Motion snapshot sequence: base prefix + "rMD-hms"; picture n is base + "-n.bmp".
std::string motionSnapshotBase(const std::string& prefix, const std::tm& t);
std::string motionSnapshotName(const std::string& base, int n);
// Whether a file name (no folder) has the recorder's AVI pattern: "filer_" then the time
// fields as aviFileName writes them.
bool isRecorderAviName(std::string_view name);
// A folder path without "." or ".." components that would leave its base.
bool isPlainFolder(std::string_view folder);

class RecordingStore {
 public:
  // Free bytes on the file system that holds the folder that the client may use (the blocks
  // reserved for root do not count).
  using FreeSpaceFn = std::function<uint64_t(const std::string& folder)>;
  static uint64_t systemFreeSpace(const std::string& folder);

  // recDat: the list file; base: the recordings folder ("<Path>OrvaneRec/"), the only place the
  // disk-full rule deletes in.
  RecordingStore(std::string recDat, std::string base, FreeSpaceFn freeSpace = systemFreeSpace);

  const std::string& base() const { return base_; }
  const std::string& recDatPath() const { return recDat_; }
  // Free space rounded down to whole mebibytes.
  uint64_t freeSpace(const std::string& folder) const;

  // Appends "path^"; false when the list could not be written.
  bool append(const std::string& path);

  enum class DeleteResult { Deleted, NothingToDelete, ListUnwritable };
  // Deletes the oldest recording of the list that is a recorder file inside the base folder and
  // not open by a recorder, and writes the list anew without it. Entries that point elsewhere,
  // do not have the recorder's name, are longer than a path can be or no longer exist are dropped
  // from the list without touching anything; open files stay listed. Reads the list in pieces
  // (a list of any size costs no more memory than one entry).
  DeleteResult deleteOldest(std::string* deleted = nullptr);

  // Files a recorder writes now: never deleted.
  void markOpen(const std::string& path);
  void markClosed(const std::string& path);
  bool isOpen(const std::string& path) const;

  // Client-wide: video frames and audio chunks written since the last start of any recording.
  std::atomic<uint64_t> videoFrames{0};
  std::atomic<uint64_t> audioChunks{0};
  void resetCounters() { videoFrames = 0; audioChunks = 0; }

 private:
  bool deletable(const std::string& entry) const;

  std::string recDat_;
  std::string base_;
  std::string baseReal_;
  FreeSpaceFn freeSpace_;
  mutable std::mutex lock_;
  std::set<std::string> open_;
};

}  // namespace orv::recording
