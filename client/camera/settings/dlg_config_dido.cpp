/*
 * Builds a dialog from the camera's reported digital input and output settings and turns the
 * edited widgets back into one command. The constructor copies the reply into the widgets and also
 * keeps it in reply_. chosen() reads the widgets into a fresh value, and apply() compares that
 * value with reply_ to decide whether anything is sent.
 */
#include "client/camera/settings/dlg_config_dido.h"

#include "client/shell/texts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QVBoxLayout>

namespace orv::client {

DlgConfigDido::DlgConfigDido(const camera::DiParams& reply, CameraLink link, QWidget* parent)
    : CameraDialog(tx::DidoSetting, std::move(link), parent), reply_(reply)
{
    setObjectName(QStringLiteral("DlgConfigDido"));
    auto* top = new QVBoxLayout(this);
    auto* di = new QGroupBox(QStringLiteral("DI"));
    auto* g = new QGridLayout(di);
    enable_ = combo(texts({tx::Off, tx::On}), QStringLiteral("DiEnable"));
    // The combo index doubles as the camera's value, so the order of the texts matters: 0 is Off
    // and 1 is On. Any nonzero reply, say 5, selects On and is read back by chosen() as 1.
    enable_->setCurrentIndex(reply.enable ? 1 : 0);
    trigger_ = combo(texts({tx::RiseEdge, tx::FallEdge}), QStringLiteral("DiType"));
    trigger_->setCurrentIndex(reply.trigger ? 1 : 0);
    mail_ = new QCheckBox(txt(tx::SendEmail));
    mail_->setObjectName(QStringLiteral("SendEmail"));
    mail_->setChecked(reply.sendMail != 0);
    ftp_ = new QCheckBox(txt(tx::SendFtp));
    ftp_->setObjectName(QStringLiteral("SendFtp"));
    ftp_->setChecked(reply.sendFtp != 0);
    invokeDo_ = new QCheckBox(txt(tx::InvokeDo));
    invokeDo_->setObjectName(QStringLiteral("InvokeDo"));
    invokeDo_->setChecked(reply.invokeDo != 0);
    g->addWidget(label(tx::Enable), 0, 0);
    g->addWidget(enable_, 0, 1);
    g->addWidget(label(tx::Type), 1, 0);
    g->addWidget(trigger_, 1, 1);
    auto* action = new QGroupBox(txt(tx::ServerAction));
    auto* a = new QVBoxLayout(action);
    a->addWidget(mail_);
    a->addWidget(ftp_);
    a->addWidget(invokeDo_);
    g->addWidget(action, 2, 0, 1, 2);
    top->addWidget(di);

    auto* doBox = new QGroupBox(QStringLiteral("DO"));
    auto* d = new QGridLayout(doBox);
    output_ = combo(texts({tx::NormalOpen, tx::NormalClose}), QStringLiteral("DoType"));
    output_->setCurrentIndex(reply.outputType ? 1 : 0);
    d->addWidget(label(tx::Type), 0, 0);
    d->addWidget(output_, 0, 1);
    top->addWidget(doBox);
    addApplyCancel(top);
}

camera::DiParams DlgConfigDido::chosen() const
{
    camera::DiParams d;
    d.enable = enable_->currentIndex();
    d.trigger = trigger_->currentIndex();
    d.invokeDo = invokeDo_->isChecked() ? 1 : 0;
    // No widget stands behind this field: the constant goes in whatever the reply held.
    d.notifyClient = camera::kNotifyClient;
    d.sendMail = mail_->isChecked() ? 1 : 0;
    d.sendFtp = ftp_->isChecked() ? 1 : 0;
    d.outputType = output_->currentIndex();
    return d;
}

void DlgConfigDido::apply()
{
    const camera::DiParams d = chosen();
    // reply_ stays as it was at construction, so an edit that was undone by hand before Apply
    // sends nothing.
    if (!d.sameSettings(reply_)) sendToCamera(camera::cmdSetDi(d));
}

}  // namespace orv::client
