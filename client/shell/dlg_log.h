#pragma once
// Diagnostics the user sees. "View Log..": a read-only window on the program's log file that follows new lines as they are
// written (and starts again from the top of the new file when the log is rotated); Refresh reads
// it again. "Help..": the user guide in the desktop's viewer.
//
// GUI thread only. The window watches the file and its folder (QFileSystemWatcher: no timer) and
// reads only what was added since its last read.
#include <QDialog>
#include <QString>

#include <cstdint>
#include <vector>

class QFileSystemWatcher;
class QPlainTextEdit;

namespace orv::client {

class DlgLog : public QDialog {
    Q_OBJECT
public:
    // At most this much of the end of the file is shown when it is (re)read whole.
    static constexpr int64_t kShownBytesMax = 512 * 1024;

    explicit DlgLog(QString path, QWidget* parent = nullptr);

    // Reads the file again from the start (the Refresh button).
    void refresh();
    QString shownText() const;

private:
    void readNew();

    QString path_;
    QPlainTextEdit* text_;
    QFileSystemWatcher* watcher_;
    int64_t readUpTo_ = 0;  // bytes of the file shown so far
    uint64_t fileId_ = 0;   // the file shown (its inode): another one is a rotation
};

// Opens the log window on the open log file (orv::logTextFilePath()), or tells the user there is
// none.
void openLogWindow(QWidget* parent);

// The installed user guide: <exeDir>/../share/doc/orvane/user-guide.md, else the system's copy;
// empty when none is found.
QString userGuidePath(const QString& exeDir);
// Opens the user guide in the desktop's viewer, or tells the user why it cannot.
void openUserGuide(QWidget* parent);

struct OldFileMove;
// Once the event loop runs (the main window is up): tells the user of each file of an older
// version that could not be moved to its place (it is still where it was).
void tellFailedMoves(const std::vector<OldFileMove>& moves);

}  // namespace orv::client
