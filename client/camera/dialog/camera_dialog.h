#pragma once
// What every camera settings dialog shares: the link to the camera of the view that received the
// reply, the Apply / Cancel row, the client's dark look, and inputs that keep command texts whole.
//
// All dialogs run on the GUI thread. They are window-modal and shown with open(), so replies and
// pictures keep flowing while one is up. A dialog sends through its CameraLink only; when the
// view has lost its camera the dialog sends nothing and closes.
#include <QDialog>
#include <QLabel>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

class QBoxLayout;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orv::client {

struct CameraLink {
    // True while the view still has the camera the dialog was opened for.
    std::function<bool()> present;
    // Sends a command to that camera under the one-command rule; true when it went out.
    std::function<bool(const std::string&)> send;
};

class CameraDialog : public QDialog {
    Q_OBJECT
public:
    CameraDialog(int titleEntry, CameraLink link, QWidget* parent);

    // The view's camera went away: close without sending.
    void cameraGone();
    // The command the last Apply sent ("" when it sent nothing); for the view's status and tests.
    const std::string& lastSent() const { return lastSent_; }

    // The look shared by the camera dialogs and panels (light text on the client's dark panel).
    static QString style();

protected:
    // Sends text to the camera; when the camera is gone, closes the dialog instead. True when sent.
    bool sendToCamera(const std::string& text);
    bool cameraPresent() const;
    // Apply and Cancel (tx::Apply and tx::Cancel) at the right of a row added to layout;
    // Apply calls apply(), Cancel closes without sending.
    void addApplyCancel(QBoxLayout* layout);
    virtual void apply() {}

    // Helpers for building the forms.
    static QLabel* label(int entry, QWidget* parent = nullptr);
    static QComboBox* combo(const QStringList& items, const QString& name);
    static QStringList texts(std::initializer_list<int> entries);
    // A text input that refuses ',', '(' and ')' (they would split a command's fields).
    static QLineEdit* textEdit(const QString& name, int maxLength = 63, bool secret = false);

    CameraLink link_;
    std::string lastSent_;
};

}  // namespace orv::client
