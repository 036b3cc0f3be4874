#pragma once
// The side panel's automatic scan over the LAN scan listener.
//
// Threads: start(), sendRequest(), commit() and stop() are called on the GUI thread. Replies
// arrive on the listener's worker, which keeps the found cameras (under mu_) and posts each new
// one to the GUI thread. The book is written by a writer thread (commit) and, for cameras found
// after the last commit, by the worker when its window ends; both write under writeMu_ the whole
// group as found at that moment, so the last write always holds every camera.
#include "client/lanscan/lan_scan.h"
#include "client/shell/auto_scanner.h"
#include "client/shell/camera_book.h"

#include <QObject>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orv::client {

class LanAutoScanner : public QObject, public AutoScanner {
    Q_OBJECT
public:
    // The automatic group holds at most this many cameras (the camera table's slots); further
    // answers of a scan are dropped.
    static constexpr size_t kMaxFound = CameraTable::kSlots;

    explicit LanAutoScanner(lanscan::ScanAddress addr = {}, QObject* parent = nullptr);
    ~LanAutoScanner() override;

    // The camera book written (default "./group_list").
    void setBookPath(std::string path) { bookPath_ = std::move(path); }
    // Where each scan is sent, asked at each start (the chosen interface may change); when it
    // gives nothing the address given at construction is used.
    void setAddressSource(std::function<std::optional<lanscan::ScanAddress>()> fn) { addressOf_ = std::move(fn); }

    bool running() const override { return listener_.running(); }
    void start(FoundFn onFound) override;
    void sendRequest() override;
    void stop() override;
    void commit(std::function<void()> then) override;

    // Cameras kept by the current (or last) scan, and answers dropped over the limit.
    size_t foundCount() const;
    size_t droppedCount() const;
    // Writes of the book since the scan started.
    int bookWrites() const;

private:
    void writeBook();
    void joinWriter();

    lanscan::ScanAddress addr_;
    lanscan::ScanAddress current_;
    std::string bookPath_ = kBookFile;
    std::function<std::optional<lanscan::ScanAddress>()> addressOf_;
    lanscan::ScanListener listener_;

    mutable std::mutex mu_;
    std::vector<CameraBook::Scanned> found_;
    size_t dropped_ = 0;
    size_t written_ = 0;   // cameras in the book after the last write
    int writes_ = 0;
    bool everWritten_ = false;
    std::mutex writeMu_;
    std::thread writer_;
};

}  // namespace orv::client
