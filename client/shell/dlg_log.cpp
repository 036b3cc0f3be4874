/*
 * Shows the text log in a window that follows the file as it grows, opens the user guide, and
 * reports old files that could not be moved. In the log window, file watcher signals and the
 * Refresh button both end in readNew(), which appends what lies beyond readUpTo_. That offset and
 * fileId_ together tell whether the file has grown or been replaced.
 */
#include "client/shell/dlg_log.h"

#include "client/shell/app_dirs.h"
#include "client/shell/texts.h"
#include "client/shell/ui_message.h"
#include "platform/log.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <sys/stat.h>

namespace orv::client {

DlgLog::DlgLog(QString path, QWidget* parent) : QDialog(parent), path_(std::move(path))
{
    setObjectName(QStringLiteral("DlgLog"));
    setWindowTitle(txt(tx::LogWindowTitle));
    // openLogWindow keeps no pointer to the dialog, so closing it, also through reject(), has to
    // delete it.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(760, 480);
    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("LogText"));
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* buttons = new QDialogButtonBox(this);
    auto* refreshButton = buttons->addButton(txt(tx::Refresh), QDialogButtonBox::ActionRole);
    refreshButton->setObjectName(QStringLiteral("Refresh"));
    auto* close = buttons->addButton(txt(tx::Close), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("Close"));
    connect(refreshButton, &QPushButton::clicked, this, &DlgLog::refresh);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    auto* lay = new QVBoxLayout(this);
    lay->addWidget(text_);
    lay->addWidget(buttons);

    watcher_ = new QFileSystemWatcher(this);
    watcher_->addPath(path_);
    watcher_->addPath(QFileInfo(path_).absolutePath());  // a rotation renames the file away
    const auto changed = [this] {
        // The watcher drops a file that was renamed or removed, so the new file under the same
        // path must be added again once it exists. One change can raise both signals; the second
        // readNew() then finds nothing to add.
        if (!watcher_->files().contains(path_) && QFileInfo::exists(path_)) watcher_->addPath(path_);
        readNew();
    };
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, changed);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, changed);
    refresh();
}

// Resetting the offset makes readNew() start over, which also applies the kShownBytesMax limit
// afresh.
void DlgLog::refresh()
{
    text_->clear();
    readUpTo_ = 0;
    readNew();
}

QString DlgLog::shownText() const { return text_->toPlainText(); }

void DlgLog::readNew()
{
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) return;
    struct stat st {};
    // Taken from the open handle, so size and inode belong to the file being read even if a
    // rotation renames it meanwhile.
    if (::fstat(f.handle(), &st) != 0) return;
    const int64_t size = st.st_size;
    if (uint64_t(st.st_ino) != fileId_ || size < readUpTo_) {  // rotated: a new file
        fileId_ = uint64_t(st.st_ino);
        text_->clear();
        readUpTo_ = 0;
    }
    if (size == readUpTo_) return;
    int64_t from = readUpTo_;
    // The limit applies only when reading starts at the beginning; later additions are read in
    // full.
    if (from == 0 && size > kShownBytesMax) from = size - kShownBytesMax;
    if (!f.seek(from)) return;
    QByteArray added = f.read(size - from);
    // Only whole lines: a line still being written is read with the next change.
    const qsizetype lastLine = added.lastIndexOf('\n');
    // The offset stays put, so the same bytes are read again once their line is complete.
    if (lastLine < 0) return;
    added.truncate(lastLine);
    // With from 100 and the bytes "ab\ncd", lastLine is 2: "ab" is shown, the offset becomes 103,
    // and "cd" waits for its newline. The newline itself is left out because appendPlainText
    // starts a new paragraph anyway.
    readUpTo_ = from + lastLine + 1;
    QScrollBar* bar = text_->verticalScrollBar();
    // Measured before the append, which raises the maximum. A reader who has scrolled up is not
    // pulled down to the new lines.
    const bool atEnd = bar->value() == bar->maximum();
    text_->appendPlainText(QString::fromUtf8(added));
    if (atEnd) bar->setValue(bar->maximum());
}

void openLogWindow(QWidget* parent)
{
    const QString path = QString::fromStdString(orv::logTextFilePath());
    if (path.isEmpty()) {
        ui::message(parent, txt(tx::NoLogFile).arg(QString::fromStdString(appPlaces().logFilePath())));
        return;
    }
    auto* dlg = new DlgLog(path, parent);
    dlg->show();
}

// The share folder beside the program's own directory comes first, so an install under its own
// prefix finds its own guide: /opt/app/bin leads to /opt/app/share. Returns an empty string when
// no candidate is readable.
QString userGuidePath(const QString& exeDir)
{
    const QString name = QStringLiteral("/doc/orvane/user-guide.md");
    for (const QString& share : {exeDir + QStringLiteral("/../share"), QStringLiteral("/usr/share"),
                                 QStringLiteral("/usr/local/share")}) {
        const QString p = QDir::cleanPath(share + name);
        if (QFileInfo(p).isReadable()) return p;
    }
    return {};
}

void openUserGuide(QWidget* parent)
{
    const QString path = userGuidePath(QCoreApplication::applicationDirPath());
    if (path.isEmpty()) {
        ui::message(parent, txt(tx::UserGuideMissing).arg(QStringLiteral("user-guide.md")));
        return;
    }
    // openUrl returns false when the desktop could not open the file; the message then gives the
    // full path, so the user can open it by hand.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        ui::message(parent, txt(tx::UserGuideMissing).arg(path));
}

void tellFailedMoves(const std::vector<OldFileMove>& moves)
{
    std::vector<OldFileMove> failed;
    for (const OldFileMove& m : moves)
        if (m.outcome.result == MoveResult::Failed) failed.push_back(m);
    if (failed.empty()) return;
    // Worded when shown: by then the main window has applied the language.
    QTimer::singleShot(0, qApp, [failed] {
        QStringList texts;
        for (const OldFileMove& m : failed)
            texts << txt(tx::FileNotMoved)
                         .arg(QString::fromStdString(m.from), QString::fromStdString(m.to),
                              QString::fromStdString(m.outcome.error));
        ui::message(QApplication::activeWindow(), texts.join(QLatin1Char('\n')));
    });
}

}  // namespace orv::client
