/*
 * Base behaviour of the camera settings dialogs: styling, input helpers and the guarded way to the
 * camera. A click on Apply checks that the camera is present, runs the derived class's apply(),
 * which can send through sendToCamera(), and then accepts the dialog. Once the camera is found
 * missing, link_ is emptied and the dialog rejects itself, so nothing more goes out through it.
 */
#include "client/camera/dialog/camera_dialog.h"

#include "client/shell/texts.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

namespace orv::client {

CameraDialog::CameraDialog(int titleEntry, CameraLink link, QWidget* parent)
    : QDialog(parent), link_(std::move(link))
{
    setWindowTitle(txt(titleEntry));
    setWindowModality(Qt::WindowModal);
    // Closing deletes the dialog, so it must be created with new, and a pointer kept by its opener
    // has to notice the deletion.
    setAttribute(Qt::WA_DeleteOnClose);
    setStyleSheet(style());
}

QString CameraDialog::style()
{
    // Where two rules match equally well the later one wins: a pressed button is also hovered, so
    // the pressed rule has to follow the hover rule.
    return QStringLiteral(
        "QDialog, QWidget#panel { background: #262b33; }"
        "QLabel, QCheckBox, QRadioButton, QGroupBox { color: #E6E6E6; }"
        "QLabel:disabled, QCheckBox:disabled, QRadioButton:disabled { color: #7a808a; }"
        "QGroupBox { border: 1px solid #4a5566; border-radius: 3px; margin-top: 8px; padding-top: 6px; }"
        "QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0 3px; }"
        "QLineEdit, QSpinBox { color: #E6E6E6; background: #1c2027; border: 1px solid #4a5566;"
        " padding: 2px 4px; selection-background-color: #21414B; }"
        "QLineEdit:disabled, QSpinBox:disabled, QComboBox:disabled { color: #7a808a; background: #2e333b; }"
        "QComboBox { color: #E6E6E6; background: #2a3038; border: 1px solid #4a5566; padding: 1px 4px; }"
        "QComboBox QAbstractItemView { color: #E6E6E6; background: #2a3038;"
        " selection-background-color: #21414B; }"
        "QPushButton { color: #E6E6E6; background: qlineargradient(x1:0,y1:0,x2:0,y2:1, stop:0 #4a5566,"
        " stop:1 #323a46); border: 1px solid #1c2129; border-radius: 3px; padding: 3px 10px; }"
        "QPushButton:hover { background: #56657a; }"
        "QPushButton:pressed { background: #21414B; }"
        "QPushButton:disabled { color: #7a808a; }"
        "QProgressBar { color: #E6E6E6; background: #1c2027; border: 1px solid #4a5566; text-align: center; }"
        "QProgressBar::chunk { background: #3f7fa6; }");
}

void CameraDialog::cameraGone()
{
    // Emptied before closing: cameraPresent() is false from here on, even if the view gets another
    // camera before the dialog is deleted.
    link_ = {};
    reject();
}

bool CameraDialog::cameraPresent() const
{
    // An empty present function counts as no camera; calling it unchecked would throw
    // std::bad_function_call.
    return link_.present && link_.present();
}

bool CameraDialog::sendToCamera(const std::string& text)
{
    if (!cameraPresent() || !link_.send) {
        cameraGone();
        return false;
    }
    const bool sent = link_.send(text);
    // A refused command leaves lastSent_ at the last one that went out.
    if (sent) lastSent_ = text;
    return sent;
}

void CameraDialog::addApplyCancel(QBoxLayout* layout)
{
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* ok = new QPushButton(txt(tx::Apply));
    ok->setObjectName(QStringLiteral("Apply"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(txt(tx::Cancel));
    cancel->setObjectName(QStringLiteral("Cancel"));
    row->addWidget(ok);
    row->addWidget(cancel);
    layout->addLayout(row);
    connect(ok, &QPushButton::clicked, this, [this] {
        // Tested again at the click, since the camera can go away while the dialog is open;
        // apply() is then not run at all.
        if (!cameraPresent()) {
            cameraGone();
            return;
        }
        apply();
        accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

QLabel* CameraDialog::label(int entry, QWidget* parent)
{
    auto* l = new QLabel(txt(entry), parent);
    return l;
}

QComboBox* CameraDialog::combo(const QStringList& items, const QString& name)
{
    auto* c = new QComboBox;
    c->addItems(items);
    c->setObjectName(name);
    return c;
}

QStringList CameraDialog::texts(std::initializer_list<int> entries)
{
    QStringList out;
    for (int e : entries) out << txt(e);
    return out;
}

QLineEdit* CameraDialog::textEdit(const QString& name, int maxLength, bool secret)
{
    auto* e = new QLineEdit;
    e->setObjectName(name);
    e->setMaxLength(maxLength);
    // The validator must match the whole text, so typing or pasting "a,b" is refused. It does not
    // check text set by setText(), which is only cut to the maximum length.
    e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[^,()]*")), e));
    if (secret) e->setEchoMode(QLineEdit::Password);
    return e;
}

}  // namespace orv::client
