/*
 * Runs the side panel that chooses a camera group, loads it into the camera table and starts its
 * calls. Choosing a group ends the old sessions, releases and clears the table, then either loads
 * the cameras from the book or starts a scan whose results are loaded when a timer fires. Refresh
 * places the calls for loaded slots without blocking, and each answer comes back to sessionStarted
 * on the GUI thread. A generation number per slot, changed at every start and every ending under
 * the table's lock, tells a current answer from a late one. The lamps are redrawn by a timer from
 * the endpoint's status.
 */
#include "client/shell/dlg_config.h"

#include "client/shell/texts.h"
#include "client/shell/ui_message.h"

#include <QComboBox>
#include <QHelpEvent>
#include <QToolTip>
#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <memory>

namespace orv::client {
namespace {

constexpr int kPanelWidth = 150;
constexpr int kSlotTop = 44;
constexpr int kSlotStep = 26;
constexpr int kLampW = 30;
constexpr int kLampH = 14;

QPushButton* makeButton(const QString& text, const char* name, QWidget* parent, QRect geo)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(geo);
    return b;
}

// Group names differing just in case are the same group, so going from "Office" to "office"
// reloads nothing.
bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Painting and the tool tip both use this rectangle, so the area that answers the mouse stays the
// one drawn. Slot 2 starts at y = 44 + 2 * 26 + 1 = 97.
QRectF lampRect(int slot) { return QRectF(8, kSlotTop + slot * kSlotStep + 1, kLampW, kLampH); }

bool inProgress(camera::StatusKind k)
{
    return k == camera::StatusKind::Calling || k == camera::StatusKind::Ringing ||
           k == camera::StatusKind::Reconnecting;
}

}  // namespace

DlgConfig::DlgConfig(CameraBook& book, CameraTable& table, ClientServices services, AutoScanner* scanner,
                     PhonebookFn phonebook, QWidget* parent)
    : QWidget(parent), book_(book), table_(table), svc_(services), scanner_(scanner),
      phonebook_(std::move(phonebook))
{
    setObjectName(QStringLiteral("DlgConfig"));
    setFixedWidth(kPanelWidth);
    setMinimumHeight(420);

    auto* groupLabel = new QLabel(this);
    groupLabel->setObjectName(QStringLiteral("GroupLabel"));
    groupLabel->setGeometry(8, 2, 134, 16);
    groups_ = new QComboBox(this);
    groups_->setObjectName(QStringLiteral("GroupList"));
    groups_->setGeometry(8, 18, 134, 22);
    // activated is sent for a choice by the user, not for setCurrentIndex, so switchToGroup and
    // reloadGroups can move the selection without coming back here.
    connect(groups_, &QComboBox::activated, this,
            [this](int i) { switchToGroup(groups_->itemText(i)); });

    for (int i = 0; i < 4; ++i) {
        slots_[i] = new QLabel(QString::fromLatin1(kEmptySlotLabel), this);
        slots_[i]->setObjectName(QStringLiteral("SlotLabel%1").arg(i));
        slots_[i]->setGeometry(8 + kLampW + 6, kSlotTop + i * kSlotStep, 100, kLampH + 2);
    }
    // Below the four slots: 44 + 4 * 26 + 6 = 154; the layout buttons then start at 216.
    const int y = kSlotTop + 4 * kSlotStep + 6;
    refresh_ = makeButton(QString(), "RefreshButton", this, QRect(8, y, 134, 24));
    addCamera_ = makeButton(QString(), "AddCameraButton", this, QRect(8, y + 28, 134, 24));
    connect(refresh_, &QPushButton::clicked, this, &DlgConfig::refresh);
    connect(addCamera_, &QPushButton::clicked, this, &DlgConfig::addCamera);

    const int ly = y + 62;
    auto* oneView = makeButton(QString(), "OneViewButton", this, QRect(8, ly, 42, 24));
    auto* fourViews = makeButton(QString(), "FourViewsButton", this, QRect(54, ly, 42, 24));
    auto* full = makeButton(QString(), "FullscreenButton", this, QRect(100, ly, 42, 24));
    connect(oneView, &QPushButton::clicked, this, [this] { emit layoutRequested(kLayoutOne); });
    connect(fourViews, &QPushButton::clicked, this, [this] { emit layoutRequested(kLayoutFour); });
    connect(full, &QPushButton::clicked, this, &DlgConfig::fullscreenRequested);
    // Counting up relies on the three larger layouts having consecutive numbers in the order of
    // the names. Each lambda copies its own value of mode.
    int mode = kLayoutEight;
    for (const char* name : {"EightViewsButton", "NineViewsButton", "SixteenViewsButton"}) {  // the larger layouts need more views
        auto* b = makeButton(QString(), name, this, QRect(8, ly, 42, 24));
        b->hide();
        connect(b, &QPushButton::clicked, this, [this, mode] { emit layoutRequested(mode); });
        ++mode;
    }
    // Digital output and talk-back buttons: only for the models that have them.
    makeButton(QString(), "OutputButton", this, QRect(8, ly + 28, 64, 24))->hide();
    makeButton(QString(), "TalkButton", this, QRect(78, ly + 28, 64, 24))->hide();
    auto* ptz = new QComboBox(this);
    ptz->setObjectName(QStringLiteral("PtzList"));
    ptz->setGeometry(8, ly + 56, 134, 22);

    // Clicks on Refresh are ignored until this timer clears the flag again.
    guardTimer_ = new QTimer(this);
    guardTimer_->setSingleShot(true);
    guardTimer_->setInterval(kRefreshGuardMs);
    connect(guardTimer_, &QTimer::timeout, this, [this] { refreshGuard_ = false; });
    lampTimer_ = new QTimer(this);
    lampTimer_->setInterval(kLampMs);
    // paintEvent asks the endpoint for the state at each repaint, so a regular update() is enough
    // to keep the lamps current.
    connect(lampTimer_, &QTimer::timeout, this, [this] {
        update();
        emit lampsChanged();
    });
    lampTimer_->start();
    requestTimer_ = new QTimer(this);
    requestTimer_->setSingleShot(true);
    connect(requestTimer_, &QTimer::timeout, this, [this] {
        if (scanner_) scanner_->sendRequest();
    });
    loadTimer_ = new QTimer(this);
    loadTimer_->setSingleShot(true);
    connect(loadTimer_, &QTimer::timeout, this, [this] {
        // The scanner writes what it found in one go, off this thread; the group loads after.
        auto load = [self = QPointer<DlgConfig>(this)] {
            // The commit may finish after the panel is gone; the guarded pointer is null then.
            if (!self) return;
            self->groups_->setEnabled(true);
            self->refresh_->setEnabled(true);
            // Add Camera stays usable during a scan and may have switched to another group; its
            // cameras must not be mixed with the scan's. The controls are enabled again either
            // way.
            if (CameraBook::isAutoScan(self->current_.toStdString()))
                self->loadGroup(QString::fromLatin1(kAutoScanGroup));
        };
        if (scanner_)
            scanner_->commit(load);
        else
            load();
    });

    applyTexts();
    reloadGroups();
}

DlgConfig::~DlgConfig() { stopAutoScan(); }

void DlgConfig::applyTexts()
{
    findChild<QLabel*>(QStringLiteral("GroupLabel"))->setText(txt(tx::Group));
    refresh_->setText(txt(tx::Refresh));
    addCamera_->setText(txt(tx::AddCamera));
    findChild<QPushButton*>(QStringLiteral("OneViewButton"))->setText(QStringLiteral("1"));
    findChild<QPushButton*>(QStringLiteral("OneViewButton"))->setToolTip(txt(tx::OneCamera));
    findChild<QPushButton*>(QStringLiteral("FourViewsButton"))->setText(QStringLiteral("4"));
    findChild<QPushButton*>(QStringLiteral("FourViewsButton"))->setToolTip(txt(tx::FourCameras));
    findChild<QPushButton*>(QStringLiteral("FullscreenButton"))->setText(QStringLiteral("[ ]"));
    findChild<QPushButton*>(QStringLiteral("FullscreenButton"))->setToolTip(txt(tx::Fullscreen));
    findChild<QPushButton*>(QStringLiteral("OutputButton"))->setText(txt(tx::TriggerDo));
    findChild<QPushButton*>(QStringLiteral("TalkButton"))->setText(txt(tx::Talk));
    auto* ptz = findChild<QComboBox*>(QStringLiteral("PtzList"));
    // clear() drops the selection, so it is kept here and put back after the texts change. On the
    // first call it is -1 and becomes 0.
    const int sel = ptz->currentIndex();
    ptz->clear();
    ptz->addItems({txt(tx::Ptz), txt(tx::Preset), txt(tx::Cruise), txt(tx::AutoPan)});
    ptz->setCurrentIndex(sel < 0 ? 0 : sel);
}

void DlgConfig::reloadGroups()
{
    groups_->clear();
    groups_->addItem(QString());
    groups_->addItem(QString::fromLatin1(kAutoScanGroup));
    // The scan group already has its fixed place above, so a stored one is skipped to keep it from
    // being listed twice.
    for (const auto& g : book_.groups())
        if (!CameraBook::isAutoScan(g)) groups_->addItem(QString::fromStdString(g));
    groups_->setCurrentIndex(0);
    // With no current group, the next switchToGroup loads even the group that was shown before.
    current_.clear();
}

QString DlgConfig::slotText(int slot) const { return slots_[static_cast<size_t>(slot)]->text(); }

void DlgConfig::updateSlotLabels()
{
    for (int i = 0; i < 4; ++i) {
        const auto e = table_.snapshot(i);
        slots_[i]->setText(e ? QString::fromStdString(e->label()) : QString::fromLatin1(kEmptySlotLabel));
    }
}

void DlgConfig::endAllSessions()
{
    std::lock_guard<std::recursive_mutex> g(table_.lock());
    for (int i = 0; i < table_.count(); ++i) {
        CameraEntry* e = table_.get(i);
        // Counted up before the test below, so a slot that is skipped also gets a new generation
        // and any answer still on its way to it is recognised as late.
        ++startGeneration_[static_cast<size_t>(i) % startGeneration_.size()];
        if (!e || !e->mediaOpen) continue;
        // The endpoint ends the session while the entry's media is still open; stop() closes it
        // afterwards.
        if (svc_.endpoint) svc_.endpoint->endSession(i, *e);
        table_.stop(i);  // closes its media
    }
}

void DlgConfig::switchToGroup(const QString& name)
{
    const int idx = groups_->findText(name, Qt::MatchFixedString);
    // Needed for callers other than the list itself, such as addCamera.
    if (idx >= 0 && groups_->currentIndex() != idx) groups_->setCurrentIndex(idx);
    if (sameName(name, current_)) return;
    stopAutoScan();
    current_ = name;
    update();
    if (!CameraBook::isAutoScan(name.toStdString())) {
        for (auto* l : slots_) l->setText(QString::fromLatin1(kEmptySlotLabel));
        // The order matters: sessions are ended and the group is released while the table still
        // holds its cameras, and the views are told once it is empty.
        endAllSessions();
        if (svc_.group) svc_.group->release(table_);
        table_.clear();
        emit viewsCleared();
        loadGroup(name);
        return;
    }
    endAllSessions();
    if (svc_.group) svc_.group->release(table_);
    table_.clear();
    emit viewsCleared();
    startAutoScan();
}

void DlgConfig::loadGroup(const QString& name)
{
    const auto cams = book_.cameras(name.toStdString());
    for (const auto& r : cams) {
        const CameraBookFields f = CameraBook::toFields(r);
        const auto added = table_.add(f);
        if (added.index < 0) continue;  // a fifth camera is not loaded
        if (added.overwroteSession) ui::message(this, txt(tx::SlotOverwritten));
        if (svc_.group) {
            // get() returns a pointer into the table, so the lock is held while the entry is in
            // use. It is released before viewAssigned is sent.
            std::lock_guard<std::recursive_mutex> g(table_.lock());
            svc_.group->attachCamera(added.index, *table_.get(added.index));
        }
        emit viewAssigned(added.index);
    }
    updateSlotLabels();
    update();
}

void DlgConfig::refresh()
{
    if (refreshGuard_) return;
    refreshGuard_ = true;
    guardTimer_->start();
    // When the list shows another group than the loaded one, all sessions are ended first.
    // Otherwise the open ones are kept, because connectOne skips them, and Refresh just retries
    // the rest.
    if (!sameName(groups_->currentText(), current_)) {
        endAllSessions();
        table_.stopAll();
    }
    if (table_.count() > 0) connectAll();
}

void DlgConfig::connectAll()
{
    // Each start returns at once; the calls are placed side by side off the GUI thread.
    for (int i = 0; i < 4; ++i) connectOne(i);
    emit connectedAll();
    emit layoutRequested(kLayoutFour);
}

// Places the call for slot i and returns without waiting for it. True means that the start is
// under way, not that the camera is connected; an empty slot, an open session, failed media
// preparation or a start refused at once gives false.
bool DlgConfig::connectOne(int i)
{
    uint64_t generation;
    CameraEntry copy;
    {
        std::lock_guard<std::recursive_mutex> g(table_.lock());
        CameraEntry* e = table_.get(i);
        if (!e || e->mediaOpen) return false;
        if (svc_.media && svc_.media->prepare(i, *e) < 0) return false;
        // Set before the call is placed, so a second Refresh does not start the slot twice.
        // sessionStarted clears it if the start fails.
        e->mediaOpen = true;
        generation = ++startGeneration_[static_cast<size_t>(i) % startGeneration_.size()];
        // The start works on a copy, as the entry may be changed or removed once the lock is
        // released.
        copy = *e;
    }
    if (!svc_.endpoint) {
        // Handled like a refused call, which closes the prepared media and frees the entry.
        sessionStarted(i, generation, kErrCreate);
        return false;
    }
    // Whether the start failed before startSessionAsync returned (GUI thread only).
    struct Answer {
        bool returned = false;
        bool failedAtOnce = false;
    };
    // Shared with the callback, which may run after this method has returned and its local
    // variables are gone.
    auto answer = std::make_shared<Answer>();
    const Qt::HANDLE gui = QThread::currentThreadId();
    QPointer<DlgConfig> self(this);
    svc_.endpoint->startSessionAsync(i, copy, [self, gui, answer, i, generation](int handle) {
        if (QThread::currentThreadId() == gui) {
            if (!answer->returned) answer->failedAtOnce = handle <= 0;
            if (self) self->sessionStarted(i, generation, handle);
            return;
        }
        // From another thread the answer is queued to the application object, which does not
        // depend on the panel's life. The panel pointer is tested when the queued call runs on the
        // GUI thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, i, generation, handle] {
                if (self) self->sessionStarted(i, generation, handle);
            },
            Qt::QueuedConnection);
    });
    // From here on an answer no longer changes the result. A handle of -1 delivered on the GUI
    // thread before this line gives false; the same handle arriving later gives true and is dealt
    // with by sessionStarted.
    answer->returned = true;
    return !answer->failedAtOnce;
}

void DlgConfig::sessionStarted(int i, uint64_t generation, int handle)
{
    std::lock_guard<std::recursive_mutex> g(table_.lock());
    CameraEntry* e = table_.get(i);
    // If a call was started as generation 5 and the group was then switched, endAllSessions has
    // made it 6, so the answer carrying 5 is late.
    const bool current = generation == startGeneration_[static_cast<size_t>(i) % startGeneration_.size()];
    // The slot was ended or given another camera meanwhile, or the session was ended (its view
    // closed, the program stopped) while the call was placed: the late call goes too.
    if (!current || (e && !e->mediaOpen)) {
        // The slot may already hold a newer call, so the session is ended only if the endpoint
        // still has this very handle there.
        if (handle > 0 && e && svc_.endpoint && svc_.endpoint->callOf(i) == handle) svc_.endpoint->endSession(i, *e);
        return;
    }
    if (!e) return;
    if (handle <= 0) {
        // The session did not start: leave the entry free so a later Refresh retries.
        e->mediaOpen = false;
        if (svc_.media) svc_.media->close(i, *e);
    }
}

void DlgConfig::addCamera()
{
    stopAutoScan();
    if (!phonebook_) return;
    const auto chosen = phonebook_(this);
    if (!chosen) return;
    // Brings in groups made in the phonebook and forgets the current one, so the chosen group is
    // loaded afresh even if it was already shown.
    reloadGroups();
    switchToGroup(*chosen);
}

void DlgConfig::stopAutoScan()
{
    if (scanner_ && scanner_->running()) scanner_->stop();
}

void DlgConfig::startAutoScan()
{
    found_ = 0;
    for (auto* l : slots_) l->setText(QString::fromLatin1(kEmptySlotLabel));
    if (scanner_ && !scanner_->running())
        scanner_->start([self = QPointer<DlgConfig>(this)](const std::string& phone, const std::string& ip) {
            if (self) self->onFound(phone, ip);  // the scanner may outlive the panel
        });
    if (!scanner_) book_.resetAutoGroup();  // else the scanner's first write replaces the group
    // Locked until the load timer's work is done, so that neither a list choice nor Refresh
    // interferes with the scan.
    groups_->setEnabled(false);
    refresh_->setEnabled(false);
    requestTimer_->start(kAutoRequestMs);
    loadTimer_->start(kAutoLoadMs);
}

// Writes to a label, so it has to be called on the GUI thread. A fifth camera is counted but gets
// no label.
void DlgConfig::onFound(const std::string& phone, const std::string& ip)
{
    // The scanner keeps the camera for the book; the panel shows the first four.
    ++found_;
    if (found_ >= 1 && found_ <= 4) slots_[static_cast<size_t>(found_ - 1)]->setText(QString::fromStdString(phone));
}

// Unlike switchToGroup, this neither calls endAllSessions nor emits viewsCleared; both are left to
// the caller.
void DlgConfig::releaseGroup()
{
    stopAutoScan();
    if (svc_.group) svc_.group->release(table_);
    table_.clear();
}

QString DlgConfig::lampToolTip(int slot) const
{
    if (!table_.get(slot)) return QString();
    const camera::SessionStatus status = svc_.endpoint ? svc_.endpoint->userStatus(slot) : camera::SessionStatus{};
    return QStringLiteral("%1: %2").arg(slotText(slot), sessionStatusText(status));
}

bool DlgConfig::event(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        for (int i = 0; i < 4; ++i)
            if (lampRect(i).contains(help->pos()) && !lampToolTip(i).isEmpty()) {
                QToolTip::showText(help->globalPos(), lampToolTip(i), this, lampRect(i).toRect());
                return true;
            }
        // Over no lamp, or over that of an empty slot, a tip still showing is taken away.
        QToolTip::hideText();
        e->ignore();
        return true;
    }
    return QWidget::event(e);
}

void DlgConfig::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 4; ++i) {
        QColor c(70, 70, 70);  // empty slot
        // Besides the colour, a mark: "!" for a failure, "..." while a call is on its way, a tick
        // when connected, a dot when the camera's events reach us.
        QString mark;
        if (table_.get(i)) {
            c = QColor(60, 110, 170);  // loaded
            const uint32_t status = svc_.endpoint ? svc_.endpoint->sessionStatus(i) : 0;
            // Later tests override earlier ones: connected wins over reachable, and a failure over
            // both. A call in progress changes just the mark, so a reachable camera being called
            // stays amber but shows the dots.
            if (status & kStatusReachable) {
                c = QColor(220, 170, 40);
                mark = QStringLiteral("\u2022");
            }
            if (status & kStatusConnected) {
                c = QColor(60, 190, 80);
                mark = QStringLiteral("\u2713");
            }
            const camera::StatusKind kind =
                svc_.endpoint ? svc_.endpoint->userStatus(i).kind : camera::StatusKind::Idle;
            if (camera::isFailure(kind)) {
                c = QColor(200, 55, 45);
                mark = QStringLiteral("!");
            } else if (inProgress(kind)) {
                mark = QStringLiteral("\u2026");
            }
        }
        const QRectF r = lampRect(i);
        p.setPen(QPen(QColor(20, 20, 20), 1));
        p.setBrush(c);
        p.drawRoundedRect(r, 4, 4);
        p.setBrush(QColor(255, 255, 255, 60));
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(r.x() + 3, r.y() + 2, r.width() - 6, 4), 2, 2);
        if (!mark.isEmpty()) {
            // The green lamp has a grey value of (11 * 60 + 16 * 190 + 5 * 80) / 32 = 128 and gets
            // a dark mark; the red one comes to 103 and gets a white one.
            p.setPen(qGray(c.rgb()) >= 120 ? QColor(20, 20, 20) : QColor(Qt::white));  // dark on the light lamps
            p.drawText(r, Qt::AlignCenter, mark);
        }
    }
}

}  // namespace orv::client
