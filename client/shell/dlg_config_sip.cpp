/*
 * Edits the SIP account and STUN keys of the configuration and offers to close the client after a
 * change. The constructor fills the fields and then takes a snapshot of them through read().
 * apply() reads the fields the same way, rejects malformed addresses, and compares the result with
 * the snapshot, so that an unchanged form closes without a write or a question. The user's answer
 * is kept in shutdown_ for the caller.
 */
#include "client/shell/dlg_config_sip.h"

#include "client/shell/ipv4.h"
#include "client/shell/texts.h"
#include "client/shell/ui_message.h"
#include "client/shell/settings/general_config.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orv::client {
namespace {

// The length limit is in place before the constructor loads a value, so longer stored text is cut
// to maxLen when it is set.
QLineEdit* makeEdit(const char* name, int maxLen, QWidget* parent)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setMaxLength(maxLen);
    return e;
}

using orv::settings::GeneralConfig;
using orv::settings::Key;
using orv::settings::Reader;

QString readText(const GeneralConfig& f, Key key)
{
    return QString::fromStdString(f.getText(key, Reader::ConfigSip));
}

}  // namespace

DlgConfigSip::DlgConfigSip(const std::string& configPath, QWidget* parent)
    : QDialog(parent), path_(configPath)
{
    setObjectName(QStringLiteral("DlgConfigSip"));
    setWindowTitle(txt(tx::SipSetting));
    on_ = new QCheckBox(txt(tx::SipOn), this);
    on_->setObjectName(QStringLiteral("SipOn"));
    phone_ = makeEdit("SipPhone", 31, this);
    proxyIp_ = makeEdit("SipProxyIp", 31, this);
    domain_ = makeEdit("SipDomain", 31, this);
    user_ = makeEdit("SipUsername", 31, this);
    password_ = makeEdit("SipPassword", 31, this);
    password_->setEchoMode(QLineEdit::Password);
    proxyPort_ = makeEdit("SipProxyPort", 15, this);
    localPort_ = makeEdit("SipLocalPort", 15, this);
    stunIp_ = makeEdit("StunIp", 31, this);
    stunPort_ = makeEdit("StunPort", 15, this);

    auto* form = new QFormLayout;
    form->addRow(QString(), on_);
    form->addRow(txt(tx::SipPhone), phone_);
    form->addRow(txt(tx::SipProxyIp), proxyIp_);
    form->addRow(txt(tx::SipDomain), domain_);
    form->addRow(txt(tx::Username), user_);
    form->addRow(txt(tx::Password), password_);
    form->addRow(txt(tx::SipProxyPort), proxyPort_);
    form->addRow(txt(tx::SipLocalPort), localPort_);
    form->addRow(txt(tx::StunIp), stunIp_);
    form->addRow(txt(tx::StunPort), stunPort_);
    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(txt(tx::Apply), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("Ok"));
    auto* cancel = buttons->addButton(txt(tx::Cancel), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("Cancel"));
    connect(ok, &QPushButton::clicked, this, &DlgConfigSip::apply);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* lay = new QVBoxLayout(this);
    lay->addLayout(form);
    lay->addWidget(buttons);

    // The dialog reads with its own defaults: empty texts, SIP server off.
    const GeneralConfig f(path_);
    on_->setChecked(f.getInt(Key::SipOn, Reader::ConfigSip) != 0);
    phone_->setText(readText(f, Key::Phone));
    proxyIp_->setText(readText(f, Key::SipIp));
    domain_->setText(readText(f, Key::SipDomain));
    user_->setText(readText(f, Key::SipUserName));
    password_->setText(readText(f, Key::SipPassword));
    proxyPort_->setText(readText(f, Key::SipPort));
    localPort_->setText(readText(f, Key::SipClientPort));
    stunIp_->setText(readText(f, Key::StunIp));
    stunPort_->setText(readText(f, Key::StunPort));
    // Must come after the last setText. Taking the snapshot from the widgets rather than from the
    // file gives it the same cutting and trimming as the later read(), so a port stored with
    // spaces around it does not count as a change.
    initial_ = read();
}

// Addresses and ports are trimmed, since pasted text often brings spaces along. Phone, domain,
// user name and password are taken exactly as typed, so a space there counts as a change and is
// stored.
DlgConfigSip::Values DlgConfigSip::read() const
{
    Values v;
    v.on = on_->isChecked();
    v.phone = phone_->text();
    v.proxyIp = proxyIp_->text().trimmed();
    v.domain = domain_->text();
    v.user = user_->text();
    v.password = password_->text();
    v.proxyPort = proxyPort_->text().trimmed();
    v.localPort = localPort_->text().trimmed();
    v.stunIp = stunIp_->text().trimmed();
    v.stunPort = stunPort_->text().trimmed();
    return v;
}

// Both addresses are checked before the first write, so a rejected form stays open with nothing
// stored. The check also comes before the comparison with initial_, so a malformed address loaded
// from the file is reported even when the user has edited nothing.
void DlgConfigSip::apply()
{
    const Values v = read();
    // An empty address means "not configured"; anything else must be a dotted IPv4 address.
    if (!v.proxyIp.isEmpty() && !isDottedIpv4(v.proxyIp.toStdString())) {
        ui::message(this, txt(tx::InvalidSipProxyIp));
        return;
    }
    if (!v.stunIp.isEmpty() && !isDottedIpv4(v.stunIp.toStdString())) {
        ui::message(this, txt(tx::InvalidStunIp));
        return;
    }
    // Compares the switch and all nine texts. Leaving here keeps shutdown_ false, so the caller
    // sees no request to close.
    if (v == initial_) {
        accept();
        return;
    }
    GeneralConfig f(path_);  // owner-only once the password is in it
    auto put = [&f](Key key, const QString& s) { f.setText(key, s.toStdString()); };
    // Written as text, and read back by the constructor as a number, where anything but 0 means
    // on.
    put(Key::SipOn, v.on ? QStringLiteral("1") : QStringLiteral("0"));
    put(Key::SipIp, v.proxyIp);
    put(Key::SipDomain, v.domain);
    put(Key::SipPort, v.proxyPort);
    put(Key::Phone, v.phone);
    put(Key::SipUserName, v.user);
    put(Key::SipPassword, v.password);
    put(Key::StunIp, v.stunIp);
    put(Key::StunPort, v.stunPort);
    put(Key::SipClientPort, v.localPort);
    // Asked after the keys are written: declining keeps the new values in the configuration and
    // only leaves the client running. The dialog closes with either answer.
    shutdown_ = ui::message(this, txt(tx::RestartQ), ui::Buttons::OkCancel) == ui::Answer::Ok;
    accept();
}

}  // namespace orv::client
