#include "client/lanscan/auto_scan.h"

#include <QPointer>

namespace orv::client {

LanAutoScanner::LanAutoScanner(lanscan::ScanAddress addr, QObject* parent)
    : QObject(parent), addr_(std::move(addr))
{
}

LanAutoScanner::~LanAutoScanner() { listener_.stop(); }

void LanAutoScanner::start(FoundFn onFound)
{
    if (listener_.running()) return;
    QPointer<LanAutoScanner> self(this);
    listener_.start(addr_, lanscan::kAutoWindowMs, lanscan::kAutoPauseMs,
                    [self, onFound](const lanscan::ScanReply& r) {
                        // Worker thread: the panel's work happens on its own thread.
                        QMetaObject::invokeMethod(self.data(), [self, onFound, r] {
                            if (self && onFound) onFound(r.phone, r.ip);
                        }, Qt::QueuedConnection);
                    });
}

void LanAutoScanner::sendRequest() { lanscan::sendScanRequest(addr_); }

void LanAutoScanner::stop() { listener_.stop(); }

}  // namespace orv::client
