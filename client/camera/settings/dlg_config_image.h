#pragma once
// "Image Setting": exposure, white balance, the four picture sliders, frequency and rotation.
#include "client/camera/command/camera_settings.h"
#include "client/camera/dialog/camera_dialog.h"

#include <QMessageBox>
#include <array>

class QComboBox;
class QSlider;

namespace orv::client {

class DlgConfigImage : public CameraDialog {
    Q_OBJECT
public:
    static constexpr int kSliderMax = 100;

    // model: the camera's model; 723X, 7231 and 7232 have no automatic controls.
    DlgConfigImage(const camera::ColorParams& reply, const QString& model, CameraLink link,
                   QWidget* parent = nullptr);

    camera::ColorParams chosen() const;
    // Asks before "Reset"; tests put an answer in its place.
    std::function<QMessageBox::StandardButton(const QString& question)> ask;

protected:
    void apply() override;

private:
    void reset();

    camera::ColorParams reply_;
    QComboBox* exposure_;
    QComboBox* whiteBalance_;
    QComboBox* frequency_;
    QComboBox* rotation_;
    std::array<QSlider*, 4> sliders_{};  // hue, saturation, brightness, contrast
};

}  // namespace orv::client
