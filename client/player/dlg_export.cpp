/*
 * Exports a recording to a clip on a worker thread while a dialog shows the progress.
 * askExportTarget() checks that the source opens and its video can be exported before it asks for
 * a target; exportRecordingDialog() turns the answers into a request and runs DlgExport with it.
 * start() launches the worker, which posts progress and the result to the GUI thread; finish()
 * joins it there, keeps the result and closes the dialog. cancelFlag_ is how the GUI thread asks
 * the worker to stop early.
 */
#include "client/player/dlg_export.h"

#include "client/shell/texts.h"
#include "client/shell/ui_message.h"
#include "recording/avi_reader.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace orv::client {

namespace {
// The bar counts in thousandths because exportClip() reports per mille, so its values go in
// unscaled.
constexpr int kPerMille = 1000;

// Milliseconds are cut off and minutes never roll over into hours: 3725999 ms is 3725 s, which
// gives "62:05".
QString clockText(int64_t ms)
{
    const int64_t s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}
}  // namespace

QString exportResultText(const recording::ExportResult& r, const QString& target)
{
    using E = recording::ExportResult::Error;
    // With no default case, a compiler can warn when a new Error value is not handled; a value
    // that matches no case gets the general failure text below.
    switch (r.error) {
        case E::None: {
            QString text = txt(tx::ExportDone).arg(target);
            // Start plus length gives a position in the recording, not in the clip: a clip from
            // 60000 ms that lasts 30000 ms names 1:30.
            if (r.unindexed) text += QStringLiteral("\n") + txt(tx::ExportUnindexed).arg(clockText(r.firstMs + r.durationMs));
            return text;
        }
        case E::Cancelled: return txt(tx::ExportCancelled);
        case E::Source: return txt(tx::ExportFailed).arg(txt(tx::ExportErrSource));
        case E::Codec: return txt(tx::ExportFailed).arg(txt(tx::ExportErrCodec));
        case E::Container: return txt(tx::ExportAs3gp);
        case E::Empty: return txt(tx::ExportFailed).arg(txt(tx::ExportErrEmpty));
        case E::Write: return txt(tx::ExportFailed).arg(txt(tx::ExportErrWrite).arg(QString::fromStdString(r.message)));
    }
    return txt(tx::ExportFailed).arg(QString::fromStdString(r.message));
}

std::string defaultExportTarget(const std::string& recording, const std::string& folder, uint32_t videoHandler)
{
    // Only the last suffix is dropped, so "gate.1.avi" keeps "gate.1". A name such as ".avi"
    // leaves nothing, hence the fallback.
    std::string name = QFileInfo(QString::fromStdString(recording)).completeBaseName().toStdString();
    if (name.empty()) name = "clip";
    std::string dir = folder;
    // An empty folder gets no slash, which would otherwise turn a relative name into one at the
    // root.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + name + recording::containerExtension(recording::containerFor(videoHandler));
}

DlgExport::DlgExport(recording::ExportRequest request, QWidget* parent) : QDialog(parent), request_(std::move(request))
{
    setObjectName(QStringLiteral("DlgExport"));
    setWindowTitle(txt(tx::ExportTitle));
    label_ = new QLabel(txt(tx::Exporting)
                            .arg(QFileInfo(QString::fromStdString(request_.source)).fileName(),
                                 QString::fromStdString(request_.target)),
                        this);
    label_->setWordWrap(true);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("ExportProgress"));
    bar_->setRange(0, kPerMille);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    cancel_ = new QPushButton(txt(tx::Cancel), this);
    cancel_->setObjectName(QStringLiteral("CancelButton"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel_);
    auto* all = new QVBoxLayout(this);
    all->addWidget(label_);
    all->addWidget(bar_);
    all->addLayout(buttons);
    resize(420, 120);
    // Connecting to this class's reject() makes Cancel ask a running worker to stop instead of
    // closing at once.
    connect(cancel_, &QPushButton::clicked, this, &DlgExport::reject);
}

DlgExport::~DlgExport()
{
    // The flag must be set before the join, or closing would wait for the whole export. Destroying
    // a std::thread that is still joinable would end the program.
    cancelFlag_ = true;
    if (worker_.joinable()) worker_.join();
}

void DlgExport::start()
{
    if (worker_.joinable()) return;
    // Queued calls to a dialog already gone are dropped by Qt; the dialog joins the worker
    // before it goes, so the worker never outlives it.
    worker_ = std::thread([this] {
        const recording::ExportResult r = recording::exportClip(request_, cancelFlag_, [this](int perMille) {
            QMetaObject::invokeMethod(this, [this, perMille] { bar_->setValue(perMille); }, Qt::QueuedConnection);
        });
        // Posting the result is the worker's last act, so the join in finish() hardly waits. The
        // result is copied because r dies with the worker.
        QMetaObject::invokeMethod(this, [this, r] { finish(r); }, Qt::QueuedConnection);
    });
}

void DlgExport::finish(const recording::ExportResult& r)
{
    if (worker_.joinable()) worker_.join();
    // The state and result are set before the callback, so running() and result() are already
    // right when it asks.
    done_ = true;
    result_ = r;
    if (finished_) finished_(r);
    if (tellUser_) ui::message(parentWidget() ? parentWidget() : this, exportResultText(r, QString::fromStdString(request_.target)));
    // The qualified calls close the dialog directly, past the override of reject(). A cancelled
    // export counts as rejected, like a failed one.
    if (r.error == recording::ExportResult::Error::None) QDialog::accept();
    else QDialog::reject();
}

void DlgExport::reject()
{
    if (running()) {
        // The worker stops before its next picture and removes what it wrote; finish() closes.
        cancelFlag_ = true;
        cancel_->setEnabled(false);
        return;
    }
    QDialog::reject();
}

std::string askExportTarget(const std::string& recording, QWidget* parent)
{
    recording::AviReader reader;
    if (reader.open(recording) != recording::AviReader::Error::None) {
        ui::message(parent, txt(tx::ExportFailed).arg(txt(tx::ExportErrSource)));
        return {};
    }
    const uint32_t handler = reader.videoHandler();
    if (!recording::exportableVideo(handler)) {
        ui::message(parent, txt(tx::ExportFailed).arg(txt(tx::ExportErrCodec)));
        return {};
    }
    const bool threeGp = recording::containerFor(handler) == recording::ExportContainer::ThreeGp;
    if (threeGp) ui::message(parent, txt(tx::ExportAs3gp));
    const std::string suggested =
        defaultExportTarget(recording, QDir::homePath().toStdString(), handler);
    const QString chosen = QFileDialog::getSaveFileName(parent, txt(tx::ExportTitle), QString::fromStdString(suggested),
                                                        threeGp ? txt(tx::ThreeGpFiles) : txt(tx::Mp4Files));
    if (chosen.isEmpty()) return {};
    QString target = chosen;
    const QString ext = QString::fromLatin1(recording::containerExtension(recording::containerFor(handler)));
    // The check ignores case, so with ".mp4" as the extension "clip.MP4" stays as it is, while
    // "clip.avi" becomes "clip.avi.mp4".
    if (!target.endsWith(ext, Qt::CaseInsensitive)) target += ext;
    return target.toStdString();
}

void exportRecordingDialog(const std::string& base, QWidget* parent)
{
    const QString source = QFileDialog::getOpenFileName(parent, txt(tx::ChooseRecording), QString::fromStdString(base),
                                                        txt(tx::AviFiles));
    if (source.isEmpty()) return;
    const std::string target = askExportTarget(source.toStdString(), parent);
    if (target.empty()) return;
    recording::ExportRequest rq;
    rq.source = source.toStdString();
    rq.target = target;
    recording::AviReader reader;
    // If the file does not open this time, the request keeps its default container.
    if (reader.open(rq.source) == recording::AviReader::Error::None) rq.container = recording::containerFor(reader.videoHandler());
    DlgExport dlg(rq, parent);
    // Starting before exec() loses nothing: the worker's calls are queued, so even a very short
    // export is finished inside the dialog's event loop.
    dlg.start();
    dlg.exec();
}

}  // namespace orv::client
