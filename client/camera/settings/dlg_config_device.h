#pragma once
// "Device Setting": the camera's video parameters by hand or from a line-speed preset.
#include "client/camera/command/camera_settings.h"
#include "client/camera/dialog/camera_dialog.h"

class QComboBox;
class QRadioButton;
class QSlider;
class QLabel;

namespace orv::client {

class DlgConfigDevice : public CameraDialog {
    Q_OBJECT
public:
    // payloadType: RTP payload type of the video the view receives (34, 96 or 99; anything else
    // leaves the resolution list empty). configPath: the settings file with the [Device] keys.
    DlgConfigDevice(const camera::VideoParams& reply, int payloadType, std::string configPath, CameraLink link,
                    QWidget* parent = nullptr);

    // What Apply would send.
    camera::VideoParams chosen() const;

protected:
    void apply() override;

private:
    void updateMode();

    camera::VideoParams reply_;
    std::string configPath_;
    QRadioButton* manual_;
    QRadioButton* lineMode_;
    QComboBox* resolution_;
    QComboBox* videoMode_;
    QComboBox* bitrate_;
    QComboBox* framerate_;
    QSlider* quality_;
    QLabel* qualityValue_;
    QComboBox* lineSpeed_;
};

}  // namespace orv::client
