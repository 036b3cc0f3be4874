/*
 * Keeps the motion spans of a recording in a small text file beside it: a header line, then one
 * "start end" line in milliseconds per span. MotionEventLog writes it: begin sets the name, the
 * first append creates the file, and close ends the session. Reading gives an empty list when the
 * file is missing, too large or malformed, so callers cannot tell these cases apart.
 */
#include "recording/motion_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "recording/rec_store.h"

namespace orv::recording {

namespace {
bool parseNumber(const char*& p, const char* end, int64_t* v) {
  // from_chars would accept a minus sign, so a digit is required first. p moves only on success,
  // and a number too large for 64 bits fails.
  if (p == end || *p < '0' || *p > '9') return false;
  const auto r = std::from_chars(p, end, *v);
  if (r.ec != std::errc()) return false;
  p = r.ptr;
  return true;
}

bool writeWhole(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}
}  // namespace

std::string motionEventsPath(const std::string& recording) { return recording + kMotionEventsSuffix; }

std::vector<MotionSpan> readMotionEvents(const std::string& recording) {
  std::vector<MotionSpan> spans;
  const int fd = ::open(motionEventsPath(recording).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return spans;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
    // One read past the limit is enough, because parseMotionEvents refuses a text of this size.
    if (text.size() > kMaxMotionEventsBytes) break;
  }
  ::close(fd);
  return parseMotionEvents(text);
}

std::vector<MotionSpan> parseMotionEvents(std::string_view text) {
  std::vector<MotionSpan> spans;
  if (text.size() > kMaxMotionEventsBytes) return {};
  const std::string header = std::string(kMotionEventsHeader) + "\n";
  if (text.substr(0, header.size()) != header) return {};
  size_t pos = header.size();
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;  // torn last line
    const char* p = text.data() + pos;
    const char* end = text.data() + nl;
    MotionSpan s;
    // For "1200 3400" the first number stops at the space, which p++ steps over, and the second
    // must end exactly at the newline. One malformed complete line discards the whole list,
    // whereas an unfinished last line is merely dropped.
    if (!parseNumber(p, end, &s.startMs) || p == end || *p++ != ' ' || !parseNumber(p, end, &s.endMs) || p != end ||
        s.endMs < s.startMs)
      return {};
    spans.push_back(s);
    pos = nl + 1;
  }
  std::sort(spans.begin(), spans.end(), [](const MotionSpan& a, const MotionSpan& b) { return a.startMs < b.startMs; });
  return spans;
}

bool hasMotionEvents(const std::string& recording) { return !readMotionEvents(recording).empty(); }

bool removeMotionEvents(const std::string& recording) {
  // A file that is already gone counts as removed.
  return ::unlink(motionEventsPath(recording).c_str()) == 0 || errno == ENOENT;
}

// Only remembers the name, so a recording without motion gets no side file.
void MotionEventLog::begin(const std::string& recording) {
  close();
  path_ = motionEventsPath(recording);
}

bool MotionEventLog::append(const MotionSpan& span, std::string* error) {
  if (path_.empty()) return false;
  std::string text;
  if (fd_ < 0) {
    // Never over an existing file (nor through a link): the recording's name is new.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, kRecordingFileMode);
    if (fd_ < 0) {
      if (error) *error = std::strerror(errno);
      // Without a path, later appends return false at once until begin is called again.
      path_.clear();
      return false;
    }
    text = std::string(kMotionEventsHeader) + "\n";
  }
  text += std::to_string(span.startMs) + " " + std::to_string(span.endMs) + "\n";
  if (!writeWhole(fd_, text)) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  return true;
}

void MotionEventLog::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace orv::recording
