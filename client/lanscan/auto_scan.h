#pragma once
// The side panel's automatic scan over the LAN scan listener.
#include "client/lanscan/lan_scan.h"
#include "client/shell/auto_scanner.h"

#include <QObject>

namespace orv::client {

class LanAutoScanner : public QObject, public AutoScanner {
    Q_OBJECT
public:
    explicit LanAutoScanner(lanscan::ScanAddress addr = {}, QObject* parent = nullptr);
    ~LanAutoScanner() override;
    bool running() const override { return listener_.running(); }
    void start(FoundFn onFound) override;
    void sendRequest() override;
    void stop() override;

private:
    lanscan::ScanAddress addr_;
    lanscan::ScanListener listener_;
};

}  // namespace orv::client
