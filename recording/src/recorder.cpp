/*
 * Records camera pictures and sound into AVI files and saves still pictures as BMP. Callers on
 * other threads put work into one queue, and a single writer thread takes it out in order; file,
 * listener and motion-event state is changed there, so it needs no lock. Pictures pass through a
 * key-frame gate and a byte limit before they are queued. The writer opens, fills, rotates and
 * closes the file, watching free space, file size and the end of a motion or scheduled recording.
 * Still-picture requests wait under their own lock until the next shown picture supplies the
 * pixels.
 */
#include "recording/recorder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <sys/stat.h>

#include "platform/debug.h"
#include "platform/thread.h"

namespace orv::recording {

namespace {
constexpr int kMaxSameSecondFiles = 100;
constexpr auto kDurationCheck = std::chrono::seconds(1);
// Audio chunks of 20 ms: 50 a second; the lag rule's rounding point.
constexpr uint32_t kChunksPerSecond = 50;
constexpr uint32_t kChunkRoundUp = 34;
constexpr uint32_t kFramesPerSecond = 30;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Puts the number before the extension: "a/b.bmp" with n = 2 gives "a/b_2.bmp", while n = 1
// returns the path unchanged. The path must contain a dot.
std::string withSuffix(const std::string& path, int n) {
  if (n <= 1) return path;
  const size_t dot = path.rfind('.');
  return path.substr(0, dot) + "_" + std::to_string(n) + path.substr(dot);
}
}  // namespace

// Missing clock functions are filled in before the writer thread starts, because the writer reads
// the clock without checking for null.
Recorder::Recorder(RecordingStore& store, Clock clock) : store_(store), clock_(std::move(clock)) {
  if (!clock_.monotonicMs) clock_.monotonicMs = steadyMs;
  if (!clock_.wallTime) clock_.wallTime = [] { return std::time(nullptr); };
  writer_ = std::thread([this] { writerLoop(); });
}

// The order matters: stop() queues the closing of the file before quit_ is set, and the writer
// looks at quit_ only when the queue is empty. Everything queued earlier is therefore still
// written before join() returns.
Recorder::~Recorder() {
  stop();
  {
    std::lock_guard<std::mutex> g(qLock_);
    quit_ = true;
  }
  qCv_.notify_all();
  writer_.join();
}

// Swapping the listener on the writer thread means it cannot change while report() is calling it.
// The call waits for the writer, so it must not be made from within the listener, which runs on
// that thread.
void Recorder::setListener(std::function<void(const RecorderEvent&)> listener) {
  runOnWriter([&] { listener_ = std::move(listener); });
}

void Recorder::setPictureSizeSource(std::function<media::PictureSize()> size) {
  sizeSource_ = std::move(size);
  if (sizeSource_) {
    const media::PictureSize s = sizeSource_();
    lastWidth_ = s.width;
    lastHeight_ = s.height;
  }
}

std::string Recorder::currentFile() const {
  std::lock_guard<std::mutex> g(fileNameLock_);
  return fileName_;
}

// ---- queue ----

void Recorder::enqueue(Item&& item) {
  {
    // queuedBytes_ changes together with the queue under one lock. It counts only the data of the
    // items, so a Call item adds nothing.
    std::lock_guard<std::mutex> g(qLock_);
    queuedBytes_ += item.data.size();
    queue_.push_back(std::move(item));
  }
  qCv_.notify_one();
}

// Queues the function and blocks until the writer has run it, which is why the lambda may capture
// locals by reference. Called on the writer thread it would wait for itself forever.
void Recorder::runOnWriter(std::function<void()> fn) {
  std::promise<void> done;
  std::future<void> f = done.get_future();
  Item it(Item::Call);
  it.call = [&] {
    fn();
    done.set_value();
  };
  enqueue(std::move(it));
  f.wait();
}

// Returns without waiting, so the function must own what it uses; the callers capture their
// arguments by value.
void Recorder::post(std::function<void()> fn) {
  Item it(Item::Call);
  it.call = std::move(fn);
  enqueue(std::move(it));
}

// The empty call runs only after everything queued before it, so its return means that earlier
// items have been handled.
void Recorder::flush() {
  runOnWriter([] {});
}

void Recorder::writerLoop() {
  orv::nameThisThread("rec-writer");
  writerThread_.bindToCurrent();
  std::unique_lock<std::mutex> lk(qLock_);
  for (;;) {
    if (queue_.empty()) {
      // Tested only with an empty queue, so a request to quit does not discard waiting items.
      if (quit_) return;
      if (!avi_.isOpen()) {
        // Nothing is recorded: only queued work or the end wakes the writer.
        qCv_.wait(lk, [this] { return quit_ || !queue_.empty(); });
        continue;
      }
      // A recording runs: its end by duration is looked at every second even when no picture
      // comes (a silent camera).
      qCv_.wait_for(lk, kDurationCheck);
      if (queue_.empty()) {
        lk.unlock();
        checkDurations();
        lk.lock();
        continue;
      }
    }
    Item it = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= it.data.size();
    // The lock is released while the item is handled, so threads that enqueue do not wait for the
    // disk, and a handled call may itself post more work.
    lk.unlock();
    handle(it);
    lk.lock();
  }
}

void Recorder::handle(Item& it) {
  writerThread_.check("Recorder::handle");
  switch (it.kind) {
    case Item::Picture: writePicture(it); break;
    case Item::Audio: writeAudio(it); break;
    case Item::Snapshot:
    case Item::AreaShot: saveSnapshot(it); break;
    case Item::Call: it.call(); break;
  }
}

// ---- GUI thread ----

namespace {
// Returns true when the request must be refused. A slash in the prefix would let folder + prefix
// name a place outside the checked folder.
bool refusedFolder(const std::string& folder, const std::string& prefix, std::string* message) {
  if (isPlainFolder(folder) && prefix.find('/') == std::string::npos) return false;
  if (message) *message = "not a folder of the recordings";
  return true;
}
}  // namespace

// The return value covers only the arguments. Whether the file could be opened is known later on
// the writer thread and reaches the caller as a Started or Failed event.
int Recorder::start(const std::string& folder, const std::string& prefix, const RecorderSettings& s,
                    std::string* message) {
  if (refusedFolder(folder, prefix, message)) return kRecordErrArgument;
  post([this, folder, prefix, s] {
    if (avi_.isOpen()) {
      report(RecorderEvent::Failed, {}, "already recording", kRecordErrState, RecordKind::Manual);
      return;
    }
    settings_ = s;
    motionDurationMs_ = -1;
    scheduled_ = false;
    std::string msg;
    const int rc = openFile(folder, prefix, RecordKind::Manual, &msg);
    if (rc != kRecordOk) report(RecorderEvent::Failed, {}, msg, rc, RecordKind::Manual, openCause_);
  });
  return kRecordOk;
}

int Recorder::startUntil(const std::string& folder, const std::string& prefix, std::time_t endTime,
                         const RecorderSettings& s, std::string* message) {
  if (refusedFolder(folder, prefix, message)) return kRecordErrArgument;
  post([this, folder, prefix, endTime, s] {
    // With this policy a manual or motion recording gives way to the schedule. A running scheduled
    // recording is kept, and the new request then fails below as already recording.
    if (avi_.isOpen() && s.recPolicy == kScheduleReplaces && fileKind_ != RecordKind::Scheduled) closeFile();
    if (avi_.isOpen()) {
      report(RecorderEvent::Failed, {}, "already recording", kRecordErrState, RecordKind::Scheduled);
      return;
    }
    settings_ = s;
    motionDurationMs_ = -1;
    scheduled_ = true;
    scheduledEnd_ = endTime;
    std::string msg;
    const int rc = openFile(folder, prefix, RecordKind::Scheduled, &msg);
    if (rc != kRecordOk) report(RecorderEvent::Failed, {}, msg, rc, RecordKind::Scheduled, openCause_);
  });
  return kRecordOk;
}

// A motion event can start a recording, extend the motion span noted for the open file, and start
// a snapshot sequence. The file may be of another kind: motion is noted in manual and scheduled
// recordings too.
void Recorder::motionEvent(const std::string& folder, const std::string& prefix, const RecorderSettings& s,
                           const MotionSettings& md) {
  post([this, folder, prefix, s, md] {
    if (s.recPolicy == kMotionReplaces && avi_.isOpen() && fileKind_ != RecordKind::Motion) closeFile();
    // The start time is set only when a file is opened here, so more motion during the recording
    // does not prolong it. The values are set after the closeFile() above, which resets the
    // duration and the schedule.
    if (!avi_.isOpen() && md.record == 1) {
      settings_ = s;
      scheduled_ = false;
      motionDurationMs_ = motionDurationMs(md.recordTime);
      motionStartMs_ = clock_.monotonicMs();
      std::string msg;
      const int rc = openFile(folder, prefix, RecordKind::Motion, &msg);
      if (rc != kRecordOk) report(RecorderEvent::Failed, {}, msg, rc, RecordKind::Motion, openCause_);
    }
    if (avi_.isOpen()) noteMotion();
    if (md.snapshot == 1) {
      std::lock_guard<std::mutex> g(snapLock_);
      // A snapshotNum of 3 gives 3 * 2 + 2 = 8 pictures. A sequence still running is not
      // restarted, since seqLeft_ must be 0.
      seqTotal_ = md.snapshotNum * 2 + 2;
      if (seqLeft_ == 0 && seqTotal_ > 0) {
        seqBase_ = motionSnapshotBase(folder + prefix, localNow());
        seqLeft_ = seqTotal_;
        snapWanted_ = true;
      }
    }
  });
}

void Recorder::stop() {
  // The decode thread stops queueing at once; the writer closes the file after what is queued.
  active_ = false;
  post([this] { closeFile(); });
}

// Only files the request; the next shown picture fills it. The name may still get a suffix when it
// is saved, so the SnapshotSaved event carries the final path.
int Recorder::snapshot(const std::string& folder, const std::string& prefix, std::string* path,
                       std::string* message) {
  if (!isPlainFolder(folder)) {
    if (message) *message = "not a folder of the recordings";
    return kRecordErrArgument;
  }
  if (!pictureSeen_) {
    if (message) *message = "no picture to save yet";
    return kRecordErrState;
  }
  std::lock_guard<std::mutex> g(snapLock_);
  if (!manualPath_.empty()) {
    if (message) *message = "a snapshot is being taken";
    return kRecordErrState;
  }
  manualPath_ = snapshotFileName(folder + prefix, localNow());
  if (path) *path = manualPath_;
  snapWanted_ = true;
  return kRecordOk;
}

// Only one area shot can wait. A newer request takes its place, and the older one is told that it
// failed.
void Recorder::requestAreaShot(const std::string& path, AreaShotDone done) {
  AreaShotDone replaced;
  {
    std::lock_guard<std::mutex> g(snapLock_);
    if (!areaPath_.empty()) replaced = std::move(areaDone_);
    areaPath_ = path;
    areaDone_ = std::move(done);
    snapWanted_ = true;
  }
  // Called after snapLock_ is released, so the callback may request another shot without locking
  // the same mutex twice.
  if (replaced) replaced(false, "replaced by a newer request");
}

// ---- decode thread ----

void Recorder::allowStart() { nextIsKey_ = true; }

void Recorder::videoPicture(const uint8_t* data, size_t len, bool keyFrame, uint8_t payloadType, uint32_t) {
  // A key frame counts only if allowStart() was called since the previous picture. The permission
  // is used up by the next picture, whatever it is and even when nothing is being recorded.
  const bool key = keyFrame && nextIsKey_;
  nextIsKey_ = false;
  if (!active_) return;
  // Read once, because the writer can raise generation_ while this picture is being processed; the
  // value stored below must be the one that was tested.
  const uint64_t gen = generation_;
  // After a drop, or for a recording this thread has not yet given a key frame, pictures are
  // skipped until one comes. Later pictures depend on it for decoding.
  if ((resync_ || keyGeneration_ != gen) && !key) return;
  bool full;
  {
    std::lock_guard<std::mutex> g(qLock_);
    full = queuedBytes_ + len > kQueueLimitBytes;
  }
  if (full) {
    // The disk does not keep up: drop pictures up to the next key frame, so the file stays
    // decodable.
    ++dropped_;
    resync_ = true;
    return;
  }
  resync_ = false;
  keyGeneration_ = gen;
  Item it(Item::Picture);
  it.data.assign(data, data + len);
  it.key = key;
  it.payloadType = payloadType;
  if (sizeSource_) {
    const media::PictureSize s = sizeSource_();
    lastWidth_ = s.width;
    lastHeight_ = s.height;
  }
  it.width = lastWidth_;
  it.height = lastHeight_;
  enqueue(std::move(it));
}

void Recorder::audioPayload(const uint8_t* payload, size_t len, uint8_t payloadType) {
  if (!acceptsAudio() || len == 0) return;
  Item it(Item::Audio);
  it.data.assign(payload, payload + len);
  it.payloadType = payloadType;
  enqueue(std::move(it));
}

// Serves the waiting requests from one picture: a manual snapshot, the next of a motion sequence
// and an area shot can all come from the same call. The pixels are copied because the writer uses
// them after this call has returned.
void Recorder::shownPicture(const uint8_t* bgra, int width, int height) {
  pictureSeen_ = true;
  // A quick exit without the lock for the usual case of no request. The flag is worked out again
  // under the lock below, and stays set while a sequence has pictures left.
  if (!snapWanted_) return;
  std::vector<Item> out;
  {
    std::lock_guard<std::mutex> g(snapLock_);
    const size_t n = size_t(width) * size_t(height) * 4;
    if (!manualPath_.empty()) {
      Item it(Item::Snapshot);
      it.data.assign(bgra, bgra + n);
      it.width = width;
      it.height = height;
      it.path = std::move(manualPath_);
      manualPath_.clear();
      out.push_back(std::move(it));
    }
    if (seqLeft_ > 0) {
      Item it(Item::Snapshot);
      it.data.assign(bgra, bgra + n);
      it.width = width;
      it.height = height;
      // Numbers run from 1: with 8 in total and 8 left the name gets 8 - 8 + 1 = 1, and with 1
      // left it gets 8.
      it.path = motionSnapshotName(seqBase_, seqTotal_ - seqLeft_ + 1);
      --seqLeft_;
      out.push_back(std::move(it));
    }
    if (!areaPath_.empty()) {
      BgraPicture small = scalePicture(bgra, width, height, kAreaShotWidth, kAreaShotHeight);
      Item it(Item::AreaShot);
      it.data = std::move(small.pixels);
      it.width = kAreaShotWidth;
      it.height = kAreaShotHeight;
      it.path = std::move(areaPath_);
      it.done = std::move(areaDone_);
      areaPath_.clear();
      areaDone_ = {};
      out.push_back(std::move(it));
    }
    snapWanted_ = !manualPath_.empty() || seqLeft_ > 0 || !areaPath_.empty();
  }
  for (auto& it : out) enqueue(std::move(it));
}

// ---- writer thread ----

std::tm Recorder::localNow() const {
  const std::time_t t = clock_.wallTime();
  std::tm tm{};
  // The reentrant form is needed, since both the thread calling snapshot() and the writer come
  // here.
  localtime_r(&t, &tm);
  return tm;
}

void Recorder::report(RecorderEvent::Type t, std::string path, std::string message, int error, RecordKind kind,
                      RecorderEvent::Cause cause, std::string detail) {
  if (listener_) listener_(RecorderEvent{t, std::move(path), std::move(message), error, kind, cause, std::move(detail)});
}

// Deletes at most one recording per call. Callers measure the free space again afterwards, as one
// file may not be enough.
void Recorder::deleteOldestForSpace() {
  std::string gone;
  if (store_.deleteOldest(&gone) != RecordingStore::DeleteResult::Deleted) return;
  orv::debugOut("recorder: deleted %s for disk space\n", gone.c_str());
  report(RecorderEvent::Deleted, gone, "deleted for disk space");
}

void Recorder::writeFailed() {
  const std::string reason = avi_.writeError();  // closing the file may clear it
  const std::string why = "writing failed (" + reason + "), the recording was stopped";
  orv::debugOut("recorder: %s: %s\n", avi_.path().c_str(), why.c_str());
  closeFile(false, why, RecorderEvent::Cause::WriteFailed, reason);
}

// Opens a new file and resets the per-file counters. On failure the message and openCause_ explain
// why, and active_ is left as it was. With rotating set, the decode thread carries on without
// being made to wait for a new key frame.
int Recorder::openFile(const std::string& folder, const std::string& prefix, RecordKind kind, std::string* message,
                       bool rotating) {
  openCause_ = RecorderEvent::Cause::None;
  if (refusedFolder(folder, prefix, message)) return kRecordErrArgument;
  const std::tm now = localNow();
  fileBytes_ = 0;
  sinceMeasure_ = 0;
  frames_ = chunks_ = 0;
  full_ = false;
  audioFormatSet_ = false;
  store_.resetCounters();
  freeSpace_ = store_.freeSpace(folder);
  if (freeSpace_ < kMinFreeToStart) {
    deleteOldestForSpace();
    freeSpace_ = store_.freeSpace(folder);
    if (freeSpace_ < kMinFreeToStart) {
      if (message) *message = "the disk is full";
      openCause_ = RecorderEvent::Cause::DiskFull;
      return kRecordErrCreate;
    }
  }
  const media::PictureSize size{lastWidth_, lastHeight_};
  std::string error, path;
  bool opened = false;
  for (int n = 1; n <= kMaxSameSecondFiles && !opened; ++n) {
    path = aviFileName(folder + prefix, now, n);
    opened = avi_.open(path, size.width, size.height, avi::kHandlerXvid, &error);
    // Another number is tried only when the name is taken; any other error would repeat. This
    // relies on avi_.open() leaving errno as the failed call set it.
    if (!opened && errno != EEXIST) break;
  }
  if (!opened) {
    if (message) *message = "cannot create " + path + ": " + error;
    return kRecordErrCreate;
  }
  // Marked open before it is listed: the start-up repair never touches a listed file being written.
  store_.markOpen(path);
  // A failure to list the file is reported, but the recording goes on.
  if (!store_.append(path)) report(RecorderEvent::ListFailed, store_.recDatPath(), "append rec file fail");
  folder_ = folder;
  prefix_ = prefix;
  fileKind_ = kind;
  events_.begin(path);
  eventOpen_ = false;
  {
    std::lock_guard<std::mutex> g(fileNameLock_);
    fileName_ = path;
  }
  kind_ = int(kind);
  // A new recording: the decode thread queues nothing before its first key frame.
  if (!rotating) ++generation_;
  started_ = false;
  recording_ = true;
  active_ = true;
  report(RecorderEvent::Started, path);
  return kRecordOk;
}

void Recorder::closeFile(bool rotating, const std::string& failure, RecorderEvent::Cause cause,
                         const std::string& detail) {
  // Done even when no file is open. If stop() follows start() at once, the queued start sets
  // active_ again after stop() cleared it, and this line clears it for good.
  if (!rotating) active_ = false;
  started_ = false;
  if (!avi_.isOpen()) return;
  // The open span is written while events_ is still open. Its end is the last motion plus the
  // hold, but not beyond the end of the file.
  if (eventOpen_) endMotionEvent(std::min(eventLastMs_ + kMotionEventHoldMs, filePositionMs()));
  events_.close();
  const std::string path = avi_.path();
  const bool ok = avi_.close();
  store_.markClosed(path);
  recording_ = false;
  kind_ = int(RecordKind::None);
  fileKind_ = RecordKind::None;
  motionDurationMs_ = -1;
  scheduled_ = false;
  {
    std::lock_guard<std::mutex> g(fileNameLock_);
    fileName_.clear();
  }
  std::string message = failure;
  if (!ok) {
    message += (message.empty() ? "" : "; ") + std::string("the index could not be written");
    cause = RecorderEvent::Cause::None;  // more than the cause says: the message tells it all
  }
  report(RecorderEvent::Stopped, path, message, 0, RecordKind::None, cause, detail);
}

// Motion recordings are measured on the monotonic clock, so setting the system time does not
// change their length; a scheduled end is a wall-clock time. A motionDurationMs_ of -1 means no
// limit.
void Recorder::checkDurations() {
  writerThread_.check("Recorder::checkDurations");
  if (!avi_.isOpen()) return;
  if (motionDurationMs_ >= 0 && clock_.monotonicMs() - motionStartMs_ > motionDurationMs_) closeFile();
  else if (scheduled_ && clock_.wallTime() >= scheduledEnd_) closeFile();
}

void Recorder::writePicture(Item& p) {
  if (!avi_.isOpen() || full_) return;
  // The file begins with a key frame. Only now are the real picture size and codec known, so they
  // replace what openFile() passed to avi_.open().
  if (!started_) {
    if (!p.key) return;
    started_ = true;
    avi_.setPictureSize(p.width, p.height);
    avi_.setHandler(handlerForPicture(p.payloadType, p.data.data(), p.data.size()));
  }
  const int64_t len = int64_t(p.data.size());
  // Counts the bytes since the last measurement, so the free space need not be asked for with
  // every picture.
  sinceMeasure_ += len;
  if (freeSpace_ <= kDiskRuleLimit && sinceMeasure_ > int64_t(freeSpace_) - 4) {
    // The disk runs full: make room; this picture is lost.
    deleteOldestForSpace();
    freeSpace_ = store_.freeSpace(folder_);
    sinceMeasure_ = 0;
    return;
  }
  if (fileBytes_ + len <= settings_.maxFileBytes && avi_.fits(p.data.size())) {
    checkDurations();
    // checkDurations() may just have closed the file, and this picture then belongs to no
    // recording.
    if (!avi_.isOpen()) return;
    if (!avi_.writeVideo(p.data.data(), p.data.size(), false, p.key)) {
      // Without an error text the picture is merely skipped; with one the recording is stopped.
      if (!avi_.writeError().empty()) writeFailed();
      return;
    }
    fileBytes_ += len;
    ++frames_;
    ++store_.videoFrames;
    if (frames_ % 3 == 0) writeFillers();
    // If writing fillers failed, closeFile() has already ended the event and eventOpen_ is false
    // here.
    if (eventOpen_ && filePositionMs() > eventLastMs_ + kMotionEventHoldMs)
      endMotionEvent(eventLastMs_ + kMotionEventHoldMs);
    return;
  }
  if (settings_.loop) {
    // Into a new file that starts with the next key frame; a motion or scheduled recording
    // keeps its end.
    const RecordKind kind = fileKind_;
    const int64_t motionStart = motionStartMs_, motionDuration = motionDurationMs_;
    const bool scheduled = scheduled_;
    const std::time_t end = scheduledEnd_;
    const std::string folder = folder_, prefix = prefix_;
    // An event still open goes on in the next file for what is left of its hold.
    const int64_t eventLeftMs = eventOpen_ ? eventLastMs_ + kMotionEventHoldMs - filePositionMs() : 0;
    closeFile(true);
    motionStartMs_ = motionStart;
    motionDurationMs_ = motionDuration;
    scheduled_ = scheduled;
    scheduledEnd_ = end;
    std::string msg;
    if (openFile(folder, prefix, kind, &msg, true) != kRecordOk) {
      active_ = false;
      report(RecorderEvent::Failed, {}, msg, 0, RecordKind::None, openCause_);
    } else if (eventLeftMs > 0) {
      eventOpen_ = true;
      eventStartMs_ = 0;
      // Chosen so that eventLastMs_ plus the hold equals the time left. If the hold were 5000 ms
      // with 3000 left, this gives -2000, and the event ends at 3000 in the new file.
      eventLastMs_ = eventLeftMs - kMotionEventHoldMs;
    }
  } else {
    // The file stays open but takes no more pictures or sound until it is closed.
    full_ = true;
  }
}

// Position by frame count at 30 frames a second, fillers included: 45 frames give 1500 ms. Motion
// spans thus follow the file's own timeline and not the clock.
int64_t Recorder::filePositionMs() const { return int64_t(frames_) * 1000 / kFramesPerSecond; }

// Motion within the hold of the last one extends the open span; later motion closes that span and
// begins a new one.
void Recorder::noteMotion() {
  const int64_t now = filePositionMs();
  if (eventOpen_ && now <= eventLastMs_ + kMotionEventHoldMs) {
    eventLastMs_ = now;
    return;
  }
  if (eventOpen_) endMotionEvent(eventLastMs_ + kMotionEventHoldMs);
  eventOpen_ = true;
  eventStartMs_ = eventLastMs_ = now;
}

void Recorder::endMotionEvent(int64_t endMs) {
  eventOpen_ = false;
  std::string error;
  if (!events_.append(MotionSpan{eventStartMs_, std::max(eventStartMs_, endMs)}, &error) && !error.empty())
    orv::debugOut("recorder: motion events of %s not written: %s\n", avi_.path().c_str(), error.c_str());
}

// Tells how many frames the video is behind the sound. 84 chunks are one second and 34 over, which
// rounds up to 2 seconds; with 28 frames written the lag is 2 * 30 - 28 = 32. A lag of one frame,
// or video that is ahead, gives 0. The signed arithmetic keeps a negative lag from wrapping.
uint32_t fillerFrames(uint32_t audioChunks, uint32_t videoFrames) {
  uint32_t a = audioChunks / kChunksPerSecond;
  if (audioChunks % kChunksPerSecond >= kChunkRoundUp) ++a;
  const int64_t lag = (int64_t(a) - int64_t(videoFrames / kFramesPerSecond)) * kFramesPerSecond -
                      int64_t(videoFrames % kFramesPerSecond);
  return lag < 2 ? 0 : uint32_t(lag);
}

void Recorder::writeFillers() {
  const uint32_t lag = fillerFrames(chunks_, frames_);
  for (uint32_t i = 0; i < lag; ++i) {
    if (!avi_.writeFiller()) {
      if (!avi_.writeError().empty()) writeFailed();
      return;
    }
    // Fillers count as frames, so the next lag is computed with them included and they are not
    // written twice.
    ++frames_;
    ++fillers_;
    ++store_.videoFrames;
  }
}

void Recorder::writeAudio(const Item& a) {
  // Sound before the first key frame is dropped, so it cannot run ahead of the picture at the
  // start of a file.
  if (!avi_.isOpen() || !started_ || full_) return;
  if (!audioFormatSet_) {
    // The chunks hold the payloads as received; say what they are.
    avi_.setAudioFormat(a.payloadType == 0 ? avi::kFormatMuLaw : avi::kFormatALaw);
    audioFormatSet_ = true;
  }
  if (!avi_.writeAudio(a.data.data(), a.data.size())) {
    if (!avi_.writeError().empty()) writeFailed();
    return;
  }
  ++chunks_;
  ++store_.audioChunks;
  // Sound counts towards the file size and disk use, but the limits are acted on with the next
  // picture in writePicture().
  fileBytes_ += int64_t(a.data.size());
  sinceMeasure_ += int64_t(a.data.size());
}

void Recorder::saveSnapshot(Item& s) {
  std::string path = s.path;
  // Never replace a picture the user already has.
  struct stat st {};
  // An area shot skips this search and is written to exactly the path its requester gave.
  if (s.kind == Item::Snapshot)
    for (int n = 2; ::stat(path.c_str(), &st) == 0 && n <= kMaxSameSecondFiles; ++n) path = withSuffix(s.path, n);
  BgraPicture pic{std::move(s.data), s.width, s.height};
  std::string error;
  const bool ok = writeBmp(path, pic, 32, &error);
  if (s.done) s.done(ok, error);
  if (!ok) {
    report(RecorderEvent::SnapshotFailed, path, error);
    return;
  }
  report(s.kind == Item::AreaShot ? RecorderEvent::AreaShotSaved : RecorderEvent::SnapshotSaved, path);
}

}  // namespace orv::recording
