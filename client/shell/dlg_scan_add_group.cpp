/*
 * Builds a dialog with one name field and, on Add, carries the typed name through a chain of
 * checks into the camera book it was given by reference. A failed check shows a message and leaves
 * the dialog open, so the user can correct the text. Only a successful write records the name and
 * accepts the dialog; after a cancel groupName() stays empty.
 */
#include "client/shell/dlg_scan_add_group.h"

#include "client/shell/texts.h"
#include "client/shell/ui_message.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orv::client {

DlgScanAddGroup::DlgScanAddGroup(CameraBook& book, QWidget* parent) : QDialog(parent), book_(book)
{
    setObjectName(QStringLiteral("DlgScanAddGroup"));
    setWindowTitle(txt(tx::AddNewGroup));
    auto* label = new QLabel(txt(tx::GroupName), this);
    label->setObjectName(QStringLiteral("GroupNameLabel"));
    edit_ = new QLineEdit(this);
    edit_->setObjectName(QStringLiteral("GroupName"));
    edit_->setMaxLength(63);
    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(txt(tx::Add), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("Ok"));
    auto* cancel = buttons->addButton(txt(tx::Cancel), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("Cancel"));
    connect(ok, &QPushButton::clicked, this, &DlgScanAddGroup::add);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* row = new QHBoxLayout;
    row->addWidget(label);
    row->addWidget(edit_);
    auto* lay = new QVBoxLayout(this);
    lay->addLayout(row);
    lay->addWidget(buttons);
}

void DlgScanAddGroup::add()
{
    const QString name = edit_->text();
    // Leading blanks and the characters that shape the book would not survive as a section name.
    const std::string stored = bookField(name.toStdString());
    if (name.trimmed().isEmpty()) {
        ui::message(this, txt(tx::EmptyGroupName));
        return;
    }
    // The name is refused rather than quietly altered, so the name kept in created_ is exactly the
    // one in the book. This test follows the blank test so that a name of blanks gets the message
    // about an empty name.
    if (stored != name.toStdString()) {
        ui::message(this, txt(tx::BadGroupName));
        return;
    }
    if (book_.groupExists(stored)) {
        ui::message(this, txt(tx::GroupExists));
        return;
    }
    if (!book_.createGroup(stored)) {
        ui::message(this, txt(tx::GroupNotWritten));
        return;
    }
    // Set before accept(), so a caller that continues on acceptance already finds the name.
    created_ = name;
    accept();
}

}  // namespace orv::client
