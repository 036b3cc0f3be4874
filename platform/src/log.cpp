/*
 * Formats leveled log texts and hands them to the dated text file, the console, a UDP syslog
 * destination and a circular file of fixed slots. logVPrintf is the hub: it takes a shared pointer
 * to the current State under g_lock, then formats and writes with that lock released. logConfigure
 * builds a new State and swaps it in, so the old socket and circular file are closed once the last
 * call still using them ends. The text file is kept apart from State and stays open across a
 * reconfiguration.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "debug_console.h"
#include "platform/debug.h"
#include "platform/tick.h"

namespace {

// Circular file header: next slot index and number of filled slots (little-endian uint32 each).
constexpr size_t kHeader = 8;

// Shifting fixes the byte order whatever the host's: 0x0102 is stored as 02 01 00 00.
void putLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t getLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Owns one descriptor, -1 meaning none. Copying is deleted because two owners would close the same
// number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Keeps a flood of one warning (a peer sending bad datagrams, say) off the console: per call
// site (its format text) the first `burst` lines of a window are written; the rest are counted,
// and once the window is over one line tells how many were not shown (written before the next
// console line of any site).
class ConsoleLimiter {
 public:
  // Bounds the map: with this many sites in their windows, a further site is counted under the
  // null key.
  static constexpr size_t kMaxSites = 256;

  void setLimits(uint32_t burst, uint32_t windowMs) {
    burst_ = burst;
    windowMs_ = windowMs;
  }

  // True when the line of this site may be written now. Summaries of sites whose window is over
  // are appended to *summaries.
  bool admit(const char* site, std::string* summaries) {
    std::lock_guard<std::mutex> lk(lock_);
    const uint32_t now = orv::tickMs();
    for (auto it = sites_.begin(); it != sites_.end();) {
      Site& s = it->second;
      // Unsigned subtraction holds across the tick's wrap: a start of 0xFFFFFFF0 and a now of 0x10
      // give 32 ms.
      if (now - s.windowStart < windowMs_) {
        ++it;
        continue;
      }
      if (s.dropped > 0) appendSummary(s.what, s.dropped, summaries);
      // Erasing ends the window; the site's next line then opens a new one with zero counts. No
      // timer does this, so a summary waits until some site calls admit again.
      it = sites_.erase(it);
    }
    if (sites_.size() >= kMaxSites && sites_.find(site) == sites_.end()) site = nullptr;  // one shared count
    auto [it, fresh] = sites_.try_emplace(site);
    if (fresh) {
      it->second.windowStart = now;
      it->second.what = describe(site);  // a format may live in a buffer that is gone by then
    }
    Site& s = it->second;
    // With a burst of 5, eight calls in one window give five true results and three counted drops;
    // the summary later says "3 more lines".
    if (s.written < burst_) {
      ++s.written;
      return true;
    }
    ++s.dropped;
    return false;
  }

 private:
  struct Site {
    uint32_t windowStart = 0;
    uint32_t written = 0;
    uint32_t dropped = 0;
    std::string what;
  };
  // The site's format up to its first line end (at most 60 characters), without leading line feeds.
  static std::string describe(const char* site) {
    std::string_view what = site ? site : "other warnings";
    while (!what.empty() && what.front() == '\n') what.remove_prefix(1);
    return std::string(what.substr(0, std::min(what.find('\n'), size_t(60))));
  }
  void appendSummary(const std::string& what, uint32_t dropped, std::string* out) const {
    char line[160];
    // The window is rounded up to whole seconds: 10000 ms shows as 10, 1500 ms as 2. With `what`
    // held to 60 characters the line fits the buffer.
    std::snprintf(line, sizeof line, "(%u more lines like \"%.*s\" not shown in %u s)\n", dropped,
                  static_cast<int>(what.size()), what.data(), (windowMs_ + 999) / 1000);
    *out += line;
  }
  uint32_t burst_ = 5;
  uint32_t windowMs_ = 10000;
  std::mutex lock_;
  // Keyed by the pointer, not by the characters: equal formats at different addresses are counted
  // apart.
  std::unordered_map<const char*, Site> sites_;
};

// One configuration in force; replaced as a whole, so a log call works on a consistent copy.
struct State {
  // Not changed once the State is in force, except the threshold, which is written and read under
  // g_lock.
  orv::LogConfig cfg;
  sockaddr_storage dest{};
  socklen_t destLen = 0;
  Fd sock;
  Fd file;
  // The slot count in use; a configured 0 becomes 1 here, which keeps the modulo in appendToFile
  // valid.
  uint32_t slots = 0;
  std::mutex fileLock;  // slot and header writes of concurrent callers
  ConsoleLimiter console;  // unless the full console log was asked for
};

// Guards the g_state pointer and the threshold inside the State it points to.
std::mutex g_lock;
std::shared_ptr<State> g_state = std::make_shared<State>();

bool openLogFile(State* st) {
  const uint32_t slots = st->cfg.logFileSlots ? st->cfg.logFileSlots : 1;
  int fd = ::open(st->cfg.logFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  st->file.fd = fd;
  st->slots = slots;
  const off_t size = static_cast<off_t>(kHeader + size_t(slots) * ORVLOG_FILE_SLOT);
  struct stat sb {};
  unsigned char h[kHeader];
  // An old file is continued only when its size matches the slot count exactly (1024 slots: 8 +
  // 1024 * 1024 = 1048584 bytes) and both counters are in range.
  bool keep = ::fstat(fd, &sb) == 0 && sb.st_size == size && ::pread(fd, h, kHeader, 0) == ssize_t(kHeader) &&
              getLe32(h) < slots && getLe32(h + 4) <= slots;
  if (!keep) {
    // Cutting to zero first drops the old lines; growing again then yields slots full of NULs.
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, size) != 0) return false;
    putLe32(h, 0);
    putLe32(h + 4, 0);
    if (::pwrite(fd, h, kHeader, 0) != ssize_t(kHeader)) return false;
  }
  return true;
}

void appendToFile(State* st, const std::string& line) {
  std::lock_guard<std::mutex> lk(st->fileLock);
  unsigned char h[kHeader];
  // The counters live in the file alone and are read again for each line, so fileLock must cover
  // the whole read, slot write and header write.
  if (::pread(st->file.fd, h, kHeader, 0) != ssize_t(kHeader)) return;
  uint32_t next = getLe32(h), used = getLe32(h + 4);
  if (next >= st->slots || used > st->slots) next = used = 0;
  char slot[ORVLOG_FILE_SLOT] = {};
  std::memcpy(slot, line.data(), std::min(line.size(), ORVLOG_FILE_SLOT - 1));
  // The slot goes before the header: if this write fails, the counters still describe the earlier
  // lines.
  if (::pwrite(st->file.fd, slot, sizeof slot, off_t(kHeader + size_t(next) * ORVLOG_FILE_SLOT)) != ssize_t(sizeof slot))
    return;
  // With 3 slots, three lines leave next 0 and used 3. The fourth overwrites slot 0 and leaves
  // next 1, used 3, so next now points at the oldest line.
  putLe32(h, (next + 1) % st->slots);
  putLe32(h + 4, used < st->slots ? used + 1 : used);
  (void)!::pwrite(st->file.fd, h, kHeader, 0);
}

}  // namespace

// Opens the socket and file before taking g_lock, so log calls are not held up meanwhile. A part
// that fails is cleared from the stored configuration, and logConfig then reports what is in
// force.
int orv::logConfigure(const orv::LogConfig& cfg) {
  auto st = std::make_shared<State>();
  st->cfg = cfg;
  st->console.setLimits(cfg.consoleBurst, cfg.consoleWindowMs);
  int rc = 0;
  if (!cfg.syslogAddress.empty()) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;  // an address, never a name lookup
    addrinfo* res = nullptr;
    const std::string port = std::to_string(cfg.syslogPort);
    if (::getaddrinfo(cfg.syslogAddress.c_str(), port.c_str(), &hints, &res) == 0 && res) {
      std::memcpy(&st->dest, res->ai_addr, res->ai_addrlen);
      st->destLen = res->ai_addrlen;
      st->sock.fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ::freeaddrinfo(res);
      if (st->sock.fd < 0) rc = -1;
    } else {
      rc = -1;
    }
    if (rc != 0) st->cfg.syslogAddress.clear();
  }
  if (!cfg.logFile.empty() && !openLogFile(st.get())) {
    st->file.fd >= 0 ? void(::close(st->file.fd)) : void();
    // Marks the descriptor as gone, so that Fd's destructor does not close it a second time.
    st->file.fd = -1;
    st->cfg.logFile.clear();
    rc = -1;
  }
  std::lock_guard<std::mutex> lk(g_lock);
  g_state = std::move(st);
  return rc;
}

orv::LogConfig orv::logConfig() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_state->cfg;
}

void orv::logSetThreshold(int threshold) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_state->cfg.threshold = threshold;  // a plain int: readers copy it under the same lock
}

// Goes through logConfigure because log calls read consoleDebug without g_lock, so it cannot be
// changed in place as the threshold is. The socket and circular file are reopened and the console
// counts start afresh.
void orv::logSetDebug(bool on) {
  orv::LogConfig cfg = orv::logConfig();
  cfg.threshold = on ? ORVLOG_DEBUG : ORVLOG_INFO;
  cfg.consoleDebug = on;
  orv::logConfigure(cfg);
}

namespace {

// The program's log file: one writer at a time under its lock (file work only, never the network).
class TextFileSink {
 public:
  bool open(const std::string& path, size_t maxBytes, int filesKept) {
    std::lock_guard<std::mutex> lk(lock_);
    closeLocked();
    path_ = path;
    maxBytes_ = maxBytes ? maxBytes : orv::kLogFileMaxBytes;
    filesKept_ = filesKept > 0 ? filesKept : 1;
    if (!openLocked()) {
      // An empty path is how logTextFilePath reports "no file"; debugOutV relies on it to skip
      // formatting.
      path_.clear();
      return false;
    }
    return true;
  }
  void close() {
    std::lock_guard<std::mutex> lk(lock_);
    closeLocked();
    path_.clear();
  }
  std::string path() {
    std::lock_guard<std::mutex> lk(lock_);
    return path_;
  }
  void write(const char* text) {
    std::lock_guard<std::mutex> lk(lock_);
    if (fd_ < 0 || text == nullptr || *text == '\0') return;
    // Each line gets the time it was begun; a text may end in the middle of a line.
    std::string out;
    // Writing "a\nb" and then "c\n" gives two stamped lines, "a" and "bc": atLineStart_ carries
    // the unfinished line over to the next call.
    for (const char* p = text; *p;) {
      if (atLineStart_) {
        out += stamp();
        atLineStart_ = false;
      }
      const char* nl = std::strchr(p, '\n');
      const size_t n = nl ? size_t(nl - p) + 1 : std::strlen(p);
      out.append(p, n);
      if (nl) atLineStart_ = true;
      p += n;
    }
    // A text is not split between files. The size_ > 0 test lets an empty file take a text larger
    // than the limit instead of rotating for nothing.
    if (size_ > 0 && size_ + out.size() > maxBytes_) rotateLocked();
    // Rotation reopens the file; when that fails there is no descriptor and the text is dropped.
    if (fd_ < 0) return;
    const ssize_t w = ::write(fd_, out.data(), out.size());
    if (w > 0) size_ += size_t(w);
  }

 private:
  static std::string stamp() {
    const std::time_t now = std::time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &t);
    return buf;
  }
  bool openLocked() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    struct stat sb {};
    // Starts from the length already there, since the file is appended to; write() then keeps the
    // count without asking the system each time.
    size_ = ::fstat(fd_, &sb) == 0 ? size_t(sb.st_size) : 0;
    return true;
  }
  void closeLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string generation(int n) const { return n == 0 ? path_ : path_ + "." + std::to_string(n); }
  void rotateLocked() {
    closeLocked();
    if (filesKept_ == 1) {
      ::unlink(path_.c_str());
    } else {
      // Runs from the oldest down, so no generation is overwritten before it has moved. With 3
      // files kept, ".1" replaces ".2", then the live file becomes ".1".
      for (int n = filesKept_ - 1; n > 0; --n) ::rename(generation(n - 1).c_str(), generation(n).c_str());
    }
    openLocked();
  }

  std::mutex lock_;
  std::string path_;
  int fd_ = -1;
  size_t size_ = 0;
  size_t maxBytes_ = orv::kLogFileMaxBytes;
  int filesKept_ = orv::kLogFilesKept;
  bool atLineStart_ = true;
};

TextFileSink& textFile() {
  static auto* sink = new TextFileSink;  // never destroyed: threads may log during exit
  return *sink;
}

}  // namespace

bool orv::logOpenTextFile(const std::string& path, size_t maxBytes, int filesKept) {
  return textFile().open(path, maxBytes, filesKept);
}
void orv::logCloseTextFile() { textFile().close(); }
std::string orv::logTextFilePath() { return textFile().path(); }
void orv::logWriteTextFile(const char* text) { textFile().write(text); }

namespace {
// A log text as one whole line.
void writeLogLine(const char* text) {
  const size_t n = std::strlen(text);
  // The added line feed makes the next text start on a new line with its own stamp.
  if (n > 0 && text[n - 1] != '\n') {
    std::string line(text, n);
    line += '\n';
    textFile().write(line.c_str());
  } else {
    textFile().write(text);
  }
}
}  // namespace

namespace {
std::string formatLine(const std::string& tag, bool withPid, int severity, const char* text, std::time_t when) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tmv {};
  localtime_r(&when, &tmv);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %02d %02d:%02d:%02d", kMonths[tmv.tm_mon % 12], tmv.tm_mday, tmv.tm_hour,
                tmv.tm_min, tmv.tm_sec);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  char head[400];
  // A warning (4) gives "<12>". The '>' that closes this prefix is what logVPrintf looks for when
  // it writes the line to standard error.
  std::snprintf(head, sizeof head, "<%d>%s %s ", 8 + severity, stamp, host);
  std::string line = head;
  if (!tag.empty()) line += tag;
  if (withPid) {
    line += '[';
    line += std::to_string(::getpid());
    line += ']';
  }
  if (!tag.empty() || withPid) line += ": ";
  line += text;
  // Cutting to 1021 leaves room for the line feed, which the cut may have removed, so the result
  // never exceeds 1022 bytes.
  if (line.size() > ORVLOG_LINE_MAX - 1) line.resize(ORVLOG_LINE_MAX - 1);
  if (line.back() != '\n') line += '\n';
  return line;
}
}  // namespace

std::string orv::logFormatLine(int severity, const char* text, std::time_t when) {
  const orv::LogConfig cfg = orv::logConfig();
  return formatLine(cfg.tag, cfg.withPid, severity, text, when);
}

bool orv::logDebugRequested() {
  const char* v = std::getenv("ORV_DEBUG");
  // Unset, empty and exactly "0" mean off; any other value, even "00", means on.
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

bool orv::logEnabled(int module, int severity) {
  std::lock_guard<std::mutex> lk(g_lock);
  // A higher number is less severe: at threshold 6 a warning (4) passes and a debug text (7) does
  // not. logVPrintf applies the same test.
  return module == ORVLOG_MOD_ALWAYS || severity <= g_state->cfg.threshold;
}

void orv::logPrintf(int module, int severity, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The format pointer also serves as the call site for the console limit.
  orv::logVPrintf(fmt, module, severity, fmt, ap);
  va_end(ap);
}

void orv::logVPrintf(const char* site, int module, int severity, const char* fmt, va_list ap) {
  std::shared_ptr<State> st;
  int threshold;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    // The shared pointer keeps this State, with its socket and file, alive to the end of the call
    // even if logConfigure replaces it meanwhile.
    st = g_state;
    threshold = g_state->cfg.threshold;
  }
  if (module != ORVLOG_MOD_ALWAYS && severity > threshold) return;
  if (fmt == nullptr) return;
  char text[ORVLOG_TEXT_MAX];
  std::vsnprintf(text, sizeof text, fmt, ap);

  // The text file gets every text that passed the threshold, before and regardless of the console
  // limits below.
  writeLogLine(text);
  const bool toSyslog = st->sock.fd >= 0;
  // The console: warnings and errors (and what must always be written) unless asked for all.
  const bool toConsole =
      st->cfg.consoleDebug || severity <= ORVLOG_WARNING || module == ORVLOG_MOD_ALWAYS;
  auto writeConsole = [&] {
    if (!toConsole) return;
    if (!st->cfg.consoleDebug && module != ORVLOG_MOD_ALWAYS) {
      std::string summaries;
      const bool admitted = st->console.admit(site, &summaries);
      // Summaries concern earlier windows, perhaps of other sites, so they are written even when
      // the present line is held back.
      if (!summaries.empty()) orv::debugWriteConsole(summaries.c_str());
      if (!admitted) return;
    }
    const size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n') {
      orv::debugWriteConsole(text);
    } else {
      std::string line(text, n);
      line += '\n';
      orv::debugWriteConsole(line.c_str());
    }
  };
  // With neither syslog nor a circular file, the syslog line is not needed and is not built.
  if (!toSyslog && st->file.fd < 0) {
    writeConsole();
    return;
  }
  const std::string line = formatLine(st->cfg.tag, st->cfg.withPid, severity, text, std::time(nullptr));
  bool sendFailed = false;
  if (toSyslog) {
    // Anything but the full length counts as a failure, and the line then goes to standard error
    // below. With a destination set, writeConsole is not used at all.
    sendFailed = ::sendto(st->sock.fd, line.data(), line.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&st->dest), st->destLen) != ssize_t(line.size());
  } else {
    writeConsole();
  }
  if (st->file.fd >= 0) appendToFile(st.get(), line);
  if (toSyslog && (st->cfg.toStderr || sendFailed)) {
    const size_t gt = line.find('>');
    std::fwrite(line.data() + gt + 1, 1, line.size() - gt - 1, stderr);
  }
}

std::vector<std::string> orv::logReadFile(const std::string& path) {
  std::vector<std::string> out;
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return out;
  struct stat sb {};
  unsigned char h[kHeader];
  if (::fstat(f.fd, &sb) != 0 || sb.st_size < off_t(kHeader) || ::pread(f.fd, h, kHeader, 0) != ssize_t(kHeader))
    return out;
  const uint64_t body = uint64_t(sb.st_size) - kHeader;
  if (body % ORVLOG_FILE_SLOT != 0 || body == 0) return out;
  // The slot count comes from the file's size, so a file can be read without knowing the
  // configuration that wrote it.
  const uint32_t slots = uint32_t(body / ORVLOG_FILE_SLOT);
  const uint32_t next = getLe32(h), used = getLe32(h + 4);
  if (next >= slots || used > slots) return out;
  // Until the ring is full the oldest line is in slot 0; after that it is the one due to be
  // overwritten. With 3 slots, next 1 and used 3, the order read is 1, 2, 0.
  const uint32_t first = used < slots ? 0 : next;
  char slot[ORVLOG_FILE_SLOT];
  for (uint32_t i = 0; i < used; ++i) {
    const uint32_t s = (first + i) % slots;
    if (::pread(f.fd, slot, sizeof slot, off_t(kHeader + size_t(s) * ORVLOG_FILE_SLOT)) != ssize_t(sizeof slot)) break;
    // Stops at the NUL padding; the line feed stored with the line is kept.
    out.emplace_back(slot, strnlen(slot, sizeof slot));
  }
  return out;
}
