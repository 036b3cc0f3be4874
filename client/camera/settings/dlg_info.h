#pragma once
// Information windows: "Camera Information" (the INFO reply), "Bandwidth Detection" (the view's
// real receive counters over a run), the PC check and the About box.
#include "client/camera/command/camera_command.h"
#include "client/camera/settings/system_checks.h"

#include <QDialog>
#include <QElapsedTimer>
#include <cstdint>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace orv::client {

class DlgServerInfo : public QDialog {
    Q_OBJECT
public:
    explicit DlgServerInfo(const camera::CameraInfo& info, QWidget* parent = nullptr);
};

class DlgBandwidthDetect : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTickMs = 500;     // one progress step
    static constexpr int kSteps = 120;
    static constexpr int kStep = 10;

    // receivedBytes: the view's running count of media bytes received (0 when it has no session).
    DlgBandwidthDetect(const QString& phone, const QString& ip, std::function<uint64_t()> receivedBytes,
                       QWidget* parent = nullptr);

    void run();
    bool running() const;
    // One timer step (the timer calls it; tests may too).
    void tick();
    int progress() const;
    QString resultText() const;
    // Bytes and kbit/s measured so far.
    uint64_t bytes() const { return bytes_; }
    double kbps() const { return kbps_; }

private:
    std::function<uint64_t()> received_;
    QTimer* timer_;
    QProgressBar* bar_;
    QLabel* result_;
    QLabel* elapsed_;
    QLabel* data_;
    QLabel* bandwidth_;
    QPushButton* run_;
    QElapsedTimer clock_;
    uint64_t start_ = 0;
    uint64_t bytes_ = 0;
    double kbps_ = 0;
};

class DlgSystemInfo : public QDialog {
    Q_OBJECT
public:
    DlgSystemInfo(const SystemFacts& facts, QWidget* parent = nullptr);
    // The facts of this PC, the screen's from the primary screen.
    static SystemFacts currentFacts();
};

class DlgAbout : public QDialog {
    Q_OBJECT
public:
    explicit DlgAbout(QWidget* parent = nullptr);
};

}  // namespace orv::client
