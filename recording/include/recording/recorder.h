// Recorder: the recording and snapshots of one camera view.
//
// Threads:
// - The view's decode thread calls the sink methods (videoPicture, audioPayload, allowStart) and
//   shownPicture (the renderer's picture hook). They only copy the data and queue it; they never
//   touch a file and never wait on the writer.
// - The recorder's own writer thread ("rec-writer") does all file work in queue order: the AVI
//   file, the recording rules (first key frame, maximum size, loop, disk space, durations,
//   filler frames), snapshots, and the listener calls (checked in debug builds). It waits on the
//   queue: while nothing is recorded only queued work wakes it; while a recording runs it also
//   looks at the recording's end by duration once a second.
// - The GUI thread starts and stops recordings, sends motion events and asks for snapshots.
//   Start, stop and motion events are queued like the data and never wait for the writer (a
//   slow or full disk must not hold the GUI): the writer reports their outcome to the listener
//   (Started, or Failed with the reason; Stopped). Stopping closes the file after every picture
//   queued before it has been written.
// - A failed write stops the recording (Stopped with the reason); a recording deleted to make
//   room on the disk is reported (Deleted).
// The listener runs on the writer thread; it must not call back into the recorder's waiting
// methods (setListener, flush), only hand the event on (for instance post it to the GUI).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/audio_player.h"
#include "media/video_channel.h"
#include "platform/thread_check.h"
#include "recording/avi_writer.h"
#include "recording/bmp_writer.h"
#include "recording/motion_events.h"
#include "recording/rec_store.h"

namespace orv::recording {

inline constexpr int kRecordOk = 0;
inline constexpr int kRecordErrArgument = -7;  // a folder that would leave the recordings folder
inline constexpr int kRecordErrCreate = -8;    // the file could not be made, or the disk is full
inline constexpr int kRecordErrState = -11;    // nothing to do (no picture yet, snapshot pending)

// "recpolicy": which recording may replace a running one.
enum RecordPolicy : int { kNothingReplaces = 0, kMotionReplaces = 1, kScheduleReplaces = 2 };

// From section "Recording" of the settings, read at each start.
struct RecorderSettings {
  int64_t maxFileBytes = int64_t(20) * 1048576;  // "Max File Size" MB x 1048576
  bool loop = false;                              // "Loop Enable"
  int recPolicy = kNothingReplaces;               // "recpolicy", a RecordPolicy
};

// From section "MD".
struct MotionSettings {
  int record = 0;
  int snapshot = 0;
  int snapshotNum = 0;
  int recordTime = 0;  // 0: 2 min, 1: 5 min, 2: 10 min, other: until stopped
};

enum class RecordKind { None = 0, Manual, Scheduled, Motion };

// Filler frames to write after a picture when the sound is ahead: the audio chunks (20 ms each)
// give the seconds of sound A (rounded up from 34 chunks of the next second); the lag is
// A x 30 less the video frames written, in whole frames. Fewer than 2 give none.
uint32_t fillerFrames(uint32_t audioChunks, uint32_t videoFrames);

struct RecorderEvent {
  enum Type {
    Started,         // path: the new file (also each new file of a loop)
    Stopped,         // path: the closed file; message set when a write or its index failed
    Failed,          // a recording did not start: message, error (kRecordErr...), kind asked for
    ListFailed,      // rec.dat could not be written: "append rec file fail"
    SnapshotSaved,   // path
    SnapshotFailed,  // path, message
    AreaShotSaved,   // path
    Deleted,         // path: the oldest recording, deleted to make room on the disk
  };
  // What went wrong, for a client that words it in the user's language: the disk was full at a
  // start (Failed), or a write failed (Stopped; detail holds the system's reason). Other
  // failures have no cause; message always says it in English.
  enum class Cause { None, DiskFull, WriteFailed };
  Type type;
  std::string path;
  std::string message;
  int error = 0;
  RecordKind kind = RecordKind::None;
  Cause cause = Cause::None;
  std::string detail;
};

class Recorder final : public media::RecordingSink, public media::AudioRecordingSink {
 public:
  // Motion recording durations by "recordtime".
  static constexpr int64_t motionDurationMs(int recordTime) {
    return recordTime == 0 ? 120000 : recordTime == 1 ? 300000 : recordTime == 2 ? 600000 : -1;
  }
  static constexpr uint64_t kDiskRuleLimit = uint64_t(4096) * 1048576;  // the disk test runs below this
  static constexpr uint64_t kMinFreeToStart = 1048576;
  static constexpr size_t kQueueLimitBytes = size_t(64) << 20;
  static constexpr int kAreaShotWidth = 320;
  static constexpr int kAreaShotHeight = 240;
  // A motion event lasts this long after the camera's last motion notice; a notice within it
  // extends the event. Events go to the recording's side file (motion_events.h) when they end
  // (and at the end of the file).
  static constexpr int64_t kMotionEventHoldMs = 10000;

  struct Clock {
    std::function<int64_t()> monotonicMs;     // durations of motion recordings
    std::function<std::time_t()> wallTime;    // file names (local time), scheduled end times
  };

  explicit Recorder(RecordingStore& store, Clock clock = {});
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void setListener(std::function<void(const RecorderEvent&)> listener);
  // Where the decode thread reads the picture size of the stream (VideoChannel::size). Set and
  // cleared only while no decode thread feeds the recorder.
  void setPictureSizeSource(std::function<media::PictureSize()> size);

  // GUI thread; none of these waits for the writer. start and startUntil return 0 when the
  // request is queued (the listener then hears Started, or Failed with the reason), or
  // kRecordErrArgument at once, with a text for the user in *message, for a folder that would
  // leave the recordings folder.
  // A toggle's start half: records into folder + prefix + "r_..." until stopped.
  int start(const std::string& folder, const std::string& prefix, const RecorderSettings& s,
            std::string* message = nullptr);
  // Scheduled recording until endTime (seconds since 1970); recpolicy 2 replaces a running one.
  int startUntil(const std::string& folder, const std::string& prefix, std::time_t endTime,
                 const RecorderSettings& s, std::string* message = nullptr);
  // A camera's motion event with the [MD] settings.
  void motionEvent(const std::string& folder, const std::string& prefix, const RecorderSettings& s,
                   const MotionSettings& md);
  // Nothing more is queued from now on; the writer closes the file after what was queued before.
  void stop();
  bool recording() const { return recording_; }
  RecordKind kind() const { return RecordKind(kind_.load()); }
  // The file being written (empty when not recording).
  std::string currentFile() const;

  // The next shown picture goes to folder + prefix + "rMD-hms.bmp"; *path names it.
  int snapshot(const std::string& folder, const std::string& prefix, std::string* path = nullptr,
               std::string* message = nullptr);
  // Told on the writer thread whether an area shot was written (error: why not).
  using AreaShotDone = std::function<void(bool ok, const std::string& error)>;
  // The next shown picture, stretched to 320 x 240, goes to path (the motion area editor); done,
  // when given, follows the write. A newer request replaces one still waiting, whose done is
  // told it was replaced.
  void requestAreaShot(const std::string& path, AreaShotDone done = {});
  // Waits until everything queued so far has been handled.
  void flush();

  // Decode thread.
  void allowStart() override;
  void videoPicture(const uint8_t* data, size_t len, bool keyFrame, uint8_t payloadType, uint32_t timestamp) override;
  bool acceptsAudio() const override { return active_ && keyGeneration_ == generation_; }
  void audioPayload(const uint8_t* payload, size_t len, uint8_t payloadType) override;
  void shownPicture(const uint8_t* bgra, int width, int height);

  // Counts (any thread).
  uint32_t picturesDropped() const { return dropped_; }  // lost because the writer fell behind
  uint32_t fillersWritten() const { return fillers_; }

 private:
  struct Item {
    enum Kind { Picture, Audio, Snapshot, AreaShot, Call } kind;
    explicit Item(Kind k) : kind(k) {}
    std::vector<uint8_t> data;
    bool key = false;
    uint8_t payloadType = 0;
    int width = 0, height = 0;
    std::string path;
    std::function<void()> call;
    AreaShotDone done;  // area shots
  };

  void enqueue(Item&& item);
  void runOnWriter(std::function<void()> fn);  // waits until done
  void post(std::function<void()> fn);         // does not wait
  void writerLoop();
  void handle(Item& item);
  void checkDurations();

  // Writer thread only.
  // rotating: the next file of a loop; the writer itself waits for its key frame.
  // *message says why it failed; openCause_ what (RecorderEvent::Cause).
  int openFile(const std::string& folder, const std::string& prefix, RecordKind kind, std::string* message,
               bool rotating = false);
  // rotating: a new file follows at once, so the decode thread keeps queueing. failure: why the
  // recording ends early (a failed write), told with Stopped.
  void closeFile(bool rotating = false, const std::string& failure = {},
                 RecorderEvent::Cause cause = RecorderEvent::Cause::None, const std::string& detail = {});
  // A chunk write failed: the recording stops and says why.
  void writeFailed();
  void deleteOldestForSpace();
  void writePicture(Item& p);
  void writeAudio(const Item& a);
  void writeFillers();
  // Motion events of the current file, in its own timeline.
  int64_t filePositionMs() const;
  void noteMotion();
  void endMotionEvent(int64_t endMs);
  void saveSnapshot(Item& s);
  void report(RecorderEvent::Type t, std::string path, std::string message = {}, int error = 0,
              RecordKind kind = RecordKind::None, RecorderEvent::Cause cause = RecorderEvent::Cause::None,
              std::string detail = {});
  std::tm localNow() const;

  RecordingStore& store_;
  RecorderEvent::Cause openCause_ = RecorderEvent::Cause::None;  // of the last openFile (writer thread)
  Clock clock_;
  std::function<void(const RecorderEvent&)> listener_;
  std::function<media::PictureSize()> sizeSource_;

  // Queue (decode and GUI threads in, writer out).
  std::mutex qLock_;
  std::condition_variable qCv_;
  std::deque<Item> queue_;
  size_t queuedBytes_ = 0;
  bool quit_ = false;
  std::thread writer_;
  orv::ThreadAffinity writerThread_;

  // Shared flags.
  std::atomic<bool> active_{false};   // queue pictures and audio
  std::atomic<bool> started_{false};  // the first key frame has been written
  std::atomic<bool> recording_{false};
  std::atomic<int> kind_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> lastWidth_{0}, lastHeight_{0};  // the stream's picture size, as last seen  // counts files opened; a new file waits for a key frame
  std::atomic<uint32_t> dropped_{0};
  std::atomic<uint32_t> fillers_{0};
  mutable std::mutex fileNameLock_;
  std::string fileName_;

  // Decode thread only.
  bool nextIsKey_ = false;
  uint64_t keyGeneration_ = 0;  // the file generation a key frame has been queued for
  bool resync_ = false;  // a picture was dropped: wait for a key frame

  // Snapshot requests (GUI sets, decode thread takes; no I/O under the lock).
  std::mutex snapLock_;
  std::string manualPath_;
  std::string areaPath_;
  AreaShotDone areaDone_;
  std::string seqBase_;
  int seqTotal_ = 0, seqLeft_ = 0;
  std::atomic<bool> snapWanted_{false};
  std::atomic<bool> pictureSeen_{false};

  // Writer thread only.
  AviWriter avi_;
  std::string folder_, prefix_;
  RecorderSettings settings_;
  RecordKind fileKind_ = RecordKind::None;
  int64_t fileBytes_ = 0;       // payload bytes of the current file (maximum size rule)
  int64_t sinceMeasure_ = 0;    // payload bytes since the free space was measured
  uint64_t freeSpace_ = 0;
  bool full_ = false;           // at the maximum size without loop: nothing more is written
  int64_t motionStartMs_ = 0, motionDurationMs_ = -1;
  std::time_t scheduledEnd_ = 0;
  bool scheduled_ = false;
  uint32_t frames_ = 0, chunks_ = 0;  // of the current file, for the lag rule
  bool audioFormatSet_ = false;
  MotionEventLog events_;        // the current file's side file
  bool eventOpen_ = false;       // a motion event runs
  int64_t eventStartMs_ = 0, eventLastMs_ = 0;  // its start and its last notice (file time)
};

}  // namespace orv::recording
