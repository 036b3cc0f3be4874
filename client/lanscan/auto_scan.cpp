/*
 * Runs one automatic LAN scan at a time and writes the cameras that answer to the camera book as
 * one group. A reply passes from the listener's worker through a duplicate and limit check into
 * found_, then as a queued call to the GUI thread. start() picks the address that sendRequest()
 * then uses; commits may follow during the scan, and the end of the window writes what they did
 * not cover.
 */
#include "client/lanscan/auto_scan.h"

#include "platform/debug.h"

#include <QPointer>

namespace orv::client {

LanAutoScanner::LanAutoScanner(lanscan::ScanAddress addr, QObject* parent)
    : QObject(parent), addr_(std::move(addr)), current_(addr_)
{
}

LanAutoScanner::~LanAutoScanner()
{
    // The listener stops first because its end callback may still write the book through this
    // object's members.
    listener_.stop();
    joinWriter();
}

void LanAutoScanner::start(FoundFn onFound)
{
    if (listener_.running()) return;
    // A writer left from the last scan must finish before the reset below, or it would set
    // written_ and everWritten_ for the new scan.
    joinWriter();
    current_ = addr_;
    if (addressOf_)
        if (auto a = addressOf_()) current_ = *a;
    {
        std::lock_guard<std::mutex> g(mu_);
        found_.clear();
        dropped_ = 0;
        written_ = 0;
        writes_ = 0;
        everWritten_ = false;
    }
    QPointer<LanAutoScanner> self(this);
    listener_.start(
        current_, lanscan::kAutoWindowMs, lanscan::kAutoPauseMs,
        [this, self, onFound](const lanscan::ScanReply& r) {
            // Worker thread.
            {
                std::lock_guard<std::mutex> g(mu_);
                for (const auto& c : found_)
                    if (c.phone == r.phone && c.ip == r.ip) return;  // answered again
                if (found_.size() >= kMaxFound) {
                    // This counts answers, not cameras: one camera over the limit that answers
                    // three times adds 3, as it is never in found_. Only the first is logged.
                    if (dropped_++ == 0)
                        orv::debugOut("auto scan: more than %zu cameras answered; the rest are left out\n",
                                      kMaxFound);
                    return;
                }
                found_.push_back({r.phone, r.ip});
            }
            QMetaObject::invokeMethod(self.data(), [self, onFound, r] {
                if (self && onFound) onFound(r.phone, r.ip);
            }, Qt::QueuedConnection);
        },
        [this] {
            // Worker thread, at the end of the window (or when stopped): cameras that answered
            // after the last commit reach the book too.
            bool pending;
            {
                std::lock_guard<std::mutex> g(mu_);
                // Within a scan found_ only grows, so comparing sizes is enough: 5 found with 3
                // written means another write.
                pending = everWritten_ ? found_.size() != written_ : !found_.empty();
            }
            if (pending) writeBook();
        });
}

void LanAutoScanner::sendRequest() { lanscan::sendScanRequest(current_); }

void LanAutoScanner::stop()
{
    listener_.stop();
    joinWriter();
}

void LanAutoScanner::commit(std::function<void()> then)
{
    // Assigning to a thread that is still joinable would end the program, so a second commit waits
    // here for the first one's write.
    joinWriter();
    QPointer<LanAutoScanner> self(this);
    writer_ = std::thread([this, self, then = std::move(then)] {
        writeBook();
        QMetaObject::invokeMethod(self.data(), [self, then] {
            if (self && then) then();
        }, Qt::QueuedConnection);
    });
}

void LanAutoScanner::writeBook()
{
    std::lock_guard<std::mutex> w(writeMu_);
    std::vector<CameraBook::Scanned> snapshot;
    {
        // mu_ is held only for the copy, so replies can still be stored while the file is written.
        std::lock_guard<std::mutex> g(mu_);
        snapshot = found_;
    }
    CameraBook book(bookPath_);
    if (!book.writeAutoGroup(snapshot))
        orv::debugOut("auto scan: the camera book %s could not be written\n", bookPath_.c_str());
    std::lock_guard<std::mutex> g(mu_);
    // The snapshot's size counts, not that of found_, which may have grown during the write.
    written_ = snapshot.size();
    everWritten_ = true;
    ++writes_;
}

void LanAutoScanner::joinWriter()
{
    if (writer_.joinable()) writer_.join();
}

size_t LanAutoScanner::foundCount() const
{
    std::lock_guard<std::mutex> g(mu_);
    return found_.size();
}

size_t LanAutoScanner::droppedCount() const
{
    std::lock_guard<std::mutex> g(mu_);
    return dropped_;
}

int LanAutoScanner::bookWrites() const
{
    std::lock_guard<std::mutex> g(mu_);
    return writes_;
}

}  // namespace orv::client
