/*
 * Connects a camera view to its dialogs, its live video and the side panel. Replies arrive by
 * signal in onReply(), which parses them and either opens a dialog or fills one that is already
 * open; the dialogs send back through a link tied to the current call. A timer and the view's
 * state changes drive syncVideoPath(), which updates overlay flags and the rate text.
 * attachCameraControl() wires all this for one view and shares a single side panel control among
 * the views, while livePictures() supplies the factory that builds their video paths.
 */
#include "client/camera/settings/camera_control.h"

#include "client/camera/live/live_video.h"
#include "client/camera/ptz/ptz_panels.h"
#include "client/camera/settings/dlg_config_device.h"
#include "client/camera/settings/dlg_config_dido.h"
#include "client/camera/settings/dlg_config_image.h"
#include "client/camera/settings/dlg_config_network.h"
#include "client/camera/settings/dlg_info.h"
#include "client/camera/view/dlg_camera.h"
#include "media/audio_player.h"
#include "client/shell/app_dirs.h"
#include "client/shell/dlg_config.h"
#include "client/shell/dlg_main.h"
#include "client/shell/settings/general_config.h"
#include "client/shell/texts.h"
#include "client/shell/ui_message.h"
#include "platform/debug.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <memory>
#include <mutex>
#include <ctime>
#include <sys/stat.h>

namespace orv::client {
namespace {

// Gives null when the view has no picture path or one of another type, so callers must check the
// result.
LiveVideo* liveOf(DlgCamera& v) { return dynamic_cast<LiveVideo*>(v.picturePath()); }

}  // namespace

// All video paths made by one factory share a single cached date and time flag. The factory keeps
// a reference to dir and the bare player pointer, so both must outlive it and its use.
PicturePathFactory livePictures(media::MediaDirectory& dir, media::AudioPlayer* player, std::string configPath,
                                std::function<recording::Recorder*(int view)> recorderOf)
{
    struct DateTimeFlag {
        std::mutex lock;
        std::string path;
        // Starting at -1 makes the first picture read the file.
        int64_t readAt = -1;  // whole seconds of the steady clock
        bool on = false;
    };
    auto flag = std::make_shared<DateTimeFlag>();
    flag->path = std::move(configPath);
    return [&dir, player, flag, recorderOf](int tableIndex, QObject* view,
                                            int viewIndex) -> std::unique_ptr<PicturePath> {
        auto live = std::make_unique<LiveVideo>(dir, tableIndex, view, player, viewIndex,
                                                recorderOf ? recorderOf(viewIndex) : nullptr);
        // Called by the decode thread for every picture.
        live->channel().renderer().setDateTimeSetting([flag] {
            const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
            // Views share this flag and their decode threads may ask at the same time; the lock
            // also covers the file read, so one thread reads and the others use its result.
            std::lock_guard<std::mutex> g(flag->lock);
            // Pictures at 41.2 s and 41.9 s both use the value read in second 41, and one at 42.0
            // s reads the file again.
            if (now != flag->readAt) {
                flag->on = settings::GeneralConfig(flag->path).getInt(settings::Key::CaptionDateTime) != 0;
                flag->readAt = now;
            }
            return flag->on;
        });
        if (!live->start())
            orv::debugOut("view %d: no MPEG-4 decoder, only H.263 video is shown\n", viewIndex + 1);
        return live;
    };
}

// The view becomes the QObject parent and so deletes this control with itself, which keeps the
// view_ reference usable for the control's working life.
CameraControl::CameraControl(DlgCamera& view, ControlContext ctx) : QObject(&view), view_(view), ctx_(std::move(ctx))
{
    connect(&view_, &DlgCamera::replyReceived, this, &CameraControl::onReply);
    connect(&view_, &DlgCamera::cameraLost, this, &CameraControl::closeDialogs);
    connect(&view_, &DlgCamera::bandwidthRequested, this, &CameraControl::openBandwidthDetect);
    // A state change updates the talk-back and alarm flags at once instead of at the next timer
    // tick.
    connect(&view_, &DlgCamera::stateChanged, this, &CameraControl::syncVideoPath);
    stats_ = new QTimer(this);
    stats_->setInterval(kStatsMs);
    connect(stats_, &QTimer::timeout, this, &CameraControl::syncVideoPath);
    stats_->start();
}

// The call handle is captured when the link is made. A dialog opened on call 5 therefore can't
// send once the view holds call 6, and the QPointer covers a view that has been deleted. Create
// the link while the reply's call is still current.
CameraLink CameraControl::link()
{
    const int call = view_.callHandle();
    QPointer<DlgCamera> v(&view_);
    return {[v, call] { return v && call != 0 && v->callHandle() == call; },
            [v, call](const std::string& text) { return v && v->callHandle() == call && v->sendCommand(text); }};
}

void CameraControl::show(QDialog* d)
{
    // One settings dialog per view: a new reply replaces the one still open.
    if (dialog_) dialog_->reject();
    dialog_ = d;
    // open() returns at once, unlike exec(), so later replies can still reach onReply() and fill
    // the dialog.
    d->open();
}

// Each case passes the reply to the parser of its own kind and dereferences the result directly,
// so the kind must agree with the content. Some kinds open a dialog, while the FTP, SMTP and
// cruise replies only fill one that exists.
void CameraControl::onReply(const camera::Reply& r)
{
    using camera::ReplyKind;
    switch (r.kind) {
    case ReplyKind::None:
        return;
    case ReplyKind::MotionEvent:  // the view hands it to the recorder
        return;
    case ReplyKind::Info: {
        const auto info = camera::parseInfoReply(r);
        // The view has the model from its session already (the session tells it before the
        // reply).
        emit modelChanged(view_.model());
        // The same reply also comes without anyone having asked for the dialog; the recorded
        // purpose tells the two apart, and the model is announced either way.
        if (view_.takeAnswer(ReplyKind::Info) == camera::Purpose::InfoDialog) {
            if (info_) info_->reject();
            info_ = new DlgServerInfo(*info, &view_);
            info_->open();
        }
        return;
    }
    case ReplyKind::Video: {
        // Without a payload type source the dialog gets -1, the value for no video.
        const int pt = ctx_.payloadType ? ctx_.payloadType(view_.index()) : -1;
        show(new DlgConfigDevice(*camera::parseVideoReply(r), pt, ctx_.configPath, link(), &view_));
        return;
    }
    case ReplyKind::Color:
        show(new DlgConfigImage(*camera::parseColorReply(r), view_.model(), link(), &view_));
        return;
    case ReplyKind::Net:
        show(new DlgConfigNetwork(*camera::parseNetReply(r), link(), &view_));
        return;
    case ReplyKind::Md: {
        // The request may be made after the view is gone, so the closure holds a guarded pointer
        // and looks up the live video and recorder at that moment.
        QPointer<DlgCamera> v(&view_);
        // The background of the area dialogs: the view's next picture, taken by its recorder.
        AreaShotRequest areaShot = [v](AreaShotDone done) -> bool {
            LiveVideo* live = v ? liveOf(*v) : nullptr;
            recording::Recorder* rec = live ? live->recorder() : nullptr;
            // False tells the caller that no shot was requested and that done will not be called.
            if (!rec) return false;
            // The motion area editor's background: a cache file (see client/shell/app_dirs.h).
            const std::string shot = appPlaces().areaShotPath();
            rec->requestAreaShot(shot, [shot, done = std::move(done)](bool ok, const std::string& error) {
                // The recorder's writer thread: the answer goes to the GUI thread.
                QCoreApplication* app = QCoreApplication::instance();
                if (!app) return;
                // Using the application object as the context queues the call to its thread. An
                // empty path stands for a failed shot, with the error text beside it.
                QMetaObject::invokeMethod(
                    app,
                    [done, ok, error, shot] {
                        done(ok ? QString::fromStdString(shot) : QString(), QString::fromStdString(error));
                    },
                    Qt::QueuedConnection);
            });
            return true;
        };
        // md_ is kept besides dialog_ because FTP and SMTP replies need the concrete type to reach
        // its sub-dialogs.
        md_ = new DlgConfigMD(*camera::parseMdReply(r), ctx_.clientIp ? ctx_.clientIp() : std::string(),
                              ctx_.clientPhone ? ctx_.clientPhone() : std::string(), std::move(areaShot), link(),
                              &view_);
        show(md_);
        return;
    }
    case ReplyKind::Di:
        show(new DlgConfigDido(*camera::parseDiReply(r), link(), &view_));
        return;
    case ReplyKind::Ftp:
        // The reply is dropped if the motion dialog or its FTP dialog has gone in the meantime.
        if (md_ && md_->ftpDialog()) md_->ftpDialog()->fill(*camera::parseFtpReply(r));
        return;
    case ReplyKind::Smtp:
        if (md_ && md_->smtpDialog()) md_->smtpDialog()->fill(*camera::parseSmtpReply(r));
        return;
    case ReplyKind::PtzPreset: {
        const camera::PresetNames names = *camera::parsePresetReply(r);
        // Preset names serve two dialogs, and the purpose noted with the request decides which one
        // opens. The cruise dialog is remembered so that a following cruise reply can fill it.
        if (view_.takeAnswer(ReplyKind::PtzPreset) == camera::Purpose::CruiseDialog) {
            cruise_ = new DlgConfigCruise(names, link(), &view_);
            show(cruise_);
        } else {
            show(new DlgConfigPreset(names, link(), &view_));
        }
        return;
    }
    case ReplyKind::PtzCruise:
        if (cruise_) cruise_->fill(*camera::parseCruiseReply(r));
        return;
    }
}

void CameraControl::closeDialogs()
{
    // A CameraDialog is told that its camera is gone, while other dialogs are simply rejected. A
    // null entry fails the cast and then the second test, so it is skipped.
    for (QDialog* d : {dialog_.data(), info_.data()}) {
        if (auto* c = qobject_cast<CameraDialog*>(d))
            c->cameraGone();
        else if (d)
            d->reject();
    }
    // The bandwidth run measures the session that is gone: it closes too.
    if (bandwidth_) bandwidth_->reject();
}

void CameraControl::openBandwidthDetect()
{
    if (bandwidth_) bandwidth_->reject();
    const int index = view_.index();
    // The dialog gets a function rather than a number so that it can read the growing byte count
    // repeatedly.
    auto bytes = [this, index]() -> uint64_t { return ctx_.receivedBytes ? ctx_.receivedBytes(index) : 0; };
    auto* dlg = new DlgBandwidthDetect(view_.phoneText(), view_.ipText(), bytes, &view_);
    // Deletion on close also clears bandwidth_, a QPointer, so the checks on it don't meet a stale
    // dialog.
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    bandwidth_ = dlg;
    dlg->open();
}

void CameraControl::syncVideoPath()
{
    LiveVideo* live = liveOf(view_);
    if (!live) return;
    media::ViewRenderer& r = live->channel().renderer();
    r.flags().talkBack = view_.isTalking();
    r.flags().incomingCall = view_.alarmed();
    // Bit rate and frame rate received over the last period.
    const uint32_t shown = live->channel().picturesShown();
    const uint64_t bytes = live->channel().receivedBytes();
    // Going from 100 to 130 pictures gives 30 * 1000 / 1000 = 30 fps. A count below the last one,
    // as after a restart, yields 0 instead of wrapping to a huge unsigned difference.
    const uint32_t fps = shown >= lastShown_ ? (shown - lastShown_) * 1000 / kStatsMs : 0;
    // Bits per millisecond equal kilobits per second: 64000 new bytes give 512000 / 1000 = 512
    // kbps.
    const uint64_t kbps = bytes >= lastBytes_ ? (bytes - lastBytes_) * 8 / kStatsMs : 0;
    lastShown_ = shown;
    lastBytes_ = bytes;
    view_.setStatsText(QStringLiteral("%1 kbps  %2 fps").arg(kbps).arg(fps));
}

// The panel's widgets are found by object name, so renaming one there detaches it here; a widget
// not found stays null and is skipped throughout.
SidePanelControl::SidePanelControl(DlgConfig& panel, std::function<DlgCamera*(int)> viewOf)
    : QObject(&panel), panel_(panel), viewOf_(std::move(viewOf))
{
    tell = [this](const QString& m) { ui::message(&panel_, m); };
    list_ = panel.findChild<QComboBox*>(QStringLiteral("PtzList"));
    output_ = panel.findChild<QPushButton*>(QStringLiteral("OutputButton"));
    talk_ = panel.findChild<QPushButton*>(QStringLiteral("TalkButton"));
    panels_ = new PtzPanels([this](const std::string& t) { send(t); }, &panel);
    if (list_) {
        panels_->move(list_->x(), list_->y() + list_->height() + 4);
        connect(list_, &QComboBox::currentIndexChanged, panels_, &PtzPanels::showPanel);
    }
    if (output_) connect(output_, &QPushButton::clicked, this, [this] { send(camera::kTriggerDo); });
    if (talk_)
        connect(talk_, &QPushButton::clicked, this, [this] {
            if (DlgCamera* v = selectedView())
                v->toggleTalk();
            else
                tell(txt(tx::NoCameraSelected));
        });
    // Until a view reports its model, the controls follow the features of an empty model name.
    adaptToModel(QString());
}

// A view without a call counts as not selected, so one null check covers no selection, no view and
// no call.
DlgCamera* SidePanelControl::selectedView() const
{
    const int i = CameraView::selectedView();
    DlgCamera* v = i >= 0 && viewOf_ ? viewOf_(i) : nullptr;
    return v && v->callHandle() != 0 ? v : nullptr;
}

void SidePanelControl::send(const std::string& text)
{
    DlgCamera* v = selectedView();
    if (!v) {
        tell(txt(tx::NoCameraSelected));
        return;
    }
    v->sendCommand(text);  // dropped while the camera's last command is unanswered
}

void SidePanelControl::adaptToModel(const QString& model)
{
    const camera::ModelFeatures f = camera::modelFeatures(model.toStdString());
    if (list_) list_->setVisible(f.ptz);
    panels_->setVisible(f.ptz);
    // Changing visibility emits no index change, so the panel matching the list's current entry is
    // chosen here explicitly.
    if (f.ptz && list_) panels_->showPanel(list_->currentIndex());
    if (output_) output_->setVisible(f.talkAndOutput);
    if (talk_) talk_->setVisible(f.talkAndOutput);
}

}  // namespace orv::client

namespace orv::client {

CameraControl* attachCameraControl(DlgCamera& view, DlgMain& main, media::AudioPlayer* player)
{
    // The closures outlive this function and may run after the main window is gone; they then
    // return empty text, -1 or 0.
    QPointer<DlgMain> m(&main);
    auto liveOfView = [m](int i) -> LiveVideo* {
        auto* v = m ? qobject_cast<DlgCamera*>(m->view(i)) : nullptr;
        return v ? liveOf(*v) : nullptr;
    };
    ControlContext ctx;
    ctx.clientIp = [m] { return m ? m->endpointSettings().localIp : std::string(); };
    ctx.clientPhone = [m] { return m ? m->endpointSettings().phone : std::string(); };
    ctx.payloadType = [liveOfView](int i) {
        LiveVideo* l = liveOfView(i);
        return l ? l->channel().payloadType() : -1;
    };
    ctx.receivedBytes = [liveOfView](int i) -> uint64_t {
        LiveVideo* l = liveOfView(i);
        return l ? l->channel().receivedBytes() : 0;
    };
    auto* control = new CameraControl(view, std::move(ctx));

    DlgConfig* panel = main.panel();
    // The control is a child of the panel, so the one made for an earlier view is found here and
    // reused.
    auto* side = panel ? panel->findChild<SidePanelControl*>() : nullptr;
    if (panel && !side)
        side = new SidePanelControl(*panel, [m](int i) { return m ? qobject_cast<DlgCamera*>(m->view(i)) : nullptr; });
    if (side) QObject::connect(&view, &DlgCamera::modelSelected, side, &SidePanelControl::adaptToModel);
    if (player) {
        // The selected view is heard; closing or reconnecting the heard view stops the sound.
        QObject::connect(&view, &CameraView::selected, control, [player](int i) {
            player->setAudioView(i);
            player->soundOn();
        });
        QObject::connect(&view, &DlgCamera::cameraLost, control, [player, v = &view] {
            // Losing a view that isn't the one being heard leaves the sound running.
            if (player->audioView() == v->index()) player->soundOff();
        });
    }
    return control;
}

}  // namespace orv::client
