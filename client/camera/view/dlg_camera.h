#pragma once
// One camera view of the grid with its six title-strip buttons, its camera menu and the session
// actions: select, close, reconnect, snapshot, record, talk-back, DTMF and the camera's settings
// queries. The session's changes (its state, status, the camera's replies read once by the
// session, a silent media path) arrive as queued signals of its SessionSignals.
#include "client/camera/core/camera_table.h"
#include "client/shell/camera_view.h"
#include "client/camera/view/picture_path.h"
#include "client/camera/adapter/session_signals.h"
#include "client/camera/core/services.h"

#include <memory>

#include <QString>
#include <functional>
#include <string>
#include <utility>

class QLabel;
class QMenu;
class QPushButton;
class QTimer;

namespace orv::client {

class DlgCamera : public CameraView {
    Q_OBJECT
public:
    static constexpr int kTitleTimerMs = 5000;      // the title's rate text is refreshed at this period
    static constexpr int kReconnectGuardMs = 2000;  // a reconnect request is refused again within this time
    static constexpr int kStatusMs = 5000;          // how long a recording or snapshot status shows

    // recordingPath: the [Recording] Path value the camera folders are made in.
    DlgCamera(int index, CameraTable& table, ClientServices services, std::string recordingPath,
              QWidget* parent = nullptr);
    ~DlgCamera() override;

    // Where the view's pictures come from while its camera is connected. Without it the view
    // shows no video.
    void setPicturePath(PicturePathFactory factory);
    // The running picture path of the current session, or null.
    PicturePath* picturePath() const { return live_.get(); }
    // Pictures this view has taken from its decode thread and drawn.
    uint32_t picturesDrawn() const { return drawn_; }

    void assignSession(int call, int tableIndex) override;
    void stopView() override;
    void clearCamera() override;
    void applyTexts() override;

    // The camera's model as its session last told it (empty without a session or before the
    // camera's first INFO reply).
    const QString& model() const { return model_; }
    bool isRecording() const { return recording_; }
    bool isTalking() const override { return talking_; }
    const QString& phoneText() const { return phone_; }
    const QString& ipText() const { return ip_; }
    // The talk-back owner report: this view's camera now talks with us, or no longer does.
    void setTalking(bool on);
    // What the command answered by a reply of this kind was sent for (its session keeps it);
    // taken once. Plain without a session or when no command awaits such a reply.
    camera::Purpose takeAnswer(camera::ReplyKind kind);
    bool reconnecting() const { return reconnecting_; }
    QMenu* cameraMenu() const { return menu_; }

    // The close button: ends the call and any automatic reconnect. byUser false: the call ended
    // without the user (the camera's BYE, silence), so an automatic reconnect goes on.
    void closeSession(bool byUser = true);

    // The camera session of this view's slot: commands, replies, model and state for the
    // dialogs. Null until the live services attach it.
    void attachSession(std::shared_ptr<camera::CameraSession> session);
    camera::CameraSession* session() const { return signals_ ? &signals_->session() : nullptr; }
    camera::SessionSignals* sessionSignals() const { return signals_.get(); }
    // "Reconnecting in N s" while the session waits for its next call.
    const QString& reconnectText() const { return reconnectText_; }
    void reconnect();
    void takeSnapshot() override;
    void toggleRecording() override;
    void toggleTalk() override;
    // Sends a command to this view's camera unless one is pending; true when sent. A purpose
    // other than Plain is awaited by the camera's session.
    bool sendCommand(const std::string& text, camera::Purpose purpose = camera::Purpose::Plain);
    // The camera reported motion: recording and snapshots by the [MD] settings.
    void handleMotionEvent();
    // The status line at the bottom of the view (empty when hidden).
    QString statusText() const;
    // The status line's standing notice while a call through NATs gets no media (empty: none).
    // It shows until pictures arrive, another call is assigned, the camera is cleared or the user
    // closes the view; a view closed by the silence watchdog keeps it.
    const QString& natNotice() const { return natNotice_; }
    static QString noMediaThroughNatsText(int waitedMs);

signals:
    // The view was selected: the side panel adapts to the camera's model (empty: no camera).
    void modelSelected(const QString& model);
    // The view's camera session ended (closed, reconnected or cleared): its dialogs close.
    void cameraLost();
    // Recording or talk-back started or stopped.
    void stateChanged();
    // The camera menu's "Bandwidth Detect..".
    void bandwidthRequested();
    // A reply of the camera in the call this view shows (the motion event included), as its
    // session read it.
    void replyReceived(const orv::camera::Reply& reply);

protected:
    bool event(QEvent* e) override;
    bool select() override;
    void mousePressEvent(QMouseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    // The table entry of the slot whose session has this view's call, with its index; null when
    // no session has it. Hold the table's lock while using it.
    CameraEntry* entryOfCall(int* index);
    void buildMenu();
    void placeButtons();
    void updateMenuState();
    // The camera's recording or snapshot folder, made when missing; empty without a camera.
    std::string cameraFolder(CameraFolderKind kind) const;
    void askPassword();
    void askDtmf();
    void sendDigits(const std::string& digits);
    void setRecordingState(bool on);
    void showStatus(const QString& text);
    void placeStatus();
    void showNatNotice(int call, int waitedMs);
    void clearNatNotice();
    void onRecorderNotice(const RecorderNotice& n);
    void showSessionStatus(const camera::SessionStatus& s);
    // The session's modelChanged: the menu and, when selected, the side panel follow.
    void applyModel(const QString& model);

    CameraTable& table_;
    ClientServices svc_;
    std::string recordingPath_;
    QString model_;
    bool recording_ = false;
    bool talking_ = false;
    bool reconnecting_ = false;
    QMenu* menu_ = nullptr;
    std::array<QPushButton*, 6> buttons_{};
    QTimer* titleTimer_;
    QTimer* reconnectTimer_;
    PicturePathFactory pathFactory_;
    std::unique_ptr<PicturePath> live_;
    std::unique_ptr<camera::SessionSignals> signals_;
    QString reconnectText_;
    uint32_t drawn_ = 0;
    QLabel* status_ = nullptr;
    QTimer* statusTimer_ = nullptr;
    QString natNotice_;
};

}  // namespace orv::client
