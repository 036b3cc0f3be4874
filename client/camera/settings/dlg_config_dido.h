#pragma once
// "DIDO Setting": the digital input (enable, edge, actions) and the digital output's type.
#include "client/camera/command/camera_settings.h"
#include "client/camera/dialog/camera_dialog.h"

class QCheckBox;
class QComboBox;

namespace orv::client {

class DlgConfigDido : public CameraDialog {
    Q_OBJECT
public:
    DlgConfigDido(const camera::DiParams& reply, CameraLink link, QWidget* parent = nullptr);
    camera::DiParams chosen() const;

protected:
    void apply() override;

private:
    camera::DiParams reply_;
    QComboBox* enable_;
    QComboBox* trigger_;
    QCheckBox* mail_;
    QCheckBox* ftp_;
    QCheckBox* invokeDo_;
    QComboBox* output_;
};

}  // namespace orv::client
