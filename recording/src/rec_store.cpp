/*
 * Builds and recognises recording file names, and keeps a list file of recordings from which the
 * oldest can be deleted to gain space. append adds a path at the end of the list, so its order is
 * the order of age that deleteOldest relies on. Recordings marked open are passed over there. One
 * mutex guards both the list file and the set of open paths.
 */
#include "recording/rec_store.h"

#include "recording/motion_events.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace orv::recording {

namespace {

// Ends each entry in the list file, so a path containing this character would be read back as two
// entries.
constexpr char kSeparator = '^';
constexpr size_t kMaxEntry = PATH_MAX;
constexpr uint64_t kMiB = 1024 * 1024;

std::string realFolder(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return {};
  std::string s = buf;
  // The closing slash makes prefix comparison work on complete folder names: "/rec/" is no prefix
  // of "/record/".
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

bool allDigits(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads one entry (up to its "^"); false at the end of the list. An entry longer than a path
// can be is read to its end and returned empty.
class EntryReader {
 public:
  // The descriptor stays the caller's to close. After rest, nothing is left for next to return.
  explicit EntryReader(int fd) : fd_(fd) {}
  bool next(std::string& out) {
    out.clear();
    bool tooLong = false, any = false;
    for (;;) {
      if (pos_ == len_) {
        const ssize_t r = ::read(fd_, buf_, sizeof buf_);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        len_ = size_t(r);
        pos_ = 0;
      }
      const char c = buf_[pos_++];
      any = true;
      if (c == kSeparator) {
        if (tooLong) out.clear();
        return true;
      }
      // An overlong entry is still consumed up to its separator, so the following one starts in
      // the right place while memory stays bounded.
      if (out.size() >= kMaxEntry) tooLong = true; else out += c;
    }
    if (tooLong) out.clear();
    return any;  // a last entry without its "^" still counts
  }
  // What is left of the list, as read.
  template <class F> bool rest(F&& sink) {
    // The descriptor is already past the bytes in the buffer, so those must go out before reading
    // on.
    if (pos_ < len_ && !sink(buf_ + pos_, len_ - pos_)) return false;
    pos_ = len_;
    for (;;) {
      const ssize_t r = ::read(fd_, buf_, sizeof buf_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) return true;
      if (!sink(buf_, size_t(r))) return false;
    }
  }

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
};

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

std::string aviFileName(const std::string& prefix, const std::tm& t, int sequence) {
  char b[96];
  std::snprintf(b, sizeof b, "r_%d-%d-%d_%d-%d-%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  std::string s = prefix + b;
  // The first recording of a second has no number; further ones end in _2, _3 and so on.
  if (sequence > 1) {
    s += '_';  // piecewise: no GCC 12 -Wrestrict false alarm in Release
    s += std::to_string(sequence);
  }
  return s + ".avi";
}

std::string snapshotFileName(const std::string& prefix, const std::tm& t) {
  return motionSnapshotBase(prefix, t) + ".bmp";
}

std::string motionSnapshotBase(const std::string& prefix, const std::tm& t) {
  char b[64];
  std::snprintf(b, sizeof b, "r%d%d-%d%d%d", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return prefix + b;
}

std::string motionSnapshotName(const std::string& base, int n) { return base + "-" + std::to_string(n) + ".bmp"; }

bool isRecorderAviName(std::string_view name) {
  constexpr std::string_view head = "filer_", tail = ".avi";
  if (name.size() <= head.size() + tail.size() || name.substr(0, head.size()) != head ||
      name.substr(name.size() - tail.size()) != tail)
    return false;
  std::string_view body = name.substr(head.size(), name.size() - head.size() - tail.size());
  // Y-M-D_h-m-s, then optionally _n
  const char seps[] = {'-', '-', '_', '-', '-'};
  // For "filer_1-2-3_4-5-6_7.avi" the loop takes off 1, 2, 3, 4 and 5, leaving "6_7": the seconds
  // and the sequence number.
  for (char sep : seps) {
    const size_t end = body.find(sep);
    if (end == std::string_view::npos || !allDigits(body.substr(0, end), 4)) return false;
    body = body.substr(end + 1);
  }
  const size_t seq = body.find('_');
  if (seq == std::string_view::npos) return allDigits(body, 2);
  return allDigits(body.substr(0, seq), 2) && allDigits(body.substr(seq + 1), 4);
}

bool isPlainFolder(std::string_view folder) {
  size_t i = 0;
  // Splits at slashes and refuses only parts that are exactly "." or "..", so "a..b" passes while
  // "a/../b" does not. Empty parts, and thus absolute paths, pass too.
  while (i <= folder.size()) {
    size_t j = folder.find('/', i);
    if (j == std::string_view::npos) j = folder.size();
    const std::string_view part = folder.substr(i, j - i);
    if (part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

uint64_t RecordingStore::systemFreeSpace(const std::string& folder) {
  struct statvfs s {};
  // A failed query gives 0, which looks the same as a full disk.
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &s) != 0) return 0;
  // What this process may write: blocks reserved for root do not count.
  return uint64_t(s.f_bavail) * uint64_t(s.f_frsize);
}

RecordingStore::RecordingStore(std::string recDat, std::string base, FreeSpaceFn freeSpace)
    : recDat_(std::move(recDat)), base_(std::move(base)), freeSpace_(std::move(freeSpace)) {}

uint64_t RecordingStore::freeSpace(const std::string& folder) const {
  // Rounded down to whole MiB: 5.9 MiB free is reported as 5 MiB.
  return freeSpace_(folder) / kMiB * kMiB;
}

bool RecordingStore::append(const std::string& path) {
  std::lock_guard<std::mutex> g(lock_);
  const int fd = ::open(recDat_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kRecordingFileMode);
  if (fd < 0) return false;
  const std::string entry = path + kSeparator;
  const bool ok = writeAll(fd, entry.data(), entry.size());
  // close is called first, so the descriptor is released even when the write failed.
  return ::close(fd) == 0 && ok;
}

void RecordingStore::markOpen(const std::string& path) {
  std::lock_guard<std::mutex> g(lock_);
  // Paths are compared as plain strings, so this must be spelled exactly as in the list for
  // deleteOldest to spare the file.
  open_.insert(path);
}

void RecordingStore::markClosed(const std::string& path) {
  std::lock_guard<std::mutex> g(lock_);
  open_.erase(path);
}

bool RecordingStore::isOpen(const std::string& path) const {
  std::lock_guard<std::mutex> g(lock_);
  return open_.count(path) != 0;
}

bool RecordingStore::deletable(const std::string& entry) const {
  const size_t slash = entry.rfind('/');
  const std::string name = slash == std::string::npos ? entry : entry.substr(slash + 1);
  if (!isRecorderAviName(name)) return false;
  const std::string folder = slash == std::string::npos ? std::string(".") : entry.substr(0, slash + 1);
  const std::string real = realFolder(folder), base = realFolder(base_);
  if (real.empty() || base.empty()) return false;
  // The resolved folder must lie strictly below the base; a recording directly in the base folder
  // is refused.
  if (real.size() <= base.size() || real.compare(0, base.size(), base) != 0) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link with a fitting name is not deletable.
  return ::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies the list to a new file while looking for the first entry it can delete, then swaps the
// files. Open recordings are copied over; entries that are unsuitable or whose file is missing are
// dropped on the way.
RecordingStore::DeleteResult RecordingStore::deleteOldest(std::string* deleted) {
  std::lock_guard<std::mutex> g(lock_);
  const int in = ::open(recDat_.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return DeleteResult::NothingToDelete;
  const std::string tmp = recDat_ + ".new";
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kRecordingFileMode);
  if (out < 0) {
    ::close(in);
    return DeleteResult::ListUnwritable;
  }
  EntryReader r(in);
  std::string entry;
  bool done = false, ok = true, changed = false;
  while (!done && ok && r.next(entry)) {
    if (!entry.empty() && open_.count(entry)) {
      ok = writeAll(out, entry.data(), entry.size()) && writeAll(out, &kSeparator, 1);
      continue;
    }
    changed = true;  // this entry leaves the list, deleted or not
    // deletable takes no lock. Calling isOpen or append here would deadlock, as lock_ is already
    // held and is not recursive.
    if (!entry.empty() && deletable(entry)) {
      if (::unlink(entry.c_str()) == 0) {
        removeMotionEvents(entry);  // its side file goes with it
        done = true;
        if (deleted) *deleted = entry;
      } else if (errno != ENOENT) {
        // Could not delete it now (permissions): it stays listed.
        ok = writeAll(out, entry.data(), entry.size()) && writeAll(out, &kSeparator, 1);
      }
    }
  }
  // Once one recording is deleted, the remaining entries are copied as raw bytes without being
  // examined.
  if (ok) ok = r.rest([&](const char* p, size_t n) { return writeAll(out, p, n); });
  ::close(in);
  if (::close(out) != 0) ok = false;
  // rename swaps the list in one step, so readers see the old or the new one. If it fails the old
  // list stays, and the entry of a file deleted here is dropped by a later call, when lstat no
  // longer finds it.
  if (!ok || !changed || ::rename(tmp.c_str(), recDat_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    if (!ok) return DeleteResult::ListUnwritable;
  }
  return done ? DeleteResult::Deleted : DeleteResult::NothingToDelete;
}

}  // namespace orv::recording
