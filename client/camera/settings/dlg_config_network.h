#pragma once
// "Network Setting": fixed address, DHCP or PPPoE. Apply sends on every press: the camera decides
// whether the addresses are valid.
#include "client/camera/command/camera_settings.h"
#include "client/camera/dialog/camera_dialog.h"

class QLineEdit;
class QRadioButton;

namespace orv::client {

class DlgConfigNetwork : public CameraDialog {
    Q_OBJECT
public:
    DlgConfigNetwork(const camera::NetParams& reply, CameraLink link, QWidget* parent = nullptr);
    camera::NetParams chosen() const;

protected:
    void apply() override;

private:
    void updateMode();

    QRadioButton* dhcp_;
    QRadioButton* pppoe_;
    QRadioButton* fixed_;
    QLineEdit* user_;
    QLineEdit* password_;
    QLineEdit* ip_;
    QLineEdit* netmask_;
    QLineEdit* gateway_;
    QLineEdit* dns1_;
    QLineEdit* dns2_;
};

}  // namespace orv::client
