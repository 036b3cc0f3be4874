// The leveled log of the programs. Every module (the SIP stack, STUN, DNS, the HTTP tunnel, the
// application) logs through orv::logPrintf with a module identifier and a severity.
//
// Thread safety: every function may be called from any thread.
//
// Output: without a syslog destination the text goes to the debugger output (orv::debugWrite,
// the console), ended by a line feed when it has none; the console shows warnings and errors
// only, unless `consoleDebug` is set (or the environment variable ORV_DEBUG is set and not "0"
// when the configuration is made); there, unless everything was asked for, each call site
// (format text) shows at most 5 lines in 10 s and then one line with the count of those not
// shown (consoleBurst, consoleWindowMs). With a destination, a syslog-style line
// "<PRI>Mmm dd hh:mm:ss host tag[pid]: text\n" (PRI = 8 + severity) is sent by UDP to it,
// optionally appended to a circular log file, and written to standard error (from the character
// after the first '>') when asked or when the send failed.
//
// The program's log file (logOpenTextFile): every text that passes the threshold, and every text
// of the debugger output (orv::debugOut), is appended as "YYYY-MM-DD hh:mm:ss text" lines, whatever
// the console shows. When a write would take the file past its size it becomes "<path>.1" (the
// older ones "<path>.2" ... up to the number of files kept) and a new file is begun. Texts reach it
// as their callers wrote them: callers keep secrets out (settings through GeneralConfig::forLog,
// passwords never formatted).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Module identifiers.
enum : int {
  ORVLOG_MOD_DNS = 0x110000,         // DNS resolver
  ORVLOG_MOD_TRANSPORT = 0x1D0000,   // SIP transport (UDP/TCP sockets, address probe)
  ORVLOG_MOD_CALL = 0x1E0000,        // call layer: states, transactions, registration, subscriptions
  ORVLOG_MOD_API = 0x1F0000,         // stack API and worker
  ORVLOG_MOD_APP = 0x230000,         // the application
  ORVLOG_MOD_STUN = 0x240000,        // STUN client and NAT type detection
  ORVLOG_MOD_MEDIA = 0x250000,       // media stream manager
  ORVLOG_MOD_TUNNEL = 0x260000,      // HTTP tunnel
  ORVLOG_MOD_INTERPOSER = 0x2B0000,  // interposer (peer-to-peer set-up between stack and app)
  ORVLOG_MOD_ALWAYS = 0x2D0000,      // always written, whatever the threshold
};

// Severities (syslog levels).
enum : int {
  ORVLOG_ERR = 3,
  ORVLOG_WARNING = 4,
  ORVLOG_INFO = 6,
  ORVLOG_DEBUG = 7,
};

// Longest formatted text; a longer one is cut.
inline constexpr size_t ORVLOG_TEXT_MAX = 3600;
// Longest syslog line, line feed included.
inline constexpr size_t ORVLOG_LINE_MAX = 1022;

// Circular log file layout: an 8-byte header of two little-endian uint32 counters (the next slot
// to write and the number of filled slots), then logFileSlots slots of ORVLOG_FILE_SLOT bytes,
// each holding one syslog line padded with NULs (a line is cut to ORVLOG_FILE_SLOT - 1 bytes).
// An existing file of another size is started afresh. Lines go to the file whenever one is
// configured, with or without a syslog destination.
inline constexpr size_t ORVLOG_FILE_SLOT = 1024;

namespace orv {

// True when the environment asks for the full console log (ORV_DEBUG set and not "0").
bool logDebugRequested();
// True when a message of this module and severity passes the threshold (to skip costly
// arguments of a message that would be dropped).
bool logEnabled(int module, int severity);

struct LogConfig {
  int threshold = ORVLOG_INFO;   // a message whose severity exceeds this is dropped
  std::string syslogAddress;     // numeric IPv4 or IPv6 address; empty: debugger output
  uint16_t syslogPort = 514;
  std::string tag;               // optional, e.g. "orvane"
  bool withPid = false;          // add "[pid]" after the tag
  bool toStderr = false;         // also write each syslog line to standard error
  std::string logFile;           // optional circular log file (syslog lines only)
  uint32_t logFileSlots = 1024;  // number of slots of the circular file (at least 1)
  // Console (debugger output) also shows information and debug texts, not only warnings and
  // errors. Defaults to the ORV_DEBUG environment variable.
  bool consoleDebug = logDebugRequested();
  // Without consoleDebug, each call site shows at most consoleBurst lines in a window of
  // consoleWindowMs on the console; one line then gives the count of the others.
  uint32_t consoleBurst = 5;
  uint32_t consoleWindowMs = 10000;
};

// Replaces the configuration; returns 0, or -1 when the syslog address is not an address or the
// log file cannot be opened (the rest of the configuration still applies). Thread-safe.
int logConfigure(const LogConfig& cfg);
LogConfig logConfig();
// Only the threshold.
void logSetThreshold(int threshold);
// Debug texts on or off: the threshold becomes ORVLOG_DEBUG (or ORVLOG_INFO) and the console shows
// every text (or warnings and errors only). For the programs' debug switch.
void logSetDebug(bool on);

// The program's log file.
inline constexpr size_t kLogFileMaxBytes = 1024 * 1024;  // size at which the file is rotated
inline constexpr int kLogFilesKept = 3;                   // the file and its older generations
// Opens (appends to) the log file, owner-only; a file already open is closed first. false when
// it cannot be opened (the log goes on without a file).
bool logOpenTextFile(const std::string& path, size_t maxBytes = kLogFileMaxBytes, int filesKept = kLogFilesKept);
void logCloseTextFile();
// The open log file's path, empty when none.
std::string logTextFilePath();
// Appends a text to the log file as the debugger output does (no-op without a file).
void logWriteTextFile(const char* text);

void logPrintf(int module, int severity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The same for a caller that formats on behalf of others: `site` (a lasting text, usually the
// caller's own format) is the call site whose console lines are counted together.
void logVPrintf(const char* site, int module, int severity, const char* fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

// Builds the syslog line for a text at the given time (exposed for the log file reader and tests).
std::string logFormatLine(int severity, const char* text, std::time_t when);

// The lines of a log file, oldest first; empty when the file is missing or malformed.
std::vector<std::string> logReadFile(const std::string& path);

}  // namespace orv
