/*
 * Shows one camera's call and turns the title buttons and menu into requests on that call.
 * attachSession subscribes to a session, whose signals then drive the view: going live leads to
 * assignSession, which builds the picture path, and an ended or silent call leads to closeSession.
 * Requests turn call_ into a table entry through entryOfCall and use that entry under the table's
 * lock. The lock must be recursive, because closing a session stops the talk while holding it.
 * Recorder results come back separately through onRecorderNotice.
 */
#include "client/camera/view/dlg_camera.h"

#include "client/camera/view/dlg_input.h"
#include "client/camera/command/camera_command.h"
#include "client/camera/command/camera_settings.h"
#include "client/shell/texts.h"
#include "client/shell/ui_message.h"
#include "platform/debug.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>

namespace orv::client {
namespace {

constexpr int kButtonW = 18;
constexpr int kButtonH = 17;
// The step is 2 pixels more than the button's width, which leaves a small gap between neighbours.
constexpr int kButtonStep = 20;

// The title buttons from right to left: their places in buttons_, object names and glyphs.
enum TitleButton : size_t { kCloseButton, kSnapshotButton, kRecordButton, kMenuButton, kTalkButton, kReconnectButton };
struct ButtonDef {
    const char* name;
    const char* glyph;
};
// The order must follow TitleButton, since the constructor stores button k at place k and the
// connections use the enum.
constexpr ButtonDef kButtons[6] = {{"CloseButton", "\u2715"}, {"SnapshotButton", "\u25CE"},
                                   {"RecordButton", "\u25CF"}, {"MenuButton", "\u2630"},
                                   {"TalkButton", "\u260F"},   {"ReconnectButton", "\u21BB"}};

// An empty or unlisted model counts as having PTZ, so the preset and cruise entries stay enabled
// until a listed model is reported.
bool lacksPtz(const QString& model)
{
    return model == QLatin1String("7210") || model == QLatin1String("7250") || model == QLatin1String("7251");
}

}  // namespace

DlgCamera::DlgCamera(int index, CameraTable& table, ClientServices services, std::string recordingPath,
                     QWidget* parent)
    : CameraView(index, parent), table_(table), svc_(services), recordingPath_(std::move(recordingPath))
{
    setObjectName(QStringLiteral("DlgCamera%1").arg(index));
    for (int k = 0; k < 6; ++k) {
        auto* b = new QPushButton(QString::fromUtf8(kButtons[k].glyph), this);
        b->setObjectName(QString::fromLatin1(kButtons[k].name));
        b->setFixedSize(kButtonW, kButtonH);
        // Reached by Tab as well as by the mouse; the focused one is outlined.
        b->setFocusPolicy(Qt::StrongFocus);
        b->setStyleSheet(QStringLiteral("QPushButton { color: #E6E6E6; background: transparent; border: none;"
                                        " font-size: 11px; padding: 0; } QPushButton:hover { color: #ffffff;"
                                        " background: #3a4a5a; } QPushButton:focus { border: 1px solid #9ad0ff; }"));
        buttons_[static_cast<size_t>(k)] = b;
    }
    connect(buttons_[kCloseButton], &QPushButton::clicked, this, [this] { closeSession(true); });
    connect(buttons_[kSnapshotButton], &QPushButton::clicked, this, &DlgCamera::takeSnapshot);
    connect(buttons_[kRecordButton], &QPushButton::clicked, this, &DlgCamera::toggleRecording);
    connect(buttons_[kMenuButton], &QPushButton::clicked, this, [this] {
        select();
        updateMenuState();
        menu_->popup(buttons_[kMenuButton]->mapToGlobal(QPoint(0, buttons_[kMenuButton]->height())));
    });
    connect(buttons_[kTalkButton], &QPushButton::clicked, this, &DlgCamera::toggleTalk);
    connect(buttons_[kReconnectButton], &QPushButton::clicked, this, &DlgCamera::reconnect);

    titleTimer_ = new QTimer(this);
    titleTimer_->setInterval(kTitleTimerMs);
    // Repaints just the title strip, not the picture below it. The timer stops itself when the
    // view has no address to show.
    connect(titleTimer_, &QTimer::timeout, this, [this] {
        if (ip_.isEmpty()) {
            titleTimer_->stop();
            return;
        }
        update(0, 0, width(), kTitleHeight);
    });
    reconnectTimer_ = new QTimer(this);
    reconnectTimer_->setSingleShot(true);
    reconnectTimer_->setInterval(kReconnectGuardMs);
    // Time alone lifts the guard, not the outcome of the new call, so a reconnect that fails does
    // not block the button for good.
    connect(reconnectTimer_, &QTimer::timeout, this, [this] { reconnecting_ = false; });

    menu_ = new QMenu(this);
    menu_->setObjectName(QStringLiteral("CameraMenu"));

    // Recording and snapshot state: the REC button stays down while recording; a status line
    // at the bottom of the view says where a snapshot went or why something failed.
    buttons_[kRecordButton]->setCheckable(true);
    // The rule is added to the common style, since setting a style sheet replaces the old one. A
    // checkable button flips by itself on a click, so setRecordingState has to bring it back in
    // line with the real state.
    buttons_[kRecordButton]->setStyleSheet(buttons_[kRecordButton]->styleSheet() +
                               QStringLiteral(" QPushButton:checked { color: #ff3030; background: #3a4a5a; }"));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("RecordStatus"));
    status_->setStyleSheet(QStringLiteral("QLabel { color: #E6E6E6; background: rgba(0,0,0,160); padding: 1px 4px; }"));
    status_->hide();
    statusTimer_ = new QTimer(this);
    statusTimer_->setSingleShot(true);
    statusTimer_->setInterval(kStatusMs);
    // A passing status gives way to the standing NAT notice, if there is one.
    connect(statusTimer_, &QTimer::timeout, this, [this] {
        if (natNotice_.isEmpty()) {
            status_->hide();
            return;
        }
        status_->setText(natNotice_);
        placeStatus();
    });
    // The callback holds a bare pointer to this view, so the destructor must take it back before
    // the view's members go.
    if (svc_.recorder)
        svc_.recorder->setNotify(index_, [this](const RecorderNotice& n) { onRecorderNotice(n); });
    applyTexts();
}

DlgCamera::~DlgCamera()
{
    // The recorder is detached first, so that it does not report to a view that is being taken
    // down.
    if (svc_.recorder) svc_.recorder->setNotify(index_, {});
    live_.reset();  // the decode thread is joined before the widget goes
}

void DlgCamera::setRecordingState(bool on)
{
    const bool changed = recording_ != on;
    recording_ = on;
    // Set even when the state is unchanged: after a refused start recording_ is still false, but
    // the click has already pushed the button down.
    buttons_[kRecordButton]->setChecked(on);
    setRecordingBadge(on);
    if (changed) emit stateChanged();
}

// isHidden tells whether the label itself was hidden, so the text is also reported while the
// view's window is not on screen.
QString DlgCamera::statusText() const { return status_->isHidden() ? QString() : status_->text(); }

QString DlgCamera::noMediaThroughNatsText(int waitedMs)
{
    return txt(tx::NoPicturesThroughNats).arg(waitedMs / 1000) + QLatin1Char(' ') + txt(tx::UseHttpTunneling);
}

void DlgCamera::placeStatus()
{
    // One line when it fits, else wrapped to the view's width; at the bottom of the view.
    const int room = std::max(40, width() - 2 * (kFrameWidth + 2));
    // An earlier wrapped text may have left a fixed size on the label. Without lifting it,
    // adjustSize could not measure the new text on one line.
    status_->setMinimumSize(0, 0);
    status_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    status_->setWordWrap(false);
    status_->adjustSize();
    if (status_->width() > room) {
        status_->setWordWrap(true);
        status_->setFixedSize(room, status_->heightForWidth(room));
    }
    status_->move(kFrameWidth + 2, height() - status_->height() - kFrameWidth - 2);
    status_->show();
    status_->raise();
}

void DlgCamera::showStatus(const QString& text)
{
    status_->setText(text);
    placeStatus();
    // Starting a running timer begins its time again, so a newer message gets its full time.
    statusTimer_->start();
}

void DlgCamera::showNatNotice(int call, int waitedMs)
{
    // A notice can arrive after the view has moved on to another call or has been closed, when
    // call_ is 0; it is then dropped.
    if (call == 0 || call != call_) return;
    natNotice_ = noMediaThroughNatsText(waitedMs);
    orv::debugOut("view %d: no media of call %d through the NATs after %d ms\n", index_ + 1, call, waitedMs);
    // A passing status still shows out its time; the notice stands after it.
    if (statusTimer_->isActive()) return;
    status_->setText(natNotice_);
    placeStatus();
}

void DlgCamera::clearNatNotice()
{
    if (natNotice_.isEmpty()) return;
    // The label is shared with passing messages. It is hidden just when it shows the notice, so
    // another message stays until its timer ends.
    if (status_->text() == natNotice_) status_->hide();
    natNotice_.clear();
}

void DlgCamera::onRecorderNotice(const RecorderNotice& n)
{
    switch (n.kind) {
    case RecorderNotice::Started:
        setRecordingState(true);
        showStatus(txt(tx::RecordingTo).arg(QString::fromStdString(n.path)));
        break;
    case RecorderNotice::Stopped:
        // The recorder is asked for its present state instead of taking the notice as final, so
        // REC stays down if another recording is running by now.
        setRecordingState(svc_.recorder && svc_.recorder->isRecording(index_));
        if (!n.message.empty()) emit cameraNotice(NoticeKind::RecordingFailed, QString::fromStdString(n.message));
        if (!n.message.empty())
            ui::message(this, QStringLiteral("%1: %2").arg(QString::fromStdString(n.path), QString::fromStdString(n.message)));
        break;
    case RecorderNotice::SnapshotSaved:
        showStatus(txt(tx::SnapshotSaved).arg(QString::fromStdString(n.path)));
        break;
    case RecorderNotice::Failed:
        // A start that did not happen puts REC back.
        setRecordingState(svc_.recorder && svc_.recorder->isRecording(index_));
        emit cameraNotice(NoticeKind::RecordingFailed, QString::fromStdString(n.message));
        ui::message(this, QString::fromStdString(n.message));
        break;
    case RecorderNotice::Deleted:
        showStatus(txt(tx::DeletedForRoom).arg(QString::fromStdString(n.path)));
        break;
    }
}

void DlgCamera::handleMotionEvent()
{
    // The notice goes out first, so motion is announced even without a recorder or a folder to
    // record into.
    emit cameraNotice(NoticeKind::Motion, QString());
    if (!svc_.recorder) return;
    const std::string rec = cameraFolder(CameraFolderKind::Recording);
    if (rec.empty()) return;
    svc_.recorder->motionEvent(index_, rec, "file");
}

void DlgCamera::setPicturePath(PicturePathFactory factory)
{
    // The present picture path is ended here. The new factory is first used by the next
    // assignSession, so the view gets no new pictures until then.
    live_.reset();
    pathFactory_ = std::move(factory);
}

// Can be called again when the language changes: besides the tooltips it rebuilds the menu and the
// session's status text, which were made from translated strings.
void DlgCamera::applyTexts()
{
    const int tips[6] = {tx::Close, tx::Snapshot, tx::Rec, tx::Settings, tx::TalkTooltip, tx::Reconnect};
    for (int k = 0; k < 6; ++k) {
        buttons_[static_cast<size_t>(k)]->setToolTip(txt(tips[k]));
        buttons_[static_cast<size_t>(k)]->setAccessibleName(txt(tips[k]));
    }
    updateAccessibleName();
    buildMenu();
    if (signals_) showSessionStatus(signals_->session().status());
}

void DlgCamera::buildMenu()
{
    // Clearing deletes the menu's own actions together with their connections. The object names
    // therefore stay unique, which the search in updateMenuState needs.
    menu_->clear();
    auto item = [this](const char* name, const QString& text, std::function<void()> act) {
        QAction* a = menu_->addAction(text);
        a->setObjectName(QString::fromLatin1(name));
        if (act) connect(a, &QAction::triggered, this, std::move(act));
        return a;
    };
    // A query entry opens nothing itself: it sends the command, and the camera's answer comes
    // later through replyReceived. The lambda keeps the bare pointer, so the command must be a
    // string that outlives the menu.
    auto query = [this](const char* cmd) { return [this, cmd] { sendCommand(cmd); }; };
    item("PasswordItem", txt(tx::PasswordItem), [this] { askPassword(); });
    item("DtmfItem", txt(tx::InputDtmf), [this] { askDtmf(); });
    menu_->addSeparator();
    item("DeviceItem", txt(tx::DeviceItem), query(camera::kQueryVideo));
    item("ImageItem", txt(tx::ImageItem), query(camera::kQueryColor));
    item("NetworkItem", txt(tx::NetworkItem), query(camera::kQueryNet));
    menu_->addSeparator();
    item("MotionItem", txt(tx::MotionDetectItem), query(camera::kQueryMd));
    item("DidoItem", txt(tx::DidoItem), query(camera::kQueryDi));
    menu_->addSeparator();
    item("InfoItem", txt(tx::CameraInfoItem), [this] {
        sendCommand(camera::kQueryInfo, camera::Purpose::InfoDialog);
    });
    menu_->addSeparator();
    item("BandwidthItem", txt(tx::BandwidthDetectItem), [this] { emit bandwidthRequested(); });
    item("NatItem", txt(tx::NatItem), {})->setEnabled(false);
    item("TunnelItem", txt(tx::HttpTunneling), {})->setEnabled(false);
    menu_->addSeparator();
    item("PresetItem", txt(tx::PresetItem), query(camera::kQueryPresets));
    item("CruiseItem", txt(tx::CruiseItem), [this] {
        // The preset names open the cruise dialog instead of the preset dialog.
        sendCommand(camera::kQueryPresets, camera::Purpose::CruiseDialog);
    });
    item("SchedulerItem", txt(tx::SchedulerItem), {})->setEnabled(false);
    menu_->addSeparator();
    item("TriggerDoItem", txt(tx::TriggerDo), query(camera::kTriggerDo));
    updateMenuState();
}

void DlgCamera::updateMenuState()
{
    const bool ptz = !lacksPtz(model_);
    // Entries are found by object name, so a name changed in buildMenu must be changed here too; a
    // name that is not found is skipped without a message.
    for (const char* name : {"PresetItem", "CruiseItem"})
        if (auto* a = menu_->findChild<QAction*>(QString::fromLatin1(name))) a->setEnabled(ptz);
}

void DlgCamera::applyModel(const QString& model)
{
    model_ = model.left(31);
    updateMenuState();
    // The model is announced just for the selected view, so a reply for another view does not
    // change what is shown for the selection.
    if (isSelected()) emit modelSelected(model_);
}

void DlgCamera::resizeEvent(QResizeEvent* e)
{
    CameraView::resizeEvent(e);
    placeButtons();
    if (!status_->isHidden()) placeStatus();
}

void DlgCamera::placeButtons()
{
    for (int k = 0; k < 6; ++k)
        buttons_[static_cast<size_t>(k)]->move(width() - kFrameWidth - kButtonStep * (k + 1) + 1, 2);
}

void DlgCamera::assignSession(int call, int tableIndex)
{
    CameraView::assignSession(call, tableIndex);
    clearNatNotice();
    if (const auto e = table_.snapshot(tableIndex)) {
        name_ = QString::fromStdString(e->book.name);
        phone_ = QString::fromStdString(e->book.phone);
        ip_ = QString::fromStdString(e->book.ip);
        updateAccessibleName();
    }
    titleTimer_->start();
    recording_ = false;
    // The old picture path is ended before the new one is made, so that two of them do not deliver
    // to this view at once. Without a factory or with a negative index the view is left with no
    // path.
    live_.reset();
    if (pathFactory_ && tableIndex >= 0) live_ = pathFactory_(tableIndex, this, index_);
    update();
}

// Must run while call_ still names the call: toggleTalk looks the camera up by it, and with call_
// at 0 the talk would not be switched off at the camera. closeSession and reconnect therefore set
// call_ to 0 afterwards.
void DlgCamera::stopView()
{
    if (recording_ && svc_.recorder) svc_.recorder->stopRecording(index_);
    setRecordingState(false);
    if (talking_) toggleTalk();
    live_.reset();
    CameraView::stopView();
}

void DlgCamera::clearCamera()
{
    live_.reset();
    setAlarm(false);
    clearNatNotice();
    CameraView::clearCamera();
    emit cameraLost();
}

// The pointer leads into the table, so the caller must hold the table's lock for as long as it
// uses it. With no endpoint or call 0 the lookup uses index -1; callers take a returned entry as
// proof that svc_.endpoint is set.
CameraEntry* DlgCamera::entryOfCall(int* index)
{
    const int idx = svc_.endpoint && call_ != 0 ? svc_.endpoint->indexOfCall(call_) : -1;
    CameraEntry* e = table_.get(idx);
    if (e && index) *index = idx;
    return e;
}

// False means that the view has no camera or that the command was not accepted. True means it was
// sent, not that the camera has answered.
bool DlgCamera::sendCommand(const std::string& text, camera::Purpose purpose)
{
    {
        std::lock_guard<std::recursive_mutex> g(table_.lock());
        int idx = -1;
        CameraEntry* e = entryOfCall(&idx);
        if (!e) return false;
        // The camera's session sends one command at a time: it refuses this one while another waits.
        if (svc_.endpoint->sendCommand(idx, *e, text) != 0) return false;
    }
    // The purpose is noted after the send has succeeded. A refused command must not change what
    // the answer already awaited is meant for.
    if (camera::CameraSession* s = session()) s->awaitAnswer(purpose);
    return true;
}

// Gives back the purpose noted by sendCommand, so the receiver can tell which dialog a reply
// belongs to; the same preset query serves both the preset and the cruise dialog.
camera::Purpose DlgCamera::takeAnswer(camera::ReplyKind kind)
{
    camera::CameraSession* s = session();
    return s ? s->takeAnswer(kind) : camera::Purpose::Plain;
}

bool DlgCamera::select()
{
    if (!CameraView::select()) return false;
    // An unknown model is asked from the camera. Its reply comes back through modelChanged to
    // applyModel, which then announces it because the view is selected. A view without a call
    // announces an empty model, so the previous camera's does not linger.
    if (call_ != 0) {
        if (!model_.isEmpty())
            emit modelSelected(model_);
        else
            sendCommand(camera::kQueryInfo);
    } else {
        emit modelSelected(QString());
    }
    return true;
}

void DlgCamera::mousePressEvent(QMouseEvent* e)
{
    if (e->button() == Qt::RightButton) {
        // The base class does not see a right click, so the signal is sent from here. Selecting
        // comes before the menu opens, so its commands act on the selected view.
        emit pressed();
        select();
        updateMenuState();
        menu_->popup(e->globalPosition().toPoint());
        return;
    }
    CameraView::mousePressEvent(e);
}

bool DlgCamera::event(QEvent* e)
{
    if (e->type() == pictureReadyEventType()) {
        QImage img;
        // The event carries no picture; it just says that one may be waiting. It can still be in
        // the queue after live_ has been ended or when there is no picture left to take, and is
        // then consumed with no effect.
        if (live_ && live_->takePicture(img)) {
            setPicture(img);
            ++drawn_;
            clearNatNotice();  // the media got through after all
        }
        return true;
    }
    return CameraView::event(e);
}

void DlgCamera::attachSession(std::shared_ptr<camera::CameraSession> session)
{
    // Destroying the old signals object breaks its connections too, so the former session can no
    // longer reach this view. A null session leaves the view detached, with an empty model.
    signals_.reset();
    reconnectText_.clear();
    if (!session) {
        applyModel(QString());
        return;
    }
    signals_ = std::make_unique<camera::SessionSignals>(std::move(session));
    // The camera's model is its session's: known from the camera's last INFO reply, forgotten
    // when another camera takes the slot.
    applyModel(QString::fromStdString(signals_->session().model()));
    connect(signals_.get(), &camera::SessionSignals::modelChanged, this, &DlgCamera::applyModel);
    connect(signals_.get(), &camera::SessionSignals::reconnectIn, this, [this](int seconds) {
        reconnectText_ = seconds > 0 ? txt(tx::ReconnectingIn).arg(seconds) : QString();
    });
    // The title strip says what happens to the session (nothing while it is live or idle).
    connect(signals_.get(), &camera::SessionSignals::statusChanged, this, [this](const camera::SessionStatus& s) {
        showSessionStatus(s);
    });
    // The signal reports just later changes, so the present status is shown once by hand.
    showSessionStatus(signals_->session().status());
    // The talk-back owner report: whether we talk to this camera; it also ends the camera's call
    // for attention.
    connect(signals_.get(), &camera::SessionSignals::talkChanged, this, [this](bool active) {
        setTalking(active);
        setAlarm(false);
    });
    // The camera's replies count while this view shows the session's call; its motion event
    // starts recording and snapshots by the [MD] settings.
    connect(signals_.get(), &camera::SessionSignals::replyReceived, this, [this](const camera::Reply& r) {
        // A session may already be on a newer call than the one shown. Its replies are ignored
        // until the view has been assigned that call.
        if (call_ == 0 || !signals_ || signals_->session().call() != call_) return;
        if (r.kind == camera::ReplyKind::MotionEvent) handleMotionEvent();
        emit replyReceived(r);
    });
    // A call through NATs that got no media: the user is told why the view stays black.
    connect(signals_.get(), &camera::SessionSignals::noMediaThroughNats, this,
            [this](int call, int waitedMs) { showNatNotice(call, waitedMs); });
    // The camera's call for attention is drawn over the view showing that call.
    connect(signals_.get(), &camera::SessionSignals::attentionChanged, this, [this](int call, bool on) {
        if (call != 0 && call == call_) setAlarm(on);
    });
    connect(signals_.get(), &camera::SessionSignals::stateChanged, this, [this](camera::SessionState s, int call) {
        if (s != camera::SessionState::Reconnecting) reconnectText_.clear();
        // The camera answered: the view shows the session's call.
        if (s == camera::SessionState::Live && call != 0 && call != call_) {
            assignSession(call, signals_->session().index());
            return;
        }
        // The call this view shows ended without the user (the camera's BYE, a refusal, no
        // answer): the view closes; an automatic reconnect goes on.
        if ((s == camera::SessionState::Ended || s == camera::SessionState::Reconnecting) && call_ != 0 &&
            signals_->session().call() != call_) {
            orv::debugOut("view %d: call %d ended\n", index_ + 1, call_);
            closeSession(false);
            return;
        }
        // The receive thread found the media of the call this view shows silent: the view closes
        // (the session's end of the call then counts as silence, not as the user's).
        if (s == camera::SessionState::Silent && call != 0 && call == call_) {
            // Closing with false leaves automatic reconnecting alone and keeps the NAT notice.
            orv::debugOut("view %d: media of call %d fell silent, closing\n", index_ + 1, call);
            closeSession(false);
        }
    });
}

void DlgCamera::showSessionStatus(const camera::SessionStatus& s)
{
    // A live or idle session clears the text, so the title strip does not keep an old message such
    // as a failed attempt.
    const bool quiet = s.kind == camera::StatusKind::Idle || s.kind == camera::StatusKind::Connected;
    setSessionText(quiet ? QString() : sessionStatusText(s));
}

void DlgCamera::closeSession(bool byUser)
{
    // Comes before the call is ended, so that an end wished by the user does not start an
    // automatic reconnect.
    if (byUser && signals_) signals_->session().stopReconnect();
    // Closed by silence, the NAT notice stays: it says why the view closed.
    if (byUser) clearNatNotice();
    stats_.clear();
    {
        // One lock covers finding the entry, stopping the view and ending the session, so the slot
        // cannot change hands between these steps. stopView comes before endSession because the
        // talk needs the call to be still there.
        std::lock_guard<std::recursive_mutex> g(table_.lock());
        int idx = -1;
        if (CameraEntry* e = entryOfCall(&idx)) {
            table_.stop(idx);
            stopView();
            svc_.endpoint->endSession(idx, *e);
        } else {
            stopView();
        }
    }
    // From here on late signals for the old call no longer match this view, and entryOfCall finds
    // nothing.
    call_ = 0;
    setAlarm(false);
    titleTimer_->stop();
    clearSelection();
    update();
    emit cameraLost();
}

void DlgCamera::reconnect()
{
    // The view is stopped even when a reconnect is already under way; the guard below just
    // prevents a second call from being requested.
    stopView();
    clearSelection();
    if (reconnecting_) return;  // one reconnect at a time
    emit cameraLost();
    reconnecting_ = true;
    reconnectTimer_->start();
    {
        std::lock_guard<std::recursive_mutex> g(table_.lock());
        CameraEntry* e = table_.get(tableIndex_);
        if (!e) return;
        // The entry is found by its slot, not by call_, so a reconnect also works for a view whose
        // call has already ended. The session is ended just if its media is open.
        if (e->mediaOpen && svc_.endpoint) svc_.endpoint->endSession(tableIndex_, *e);
        table_.stop(tableIndex_);
        call_ = 0;
    }
    // The new call is placed as Refresh places it (off this thread; the window hears the outcome).
    emit reconnectRequested(tableIndex_);
}

std::string DlgCamera::cameraFolder(CameraFolderKind kind) const
{
    // Works on a copy of the entry, so no lock is held while the folder is made. An empty slot
    // gives an empty path, which the callers take as having nowhere to save.
    const auto e = table_.snapshot(tableIndex_);
    if (!e) return {};
    return makeCameraFolder(recordingPath_, e->book.phone, e->book.ip, kind);
}

void DlgCamera::takeSnapshot()
{
    if (!svc_.recorder) return;
    const std::string snap = cameraFolder(CameraFolderKind::Snapshot);
    if (snap.empty()) return;  // without a camera nothing is saved
    const int rc = svc_.recorder->snapshot(index_, snap, "snap");
    const QString detail = QString::fromStdString(svc_.recorder->lastError(index_));
    // A result of 0 means that the snapshot was accepted, so the text says it is being saved; the
    // final path follows with the SnapshotSaved notice. In both cases the detail is the recorder's
    // lastError text.
    showStatus(rc == 0 ? txt(tx::SnapshotSaving).arg(detail)
                       : txt(tx::NoSnapshot).arg(detail.isEmpty() ? txt(tx::RecorderRefused) : detail));
}

void DlgCamera::toggleRecording()
{
    if (!svc_.recorder) return;
    // The recorder is asked as well as the flag, since a motion event can involve it without this
    // button. A press during such a recording stops it instead of starting another.
    if (recording_ || svc_.recorder->isRecording(index_)) {
        svc_.recorder->stopRecording(index_);
        setRecordingState(false);
        return;
    }
    const std::string rec = cameraFolder(CameraFolderKind::Recording);
    if (rec.empty()) {
        setRecordingState(false);
        return;
    }
    const bool ok = svc_.recorder->startRecording(index_, rec, "file") == 0;
    // REC is put right before the message appears, so the button does not look pressed beside a
    // text saying that nothing started.
    setRecordingState(ok);
    if (!ok) {
        const std::string why = svc_.recorder->lastError(index_);
        ui::message(this, txt(tx::RecordingNotStarted)
                              .arg(why.empty() ? QStringLiteral("the recorder is not available") : QString::fromStdString(why)));
    }
}

void DlgCamera::setTalking(bool on)
{
    // toggleTalk may have set the same value already; the session's later report then changes
    // nothing and stateChanged is not sent twice.
    if (talking_ == on) return;
    talking_ = on;
    emit stateChanged();
}

void DlgCamera::toggleTalk()
{
    std::lock_guard<std::recursive_mutex> g(table_.lock());
    int idx = -1;
    CameraEntry* e = entryOfCall(&idx);
    if (!e) {
        talking_ = false;
        return;
    }
    // The flag follows the request just if the endpoint accepted it. A refusal leaves it
    // unchanged, and the session's own report can still correct it through setTalking.
    if (svc_.endpoint->toggleTalk(idx, *e) == 0) {
        talking_ = !talking_;
        emit stateChanged();
    }
}

void DlgCamera::sendDigits(const std::string& digits)
{
    std::lock_guard<std::recursive_mutex> g(table_.lock());
    int idx = -1;
    // Without a call the digits are dropped and the user is not told.
    if (CameraEntry* e = entryOfCall(&idx)) svc_.endpoint->sendDtmf(idx, *e, digits);
}

void DlgCamera::askPassword()
{
    auto* d = new CDlgInputPwd(this);
    d->setAttribute(Qt::WA_DeleteOnClose);
    // The password travels as dialled digits, the same way as other DTMF input. It is read when
    // the dialog is accepted, while the dialog still exists; cancelling sends nothing.
    connect(d, &QDialog::accepted, this, [this, d] { sendDigits(d->digits()); });
    d->open();
}

void DlgCamera::askDtmf()
{
    auto* d = new DlgInputDTMF(this);
    d->setAttribute(Qt::WA_DeleteOnClose);
    connect(d, &DlgInputDTMF::sendDigits, this, &DlgCamera::sendDigits);
    // open returns at once, so the dialog must live on the heap and delete itself. Its digits
    // arrive through its own signal and do not depend on how it is closed.
    d->open();
}

}  // namespace orv::client
