/*
 * Runs one recorder per view over a shared store and carries requests and results between them and
 * the views. A request goes straight to the view's recorder with settings freshly read from the
 * file. Its events are queued from the writer thread to deliver(), which words them for the user
 * and calls the view's notify function. Apart from this, a worker thread can walk the end of the
 * recordings list and repair files left without an index. The destructor ends that worker first,
 * then the recorders.
 */
#include "client/camera/recorder/view_recorders.h"

#include "client/shell/settings/general_config.h"
#include "client/shell/texts.h"
#include "platform/debug.h"
#include "recording/avi_reader.h"
#include "recording/avi_repair.h"

#include <QMetaObject>
#include <QPointer>

#include <fcntl.h>
#include <unistd.h>

namespace orv::client {

namespace {
using settings::Key;
using settings::Reader;
// At most this many entries of rec.dat are looked at for a repair at start (the newest ones).
constexpr size_t kRepairEntries = 64;
}  // namespace

// store_ is declared before recorders_, so it is built before the recorders that are given it and
// destroyed after them.
ViewRecorders::ViewRecorders(std::string base, std::string configPath, std::string recDat,
                             recording::RecordingStore::FreeSpaceFn freeSpace)
    : configPath_(std::move(configPath)), store_(std::move(recDat), std::move(base), std::move(freeSpace))
{
    for (int i = 0; i < kViews; ++i) {
        recorders_[size_t(i)] = std::make_unique<recording::Recorder>(store_);
        // The event is copied into the queued call, since the reference is good only during the
        // callback. With this as context object, Qt drops calls still waiting when the object is
        // destroyed.
        recorders_[size_t(i)]->setListener([this, i](const recording::RecorderEvent& e) {
            // Writer thread: hand over to the GUI thread.
            QMetaObject::invokeMethod(this, [this, i, e] { deliver(i, e); }, Qt::QueuedConnection);
        });
    }
}

ViewRecorders::~ViewRecorders()
{
    // Set before the join, so the worker stops after the file in hand instead of going through the
    // rest. The join itself is required: destroying a joinable std::thread ends the program.
    quit_ = true;
    if (repair_.joinable()) repair_.join();
    for (auto& r : recorders_) {
        r->stop();
        // The listener captures this, so it is taken away before the members go.
        r->setListener({});
    }
}

recording::Recorder* ViewRecorders::recorder(int view) { return valid(view) ? recorders_[size_t(view)].get() : nullptr; }

// Read anew on every call, so a changed setting takes effect with the next start or motion event.
recording::RecorderSettings ViewRecorders::settings() const
{
    const settings::GeneralConfig cfg(configPath_);
    recording::RecorderSettings s;
    s.maxFileBytes = cfg.maxFileSizeBytes();
    s.loop = cfg.getInt(Key::LoopEnable, Reader::Recorder) != 0;
    s.recPolicy = cfg.recordPolicy();
    return s;
}

bool ViewRecorders::isRecording(int view) const { return valid(view) && recorders_[size_t(view)]->recording(); }

// A refusal is known at once from rc and is told to the view here, besides being returned. A
// failure after the request was accepted arrives through deliver().
int ViewRecorders::startUntil(int view, const std::string& folder, const std::string& prefix, int64_t endTime)
{
    if (!valid(view)) return kErrState;
    std::string msg;
    // Queued: the outcome comes back as an event (deliver).
    const int rc = recorders_[size_t(view)]->startUntil(folder, prefix, std::time_t(endTime), settings(), &msg);
    lastError_[size_t(view)] = msg;
    if (rc != 0) {
        // Views count from 0 in the code and from 1 in the log.
        orv::debugOut("recorder: view %d: scheduled recording not started: %s\n", view + 1, msg.c_str());
        if (notify_[size_t(view)])
            notify_[size_t(view)](RecorderNotice{RecorderNotice::Failed, {},
                txt(tx::ScheduledRecordingNotStarted).arg(QString::fromStdString(msg)).toStdString()});
    }
    return rc;
}

// Unlike startUntil(), a refusal sends no notice: the caller gets the code and can fetch the text
// with lastError().
int ViewRecorders::startRecording(int view, const std::string& folder, const std::string& prefix)
{
    if (!valid(view)) return kErrState;
    std::string msg;
    // Queued: the writer's Started or Failed comes back as an event (deliver).
    const int rc = recorders_[size_t(view)]->start(folder, prefix, settings(), &msg);
    lastError_[size_t(view)] = msg;
    return rc;
}

void ViewRecorders::stopRecording(int view)
{
    if (valid(view)) recorders_[size_t(view)]->stop();
}

int ViewRecorders::snapshot(int view, const std::string& folder, const std::string& prefix)
{
    if (!valid(view)) return kErrState;
    std::string path, msg;
    const int rc = recorders_[size_t(view)]->snapshot(folder, prefix, &path, &msg);
    // After a success lastError() returns the path of the picture, not an error.
    lastError_[size_t(view)] = rc == 0 ? path : msg;
    return rc;
}

// An empty function turns the notices off; it is tested before each call.
void ViewRecorders::setNotify(int view, std::function<void(const RecorderNotice&)> notify)
{
    if (valid(view)) notify_[size_t(view)] = std::move(notify);
}

std::string ViewRecorders::lastError(int view) const { return valid(view) ? lastError_[size_t(view)] : std::string(); }

void ViewRecorders::motionEvent(int view, const std::string& folder, const std::string& prefix)
{
    if (!valid(view)) return;
    const settings::GeneralConfig cfg(configPath_);
    recording::MotionSettings md;
    md.record = cfg.getInt(Key::MdRecord);
    md.snapshot = cfg.getInt(Key::MdSnapshot);
    md.snapshotNum = cfg.getInt(Key::MdSnapshotNum);
    md.recordTime = cfg.getInt(Key::MdRecordTime);
    recorders_[size_t(view)]->motionEvent(folder, prefix, settings(), md);
}

// Runs on the GUI thread. The notice starts with the event's own path and message, and the cases
// replace what needs other words. Two events end without a notice: a scheduled start refused
// because of the recorder's state, and AreaShotSaved.
void ViewRecorders::deliver(int view, const recording::RecorderEvent& e)
{
    using E = recording::RecorderEvent;
    RecorderNotice n{RecorderNotice::Started, e.path, e.message};
    // The causes the user's language has words for; the rest is told in the recorder's English.
    const std::string reason = e.cause == E::Cause::DiskFull ? txt(tx::DiskFull).toStdString() : e.message;
    switch (e.type) {
    case E::Started: n.kind = RecorderNotice::Started; break;
    case E::Stopped:
        n.kind = RecorderNotice::Stopped;
        // Only a stop caused by failed writing gets its own sentence; other stops keep the event's
        // message.
        if (e.cause == E::Cause::WriteFailed)
            n.message = txt(tx::WritingFailed).arg(QString::fromStdString(e.detail)).toStdString();
        break;
    case E::SnapshotSaved: n.kind = RecorderNotice::SnapshotSaved; break;
    case E::Failed:
        n.kind = RecorderNotice::Failed;
        // Stored before the quiet return below, so lastError() knows that refusal too.
        lastError_[size_t(view)] = e.message;
        if (e.kind == recording::RecordKind::Scheduled && e.error == recording::kRecordErrState) {
            // A view that already records keeps doing so quietly.
            orv::debugOut("recorder: view %d: scheduled recording not started: %s\n", view + 1, e.message.c_str());
            return;
        }
        // Manual and scheduled starts get a full sentence around the reason; other kinds show the
        // reason alone.
        if (e.kind == recording::RecordKind::Manual)
            n.message = txt(tx::RecordingNotStarted).arg(QString::fromStdString(reason)).toStdString();
        else if (e.kind == recording::RecordKind::Scheduled)
            n.message = txt(tx::ScheduledRecordingNotStarted).arg(QString::fromStdString(reason)).toStdString();
        else
            n.message = reason;
        break;
    case E::SnapshotFailed:
        n.kind = RecorderNotice::Failed;
        // The file is put in front when known, as in "shot.jpg: message".
        if (!e.path.empty()) n.message = e.path + ": " + e.message;
        break;
    case E::Deleted:
        // Listed in the log by the recorder; the view shows it in its status line.
        n.kind = RecorderNotice::Deleted;
        break;
    case E::ListFailed:
        n.kind = RecorderNotice::Failed;
        n.message = e.message;  // "append rec file fail"
        break;
    case E::AreaShotSaved: return;
    }
    // Failures are logged even if the view has set no notify function.
    if (n.kind == RecorderNotice::Failed) orv::debugOut("recorder: view %d: %s\n", view + 1, n.message.c_str());
    if (notify_[size_t(view)]) notify_[size_t(view)](n);
}

// Reads the end of the list, where each path is closed by '^', and repairs files one after another
// on the calling thread. A list that cannot be opened or read counts as 0 repairs.
int ViewRecorders::repairListed()
{
    // The newest entries of the list: the ones a crash can have left open.
    const int fd = ::open(store_.recDatPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    // The window is 64 * 4096 = 262144 bytes: a list of 300000 bytes is read from offset 37856, a
    // shorter one from its start.
    const off_t from = size > off_t(kRepairEntries * 4096) ? size - off_t(kRepairEntries * 4096) : 0;
    std::string tail(size_t(size - from), '\0');
    const ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
    ::close(fd);
    if (got <= 0) return 0;
    // pread() may return fewer bytes than asked for; the unread rest must not be searched.
    tail.resize(size_t(got));
    int repaired = 0;
    // A window that starts inside the list probably begins in the middle of a path, so everything
    // up to the first '^' is skipped. Without any '^', npos + 1 wraps to 0 and the loop ends at
    // its first search.
    size_t start = from == 0 ? 0 : tail.find('^') + 1;
    while (start < tail.size() && !quit_) {
        const size_t end = tail.find('^', start);
        // Text after the last '^' is no complete entry: "a.avi^b.avi^c" yields a.avi and b.avi.
        if (end == std::string::npos) break;
        const std::string path = tail.substr(start, end - start);
        start = end + 1;
        // The ending is compared with case, and entries of other types are passed over.
        if (path.size() < 4 || path.compare(path.size() - 4, 4, ".avi") != 0) continue;
        // A file a recorder is writing has no index yet: it is not a crash's.
        if (store_.isOpen(path) || !recording::AviReader::needsRepair(path)) continue;
        const recording::RepairResult r = recording::repairAvi(path);
        if (r.repaired) {
            ++repaired;
            orv::debugOut("recorder: repaired %s (%u pictures)\n", path.c_str(), r.pictures);
        } else {
            orv::debugOut("recorder: %s could not be repaired: %s\n", path.c_str(), r.error.c_str());
        }
    }
    return repaired;
}

void ViewRecorders::repairInBackground()
{
    // A finished thread stays joinable until the destructor joins it, so the repair runs at most
    // once per object, and a second call does nothing.
    if (repair_.joinable()) return;
    repair_ = std::thread([this] { repairListed(); });
}

}  // namespace orv::client
