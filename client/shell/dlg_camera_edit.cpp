/*
 * Shows one camera of the book as a form and converts between its fields and a BookRecord.
 * CameraForm owns the fields and the link between connection mode, STUN and address, but leaves
 * its OK button unconnected; each derived dialog attaches its own action to it. Adding checks the
 * entries and keeps the dialog open until they pass, while modifying fills the form from a record
 * and accepts at once. After the dialog closes, the caller reads the result with record() or
 * fields().
 */
#include "client/shell/dlg_camera_edit.h"

#include "client/shell/ipv4.h"
#include "client/shell/texts.h"
#include "client/shell/ui_message.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orv::client {

// An empty number passes, which is why apply() tests for that separately. Characters beyond 16
// bits are stored as surrogates, far above 128, and fail too.
bool isAsciiPhone(const QString& phone)
{
    for (QChar c : phone)
        if (c.unicode() >= 128) return false;
    return true;
}

namespace {

QLineEdit* makeEdit(const char* name, int maxLen, QWidget* parent)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setMaxLength(maxLen);
    return e;
}

}  // namespace

CameraForm::CameraForm(const QString& title, const QString& okText, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(title);
    name_ = makeEdit("Name", 39, this);
    ip_ = makeEdit("IP", 63, this);
    phone_ = makeEdit("PhoneNumber", 39, this);
    port_ = makeEdit("Port", 5, this);
    // The validator keeps letters out, but an empty field is a valid intermediate state for it,
    // and record() hands that on as an empty text.
    port_->setValidator(new QIntValidator(0, 65535, port_));
    httpPort_ = makeEdit("HttpServerPort", 5, this);
    httpPort_->setValidator(new QIntValidator(0, 65535, httpPort_));
    password_ = makeEdit("Password", 167, this);
    password_->setEchoMode(QLineEdit::Password);
    mode_ = new QComboBox(this);
    mode_->setObjectName(QStringLiteral("ConnectionMode"));
    // The position in this list is the number stored as the record's Mode, so reordering the
    // entries would change the meaning of saved cameras.
    mode_->addItems({txt(tx::HttpTunneling), txt(tx::PeerToPeer), txt(tx::UseSipServer)});
    stun_ = new QComboBox(this);
    stun_->setObjectName(QStringLiteral("STUN"));
    stun_->addItems({txt(tx::Off), txt(tx::On)});
    // Connected after the lists are filled: addItems already selects the first entry, and
    // onModeChanged writes to stun_.
    connect(mode_, &QComboBox::currentIndexChanged, this, &CameraForm::onModeChanged);

    auto* form = new QFormLayout;
    form->addRow(txt(tx::Name), name_);
    form->addRow(txt(tx::Ip), ip_);
    form->addRow(txt(tx::PhoneNumber), phone_);
    form->addRow(txt(tx::Port), port_);
    form->addRow(txt(tx::HttpServerPort), httpPort_);
    form->addRow(txt(tx::ConnectionMode), mode_);
    form->addRow(txt(tx::Password), password_);
    form->addRow(QStringLiteral("STUN"), stun_);
    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(okText, QDialogButtonBox::AcceptRole);
    // The derived dialogs look the button up by this name to connect it; with another name
    // findChild would return null.
    ok->setObjectName(QStringLiteral("Ok"));
    auto* cancel = buttons->addButton(txt(tx::Cancel), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* lay = new QVBoxLayout(this);
    lay->addLayout(form);
    lay->addWidget(buttons);
    mode_->setCurrentIndex(1);
    onModeChanged(int(kModePeerToPeer));
}

void CameraForm::onModeChanged(int mode)
{
    // Tunnel: STUN off; peer-to-peer: STUN on; SIP server: STUN on, no address needed.
    stun_->setCurrentIndex(mode == int(kModeHttpTunnel) ? 0 : 1);
    // A disabled field keeps its text, so record() still returns an address typed before the mode
    // was changed.
    ip_->setEnabled(mode != int(kModeSipServer));
}

BookRecord CameraForm::record() const
{
    BookRecord r;
    r[BookRecord::Phone] = phone_->text().toStdString();
    // Only the address is trimmed; spaces in the name, phone number or password are kept as typed.
    r[BookRecord::Ip] = ip_->text().trimmed().toStdString();
    r[BookRecord::Name] = name_->text().toStdString();
    r[BookRecord::Port] = port_->text().toStdString();
    r[BookRecord::Mode] = std::to_string(mode_->currentIndex());
    r[BookRecord::Password] = password_->text().toStdString();
    r[BookRecord::Stun] = std::to_string(stun_->currentIndex());
    r[BookRecord::HttpPort] = httpPort_->text().toStdString();
    return r;
}

void CameraForm::setRecord(const BookRecord& r)
{
    phone_->setText(QString::fromStdString(r[BookRecord::Phone]));
    ip_->setText(QString::fromStdString(r[BookRecord::Ip]));
    name_->setText(QString::fromStdString(r[BookRecord::Name]));
    port_->setText(QString::fromStdString(r[BookRecord::Port]));
    const long mode = bookNumber(r[BookRecord::Mode]);
    // A number outside the list, such as 7, is shown as peer-to-peer.
    mode_->setCurrentIndex(mode >= long(kModeHttpTunnel) && mode <= long(kModeSipServer) ? static_cast<int>(mode)
                                                                                      : int(kModePeerToPeer));
    // Called directly because an unchanged index sends no signal. It must come before the stored
    // STUN value is set: for a peer-to-peer camera with STUN 0 it selects On, and the line further
    // down puts Off back.
    onModeChanged(mode_->currentIndex());
    password_->setText(QString::fromStdString(r[BookRecord::Password]));
    stun_->setCurrentIndex(bookNumber(r[BookRecord::Stun]) != 0 ? 1 : 0);
    httpPort_->setText(QString::fromStdString(r[BookRecord::HttpPort]));
}

DlgAddCamera::DlgAddCamera(QWidget* parent) : CameraForm(txt(tx::AddCamera), txt(tx::Apply), parent)
{
    setObjectName(QStringLiteral("DlgAddCamera"));
    connect(findChild<QPushButton*>(QStringLiteral("Ok")), &QPushButton::clicked, this,
            &DlgAddCamera::apply);
}

CameraBookFields DlgAddCamera::fields() const { return CameraBook::toFields(record()); }

void DlgAddCamera::apply()
{
    const QString ip = ip_->text().trimmed();
    // With a SIP server the address is not looked at. In the other modes a text of blanks is
    // trimmed to empty and refused. Each failed check returns without accept(), so the entries
    // stay for correction.
    if (mode_->currentIndex() != int(kModeSipServer) && (ip.isEmpty() || !isDottedIpv4(ip.toStdString()))) {
        ui::message(this, txt(tx::InvalidIp));
        return;
    }
    if (!isAsciiPhone(phone_->text())) {
        ui::message(this, txt(tx::PhoneNumberCharacters));
        return;
    }
    if (phone_->text().isEmpty()) {
        ui::message(this, txt(tx::PhoneNumberEmpty));
        return;
    }
    accept();
}

DlgModCamera::DlgModCamera(const BookRecord& r, QWidget* parent)
    : CameraForm(txt(tx::ModifyCamera), txt(tx::Save), parent)
{
    setObjectName(QStringLiteral("DlgModCamera"));
    connect(findChild<QPushButton*>(QStringLiteral("Ok")), &QPushButton::clicked, this, &QDialog::accept);
    // Runs after the base constructor, so the record replaces the defaults for a new camera.
    setRecord(r);
}

}  // namespace orv::client
