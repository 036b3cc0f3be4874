// Motion events beside a recording: the side file "<recording>.events" (for
// "filer_2026-12-18_9-30-0.avi" it is "filer_2026-12-18_9-30-0.avi.events") lists where in the
// recording the camera reported motion, for the player's timeline.
//
// Text, one line each, '\n' at every line's end:
//   orvane-motion-events 1
//   <start> <end>
//   ...
// start and end are milliseconds from the recording's start (the file's own timeline: picture
// i is at i x 1000 / 30 ms), decimal, start <= end, in the order the events ended. The recorder
// creates the file with the first event (owner read and write) and appends each event as one
// write when it ends, so a crash loses at most the event still open. A recording without the
// file simply has no marks.
//
// Threads: MotionEventLog belongs to one thread (the recorder's writer thread); the read
// functions may run on any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::recording {

struct MotionSpan {
  int64_t startMs = 0;
  int64_t endMs = 0;
  bool operator==(const MotionSpan&) const = default;
};

inline constexpr const char* kMotionEventsSuffix = ".events";
inline constexpr const char* kMotionEventsHeader = "orvane-motion-events 1";
inline constexpr size_t kMaxMotionEventsBytes = size_t(1) << 20;  // more is not a side file of ours

std::string motionEventsPath(const std::string& recording);

// The events of a recording, sorted by start. Empty when there is no side file, or it is not
// one (wrong first line, a line that is not two numbers with start <= end, too large); a torn
// last line (no '\n': the writer stopped in it) is left out.
std::vector<MotionSpan> readMotionEvents(const std::string& recording);
// The same from the side file's text.
std::vector<MotionSpan> parseMotionEvents(std::string_view text);
// Whether the recording has at least one event.
bool hasMotionEvents(const std::string& recording);
// Deletes a recording's side file; true when there is none afterwards.
bool removeMotionEvents(const std::string& recording);

class MotionEventLog {
 public:
  MotionEventLog() = default;
  ~MotionEventLog() { close(); }
  MotionEventLog(const MotionEventLog&) = delete;
  MotionEventLog& operator=(const MotionEventLog&) = delete;

  // The recording whose side file the next events go to (the file is made with the first).
  void begin(const std::string& recording);
  // Appends one event; false (with the system's reason in *error) when it could not be written.
  bool append(const MotionSpan& span, std::string* error = nullptr);
  void close();

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace orv::recording
