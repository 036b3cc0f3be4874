/*
 * Shows how the camera gets its network address and sends the edited settings back. The
 * constructor fills all fields from the reply and checks one of three exclusive mode buttons.
 * updateMode() opens and closes fields to suit the checked button, and chosen() translates the
 * buttons and texts into the values that apply() sends.
 */
#include "client/camera/settings/dlg_config_network.h"

#include "client/shell/texts.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

namespace orv::client {

DlgConfigNetwork::DlgConfigNetwork(const camera::NetParams& reply, CameraLink link, QWidget* parent)
    : CameraDialog(tx::NetworkSetting, std::move(link), parent)
{
    setObjectName(QStringLiteral("DlgConfigNetwork"));
    auto* top = new QVBoxLayout(this);
    auto* cam = new QGridLayout;
    top->addLayout(cam);
    cam->addWidget(label(tx::CameraIp), 0, 0);
    // The address in use now is only shown, as a label. It is separate from the editable fixed
    // address below and does not enter chosen().
    auto* camIp = new QLabel(QString::fromStdString(reply.currentIp));
    camIp->setObjectName(QStringLiteral("CameraIp"));
    cam->addWidget(camIp, 0, 1);

    auto* modeBox = new QGroupBox(txt(tx::ConnectionMode));
    auto* modes = new QGridLayout(modeBox);
    dhcp_ = new QRadioButton(txt(tx::Dhcp));
    dhcp_->setObjectName(QStringLiteral("DHCP"));
    pppoe_ = new QRadioButton(txt(tx::Pppoe));
    pppoe_->setObjectName(QStringLiteral("PPPoE"));
    fixed_ = new QRadioButton(txt(tx::FixedIp));
    fixed_->setObjectName(QStringLiteral("FixedIP"));
    user_ = textEdit(QStringLiteral("Username"));
    password_ = textEdit(QStringLiteral("Password"), 63, true);
    ip_ = textEdit(QStringLiteral("IP"));
    netmask_ = textEdit(QStringLiteral("Netmask"));
    gateway_ = textEdit(QStringLiteral("Gateway"));
    dns1_ = textEdit(QStringLiteral("DNS1"));
    dns2_ = textEdit(QStringLiteral("DNS2"));
    int row = 0;
    modes->addWidget(dhcp_, row++, 0, 1, 2);
    modes->addWidget(pppoe_, row++, 0, 1, 2);
    modes->addWidget(label(tx::Username), row, 0);
    modes->addWidget(user_, row++, 1);
    modes->addWidget(label(tx::Password), row, 0);
    modes->addWidget(password_, row++, 1);
    modes->addWidget(fixed_, row++, 0, 1, 2);
    const std::pair<int, QLineEdit*> rows[] = {{tx::Ip, ip_}, {tx::Netmask, netmask_}, {tx::Gateway, gateway_}, {tx::Dns1, dns1_}, {tx::Dns2, dns2_}};
    // The label and its field share a row; the counter moves on only after the field is placed.
    for (const auto& [entry, e] : rows) {
        modes->addWidget(label(entry), row, 0);
        modes->addWidget(e, row++, 1);
    }
    top->addWidget(modeBox);

    user_->setText(QString::fromStdString(reply.pppoeUser));
    password_->setText(QString::fromStdString(reply.pppoePassword));
    ip_->setText(QString::fromStdString(reply.ip));
    netmask_->setText(QString::fromStdString(reply.netmask));
    gateway_->setText(QString::fromStdString(reply.gateway));
    dns1_->setText(QString::fromStdString(reply.dns1));
    dns2_->setText(QString::fromStdString(reply.dns2));
    (reply.mode == "1" ? dhcp_ : reply.mode == "2" ? pppoe_ : fixed_)->setChecked(true);
    // The buttons are connected after the initial choice, so filling the dialog triggers no
    // update, and the direct call below sets the first state. A change of mode toggles two buttons
    // and may run updateMode() twice, which does no harm because it works from the buttons'
    // present state.
    for (QRadioButton* b : {dhcp_, pppoe_, fixed_}) connect(b, &QRadioButton::toggled, this, &DlgConfigNetwork::updateMode);
    updateMode();
    addApplyCancel(top);
}

void DlgConfigNetwork::updateMode()
{
    const bool pppoe = pppoe_->isChecked();
    const bool fixed = fixed_->isChecked();
    // Closed fields keep their text, so switching modes back and forth loses nothing that was
    // typed.
    user_->setEnabled(pppoe);
    password_->setEnabled(pppoe);
    for (QLineEdit* e : {ip_, netmask_, gateway_, dns2_}) e->setEnabled(fixed);
}

camera::NetParams DlgConfigNetwork::chosen() const
{
    camera::NetParams n;
    // Mirrors the constructor's test: "1" is DHCP and "2" is PPPoE. Any other reply, even an empty
    // one, had selected the fixed address and is written as "0".
    n.mode = dhcp_->isChecked() ? "1" : pppoe_->isChecked() ? "2" : "0";
    n.ip = ip_->text().toStdString();
    n.netmask = netmask_->text().toStdString();
    n.gateway = gateway_->text().toStdString();
    n.dns1 = dns1_->text().toStdString();
    n.dns2 = dns2_->text().toStdString();
    // Fields of the modes not chosen are included too, with the reply's values unless they were
    // edited.
    n.pppoeUser = user_->text().toStdString();
    n.pppoePassword = password_->text().toStdString();
    return n;
}

void DlgConfigNetwork::apply()
{
    // No copy of the reply is kept to compare with, so Apply sends the settings even when nothing
    // was changed.
    sendToCamera(camera::cmdSetNet(chosen()));
}

}  // namespace orv::client
