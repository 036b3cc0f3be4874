/*
 * Picks a user's base folder for a kind of file from the environment, and moves one regular file
 * without replacing what already has the target's name. The lookup takes an absolute path from the
 * variable, else a fixed folder under the home. The move links the file to its new name and
 * removes the old one; for a few link errors it copies through a temporary file instead. The
 * helpers pass errno values up to the move, which turns them into text.
 */
#include "platform/xdg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orv {
namespace {

MoveOutcome failed(int err) { return {MoveResult::Failed, std::strerror(err)}; }

// mkdir -p with owner-only folders; 0 when path is a folder afterwards, else an errno.
int makeFolders(const std::string& path) {
  // Starts at 1 so the root slash is never a part by itself: "/a/b" makes "/a" at p = 2 and "/a/b"
  // at p = 4.
  for (size_t p = 1; p <= path.size(); ++p) {
    if (p < path.size() && path[p] != '/') continue;
    const std::string part = path.substr(0, p);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST also comes back for a plain file of that name, so only this check proves a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Copies from to a fresh temporary beside to and renames it into place (never over a file that
// appeared meanwhile: link(2) fails on an existing name). Returns 0 or an errno.
int copyInto(const std::string& from, const std::string& to, mode_t mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  std::string tmp = to + ".moving-XXXXXX";
  const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return e;
  }
  int err = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      // A write may take fewer bytes than asked; done carries on from where it stopped.
      const ssize_t w = ::write(out, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  // mkostemp creates the file as 0600, so the source's permission bits are set here, without
  // setuid, setgid or sticky.
  if (!err && ::fchmod(out, mode & 0777) != 0) err = errno;
  // The caller deletes the source after a 0 return, so the data must reach the disk first.
  if (!err && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  if (!err && ::link(tmp.c_str(), to.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  return err;
}

}  // namespace

const char* xdgVariable(XdgKind kind) {
  switch (kind) {
    case XdgKind::Config: return "XDG_CONFIG_HOME";
    case XdgKind::Data: return "XDG_DATA_HOME";
    case XdgKind::Cache: return "XDG_CACHE_HOME";
    case XdgKind::State: return "XDG_STATE_HOME";
  }
  return "XDG_CONFIG_HOME";
}

std::string xdgHome(XdgKind kind, const char* value, const char* home) {
  // An empty or relative value counts as unset.
  if (value && value[0] == '/') return value;
  if (!home || home[0] == '\0') return {};
  const char* under = ".config";
  switch (kind) {
    case XdgKind::Config: under = ".config"; break;
    case XdgKind::Data: under = ".local/share"; break;
    case XdgKind::Cache: under = ".cache"; break;
    case XdgKind::State: under = ".local/state"; break;
  }
  return std::string(home) + "/" + under;
}

std::string xdgHome(XdgKind kind) { return xdgHome(kind, std::getenv(xdgVariable(kind)), std::getenv("HOME")); }

MoveOutcome moveFileOnce(const std::string& from, const std::string& to) {
  struct stat src {};
  if (::lstat(from.c_str(), &src) != 0) {
    if (errno == ENOENT) return {};
    return failed(errno);
  }
  if (!S_ISREG(src.st_mode)) return {MoveResult::Failed, "not a regular file"};
  struct stat dst {};
  // lstat also finds a dangling symlink, which therefore counts as an existing target.
  if (::lstat(to.c_str(), &dst) == 0) return {MoveResult::TargetExists, {}};
  const size_t slash = to.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (const int e = makeFolders(to.substr(0, slash))) return failed(e);
  }
  // link + unlink rather than rename: rename would replace a file that appeared at `to` meanwhile.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) {
      const int e = errno;
      ::unlink(to.c_str());  // back to one copy at the old place
      return failed(e);
    }
    return {MoveResult::Moved, {}};
  }
  if (errno == EEXIST) return {MoveResult::TargetExists, {}};
  // EXDEV means two file systems, which no hard link can span; errors outside this list end the
  // move with the source untouched.
  if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP) return failed(errno);
  if (const int e = copyInto(from, to, src.st_mode)) return e == EEXIST ? MoveOutcome{MoveResult::TargetExists, {}} : failed(e);
  if (::unlink(from.c_str()) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    return failed(e);
  }
  return {MoveResult::Moved, {}};
}

}  // namespace orv
