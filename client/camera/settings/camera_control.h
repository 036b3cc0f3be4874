#pragma once
// Camera control of one view: reads every text its camera sends (the reply reader of DlgCamera),
// tells the model, opens the settings dialog a reply belongs to and fills the open FTP, e-mail and
// cruise dialogs; keeps the view's statistics text and its talk-back and alarm overlays in step
// with its video path (the motion event and the REC overlay are the view's and the recorder's).
// SidePanelControl does the same for the side panel: the PTZ panels, the talk-back and
// digital-output buttons, all following the selected view's model.
//
// GUI thread only. The dialogs send through the view (DlgCamera::sendCommand, one command at a
// time per camera) and only while the view still holds the call the reply came on.
#include "client/camera/command/camera_settings.h"
#include "client/camera/ptz/dlg_ptz_config.h"
#include "client/camera/settings/dlg_config_md.h"
#include "client/camera/view/picture_path.h"
#include "client/camera/core/camera_table.h"
#include "client/camera/core/services.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <string>

class QComboBox;
class QPushButton;
class QTimer;

namespace orv::recording {
class Recorder;
}  // namespace orv::recording

namespace orv::media {
class AudioPlayer;
class MediaDirectory;
}  // namespace orv::media

namespace orv::client {

class DlgCamera;
class DlgConfig;
class PtzPanels;

struct ControlContext {
    std::string configPath = "./general_config.ini";
    // Where the camera sends its motion events: the chosen interface and [SIP] PHONE.
    std::function<std::string()> clientIp;
    std::function<std::string()> clientPhone;
    // Media of the view: RTP payload type of its video (-1: none) and video bytes received.
    std::function<int(int view)> payloadType;
    std::function<uint64_t(int view)> receivedBytes;
};

// A picture path factory for the views: the live video of the entry, its renderer drawing the
// date and time while [Caption] Date&Time is on in the settings file (read at most once a second).
// recorderOf(view) gives the view's recorder (fed by the decode thread), or null.
PicturePathFactory livePictures(media::MediaDirectory& dir, media::AudioPlayer* player, std::string configPath,
                                std::function<recording::Recorder*(int view)> recorderOf = {});

class CameraControl : public QObject {
    Q_OBJECT
public:
    static constexpr int kStatsMs = 1000;

    CameraControl(DlgCamera& view, ControlContext ctx);

    // One reply of the view's camera, read by its session (the view has checked that it came in
    // the call it shows).
    void onReply(const camera::Reply& reply);
    void openBandwidthDetect();
    // Every dialog of this view closes without sending.
    void closeDialogs();

    // The settings dialog open now (null when none), and the info dialog.
    QDialog* openDialog() const { return dialog_; }
    QDialog* infoDialog() const { return info_; }

signals:
    // A reply changed the view's model.
    void modelChanged(const QString& model);

private:
    CameraLink link();
    void show(QDialog* d);
    void syncVideoPath();

    DlgCamera& view_;
    ControlContext ctx_;
    QPointer<QDialog> dialog_;
    QPointer<QDialog> info_;
    QPointer<QDialog> bandwidth_;
    QPointer<DlgConfigMD> md_;
    QPointer<DlgConfigCruise> cruise_;
    QTimer* stats_;
    uint32_t lastShown_ = 0;
    uint64_t lastBytes_ = 0;
};

class SidePanelControl : public QObject {
    Q_OBJECT
public:
    // viewOf: the camera view of index 0..3 (null when none).
    SidePanelControl(DlgConfig& panel, std::function<DlgCamera*(int)> viewOf);

    // The selected view's model ("" for none or unknown): PTZ list and panels for PTZ models,
    // talk-back and output buttons for 7250 and 7251, nothing else otherwise.
    void adaptToModel(const QString& model);
    PtzPanels* panels() const { return panels_; }
    // Tests answer the "no camera selected" message in place of a message box.
    std::function<void(const QString&)> tell;

private:
    DlgCamera* selectedView() const;
    void send(const std::string& text);

    DlgConfig& panel_;
    std::function<DlgCamera*(int)> viewOf_;
    PtzPanels* panels_;
    QComboBox* list_;
    QPushButton* output_;
    QPushButton* talk_;
};

class DlgMain;

// Gives a view of the main window its CameraControl (and the main window's side panel its
// SidePanelControl, made with the first view): replies act, the side panel follows the selected
// view's model, and the sound played (player, may be null) is the selected view's.
CameraControl* attachCameraControl(DlgCamera& view, DlgMain& main, media::AudioPlayer* player);

}  // namespace orv::client
