/*
 * Builds four window-modal information dialogs in code. The file-local helpers give them a shared
 * frame: prepare sets name, title, modality and style, value makes the selectable result labels,
 * and closeRow adds the button that accepts the dialog. Three of them are filled once in their
 * constructor and then stay as they are. The bandwidth dialog lives on: run takes a starting byte
 * count and starts a timer, and tick turns the growth of that count into a rate until the progress
 * bar is full. The dialogs delete themselves on closing, so they must be created with new.
 */
#include "client/camera/settings/dlg_info.h"

#include "client/camera/dialog/camera_dialog.h"
#include "client/shell/skin.h"
#include "client/shell/texts.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace orv::client {
namespace {

// The button gets its parent when the row joins top, which the callers have already installed on
// the dialog. Accepting also deletes the dialog, because the callers set WA_DeleteOnClose.
void closeRow(QDialog* d, QVBoxLayout* top)
{
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* close = new QPushButton(txt(tx::Close));
    close->setObjectName(QStringLiteral("Close"));
    row->addWidget(close);
    top->addLayout(row);
    QObject::connect(close, &QPushButton::clicked, d, &QDialog::accept);
}

// The label has no parent yet; the caller must put it in a layout of the dialog, which then owns
// it. The object name lets a label be found whatever the language of the texts.
QLabel* value(const QString& text, const QString& name)
{
    auto* l = new QLabel(text);
    l->setObjectName(name);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

void prepare(QDialog* d, const QString& name, const QString& title)
{
    d->setObjectName(name);
    d->setWindowTitle(title);
    d->setWindowModality(Qt::WindowModal);
    d->setStyleSheet(CameraDialog::style());
}

}  // namespace

DlgServerInfo::DlgServerInfo(const camera::CameraInfo& info, QWidget* parent) : QDialog(parent)
{
    prepare(this, QStringLiteral("DlgServerInfo"), txt(tx::CameraInformation));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* top = new QVBoxLayout(this);
    auto* g = new QGridLayout;
    // The id is the rest of the reply; its last comma ends the field and is not part of it.
    QString id = QString::fromStdString(info.cameraId);
    if (id.endsWith(QLatin1Char(','))) id.chop(1);
    // The order of these rows must match the object names below, since one index reads both
    // arrays.
    const QString rows[4][2] = {
        {QStringLiteral("IPCam ID"), id},
        {txt(tx::SipRegistered), info.sipRegistered ? QStringLiteral("Yes") : QStringLiteral("No")},
        {txt(tx::UsersConnected), QString::number(info.usersConnected)},
        {txt(tx::HardwareVersion), QString::fromStdString(info.hardwareVersion)},
    };
    const char* names[4] = {"CameraId", "SipRegistered", "UsersConnected", "HardwareVersion"};
    for (int i = 0; i < 4; ++i) {
        g->addWidget(new QLabel(rows[i][0]), i, 0);
        g->addWidget(value(rows[i][1], QString::fromLatin1(names[i])), i, 1);
    }
    top->addLayout(g);
    closeRow(this, top);
}

// receivedBytes may be empty; run and tick then count 0 bytes. It is called again on later ticks,
// so whatever it refers to must outlive the dialog. Nothing is measured until run is called.
DlgBandwidthDetect::DlgBandwidthDetect(const QString& phone, const QString& ip,
                                       std::function<uint64_t()> receivedBytes, QWidget* parent)
    : QDialog(parent), received_(std::move(receivedBytes))
{
    prepare(this, QStringLiteral("DlgBandwidthDetect"), txt(tx::BandwidthDetection));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* top = new QVBoxLayout(this);
    auto* g = new QGridLayout;
    result_ = value(QString(), QStringLiteral("Result"));
    elapsed_ = value(QString(), QStringLiteral("ElapseTime"));
    data_ = value(QString(), QStringLiteral("DataTransfered"));
    bandwidth_ = value(QString(), QStringLiteral("Bandwidth"));
    const std::pair<int, QWidget*> rows[] = {{tx::PhoneNumber, value(phone, QStringLiteral("PhoneNumber"))},
                                             {tx::IpAddress, value(ip, QStringLiteral("IpAddress"))},
                                             {tx::Result, result_},
                                             {tx::ElapseTime, elapsed_},
                                             {tx::DataTransferred, data_},
                                             {tx::Bandwidth, bandwidth_}};
    int r = 0;
    // The row number moves on in the second addWidget, after the caption has used it, so caption
    // and value share a row.
    for (const auto& [entry, w] : rows) {
        g->addWidget(new QLabel(txt(entry)), r, 0);
        g->addWidget(w, r++, 1);
    }
    top->addLayout(g);
    bar_ = new QProgressBar;
    bar_->setObjectName(QStringLiteral("Progress"));
    bar_->setRange(0, kSteps);
    bar_->setValue(0);
    top->addWidget(bar_);
    auto* row = new QHBoxLayout;
    run_ = new QPushButton(txt(tx::Run));
    run_->setObjectName(QStringLiteral("Run"));
    row->addWidget(run_);
    row->addStretch(1);
    top->addLayout(row);
    closeRow(this, top);
    timer_ = new QTimer(this);
    timer_->setInterval(kTickMs);
    connect(timer_, &QTimer::timeout, this, &DlgBandwidthDetect::tick);
    connect(run_, &QPushButton::clicked, this, &DlgBandwidthDetect::run);
}

// The source keeps a running total, so the measurement is the difference from the count taken
// here. Run stays disabled until tick ends the measurement, so a second press cannot move the
// starting point halfway.
void DlgBandwidthDetect::run()
{
    start_ = received_ ? received_() : 0;
    bytes_ = 0;
    kbps_ = 0;
    bar_->setValue(0);
    result_->setText(txt(tx::PleaseWait));  // "Please wait..."
    clock_.start();
    run_->setEnabled(false);
    timer_->start();
}

bool DlgBandwidthDetect::running() const { return timer_->isActive(); }

int DlgBandwidthDetect::progress() const { return bar_->value(); }

QString DlgBandwidthDetect::resultText() const { return result_->text(); }

void DlgBandwidthDetect::tick()
{
    const uint64_t now = received_ ? received_() : 0;
    // The running count can fall below the start, for example when it reads 0 because the session
    // has gone. The unsigned subtraction would then wrap to a huge number, so the result is held
    // at 0.
    bytes_ = now >= start_ ? now - start_ : 0;
    // At least one millisecond is assumed, which keeps the division below from dividing by zero.
    const double secs = std::max<qint64>(1, clock_.elapsed()) / 1000.0;
    // The rate is the average since run, not that of the last tick. With 750000 bytes after 6.0 s
    // it is 750000 * 8 / 1000 / 6 = 1000 kbit/s, while the data row shows 732.4 KB.
    kbps_ = bytes_ * 8.0 / 1000.0 / secs;
    elapsed_->setText(QStringLiteral("%1 s").arg(secs, 0, 'f', 1));
    data_->setText(QStringLiteral("%1 KB").arg(bytes_ / 1024.0, 0, 'f', 1));
    bandwidth_->setText(QStringLiteral("%1 kbit/s").arg(kbps_, 0, 'f', 1));
    // 120 steps at 10 a tick make 12 ticks of 500 ms, about 6 s. The limit matters if the
    // constants change: a progress bar ignores a value above its range, so the end would not be
    // reached and the timer would keep running.
    bar_->setValue(std::min(kSteps, bar_->value() + kStep));
    if (bar_->value() >= kSteps) {
        timer_->stop();
        run_->setEnabled(true);
        // The final result repeats the average just shown, or says that no video came when not one
        // byte was counted.
        result_->setText(bytes_ ? bandwidth_->text() : txt(tx::NoVideoReceived));
    }
}

DlgSystemInfo::DlgSystemInfo(const SystemFacts& facts, QWidget* parent) : QDialog(parent)
{
    // The same text serves where it ends in two dots, so these are taken out for the title.
    prepare(this, QStringLiteral("DlgSystemInfo"), txt(tx::SystemInfo).remove(QStringLiteral("..")));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* top = new QVBoxLayout(this);
    auto* g = new QGridLayout;
    g->setHorizontalSpacing(16);
    g->addWidget(new QLabel(txt(tx::Requirement)), 0, 1);
    g->addWidget(new QLabel(txt(tx::ThisPc)), 0, 2);
    // Row 0 holds the column headings. The checks start at 1, and the same number names their
    // result labels: Check1, Check2 and so on.
    int r = 1;
    for (const SystemCheck& c : systemChecks(facts)) {
        g->addWidget(new QLabel(txt(c.entry)), r, 0);
        g->addWidget(new QLabel(QString::fromStdString(c.requirement)), r, 1);
        g->addWidget(new QLabel(QString::fromStdString(c.thisPc)), r, 2);
        auto* res = value(txt(c.pass ? tx::Pass : tx::Fail), QStringLiteral("Check%1").arg(r));
        res->setStyleSheet(c.pass ? QStringLiteral("color: #7fd07f;") : QStringLiteral("color: #ff7070;"));
        g->addWidget(res, r++, 3);
    }
    top->addLayout(g);
    closeRow(this, top);
}

SystemFacts DlgSystemInfo::currentFacts()
{
    SystemFacts f = readSystemFacts();
    // Without a primary screen the three screen facts stay 0, which systemChecks shows as unknown
    // and fails.
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        f.colourDepth = s->depth();
        f.screenWidth = s->size().width();
        f.screenHeight = s->size().height();
    }
    return f;
}

DlgAbout::DlgAbout(QWidget* parent) : QDialog(parent)
{
    prepare(this, QStringLiteral("DlgAbout"), txt(tx::About).remove(QStringLiteral("..")));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* top = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(skin::appIcon().pixmap(64, 64));
    row->addWidget(icon);
    auto* text = new QLabel(QStringLiteral("<b>Orvane</b> %1<br>Desktop client for SIP network cameras:<br>"
                                           "live views, sound and talk-back, recording, PTZ<br>"
                                           "and camera settings.")
                                .arg(QCoreApplication::applicationVersion()));
    text->setObjectName(QStringLiteral("AboutText"));
    row->addWidget(text);
    top->addLayout(row);
    closeRow(this, top);
}

}  // namespace orv::client
