/*
 * Builds two small entry dialogs and turns what was typed into the digit string to send. Each
 * holds one line edit whose validator and length limit filter the input as it is typed, so
 * digits() passes the text on without checking it again. The password dialog closes by accept or
 * reject and leaves reading digits() to its caller; the DTMF dialog emits its digits and stays
 * open.
 */
#include "client/camera/view/dlg_input.h"

#include "client/camera/dialog/camera_dialog.h"
#include "client/shell/texts.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

namespace orv::client {
namespace {
// Limits the typed text only: a password of 31 characters becomes 32 with the "#" that digits()
// appends.
constexpr int kMaxDigits = 31;
}

CDlgInputPwd::CDlgInputPwd(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CDlgInputPwd"));
    setWindowTitle(txt(tx::CameraPassword));
    setStyleSheet(CameraDialog::style());
    auto* g = new QGridLayout(this);
    edit_ = new QLineEdit;
    edit_->setObjectName(QStringLiteral("Password"));
    edit_->setEchoMode(QLineEdit::Password);
    edit_->setMaxLength(kMaxDigits);
    // "#" is refused here because digits() adds it as the end mark; the DTMF input below adds
    // nothing and so accepts it.
    edit_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9*]*")), edit_));
    auto* ok = new QPushButton(txt(tx::Ok));
    ok->setObjectName(QStringLiteral("OK"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(txt(tx::Cancel));
    cancel->setObjectName(QStringLiteral("Cancel"));
    g->addWidget(new QLabel(txt(tx::Password)), 0, 0);
    g->addWidget(edit_, 0, 1, 1, 2);
    g->addWidget(ok, 1, 1);
    g->addWidget(cancel, 1, 2);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

std::string CDlgInputPwd::digits() const
{
    return edit_->text().toStdString() + "#";
}

DlgInputDTMF::DlgInputDTMF(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DlgInputDTMF"));
    setWindowTitle(txt(tx::InputDtmf));
    setStyleSheet(CameraDialog::style());
    auto* g = new QGridLayout(this);
    edit_ = new QLineEdit;
    edit_->setObjectName(QStringLiteral("Digits"));
    edit_->setMaxLength(kMaxDigits);
    edit_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9*#]*")), edit_));
    auto* send = new QPushButton(txt(tx::SendDtmf));
    send->setObjectName(QStringLiteral("Send"));
    send->setDefault(true);
    auto* close = new QPushButton(txt(tx::Close));
    close->setObjectName(QStringLiteral("Close"));
    g->addWidget(new QLabel(QStringLiteral("DTMF")), 0, 0);
    g->addWidget(edit_, 0, 1, 1, 2);
    g->addWidget(send, 1, 1);
    g->addWidget(close, 1, 2);
    connect(send, &QPushButton::clicked, this, [this] {
        // Nothing is emitted for an empty input. The text stays after sending, so pressing the
        // button again repeats it.
        if (!edit_->text().isEmpty()) emit sendDigits(digits());
    });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

std::string DlgInputDTMF::digits() const
{
    return edit_->text().toStdString();
}

}  // namespace orv::client
