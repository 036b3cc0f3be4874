#pragma once
// DlgExport: writes a recording, or a part of it, as an MP4 (3GP for H.263) clip
// (recording/clip_export.h) with a progress bar and Cancel, then tells the user how it went.
//
// Threads: the GUI thread runs the dialog; the export runs on the dialog's own worker thread
// (never on the GUI thread). Progress and the end reach the GUI thread as queued calls; Cancel
// (and closing the dialog) only sets a flag the worker reads before every picture, and the
// dialog waits for the worker before it goes. A cancelled or failed export leaves no file.
#include "recording/clip_export.h"

#include <QDialog>
#include <QString>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class QLabel;
class QProgressBar;
class QPushButton;

namespace orv::client {

// What the user is told about an export, in the current language.
QString exportResultText(const recording::ExportResult& r, const QString& target);

// The target a recording is exported to by default: its name with the container's extension,
// in folder.
std::string defaultExportTarget(const std::string& recording, const std::string& folder, uint32_t videoHandler);

class DlgExport : public QDialog {
    Q_OBJECT
public:
    explicit DlgExport(recording::ExportRequest request, QWidget* parent = nullptr);
    ~DlgExport() override;

    // Starts the export on the worker (once).
    void start();
    // The export's end (GUI thread), after the result is kept and before the user is told.
    void setFinished(std::function<void(const recording::ExportResult&)> fn) { finished_ = std::move(fn); }
    // Whether the user is told the outcome in a message box (on by default).
    void setTellUser(bool tell) { tellUser_ = tell; }

    bool running() const { return worker_.joinable() && !done_; }
    const recording::ExportResult& result() const { return result_; }
    QProgressBar* progressBar() const { return bar_; }
    QPushButton* cancelButton() const { return cancel_; }

    void reject() override;

private:
    void finish(const recording::ExportResult& r);

    recording::ExportRequest request_;
    QLabel* label_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::atomic<bool> cancelFlag_{false};
    std::thread worker_;
    bool done_ = false;
    bool tellUser_ = true;
    recording::ExportResult result_;
    std::function<void(const recording::ExportResult&)> finished_;
};

// File › Export..: asks for a recording below base and where to write it, then exports it
// whole in a DlgExport. The player exports a marked part itself.
void exportRecordingDialog(const std::string& base, QWidget* parent);
// Asks where to write an export of recording (an MP4, or a 3GP for H.263, which is said); empty
// when the user cancels or the recording cannot be read (then said too).
std::string askExportTarget(const std::string& recording, QWidget* parent);

}  // namespace orv::client
