#pragma once
// The camera dialogs of the phonebook: DlgAddCamera (checked on Apply) and DlgModCamera (texts
// returned as typed; the phonebook checks the phone number).
#include "client/shell/camera_book.h"

#include <QDialog>

class QComboBox;
class QLineEdit;

namespace orv::client {

// True when every character of the phone number is below 128.
bool isAsciiPhone(const QString& phone);

class CameraForm : public QDialog {
    Q_OBJECT
public:
    // The eight text fields as typed (Port and Http Server Port as digits, Mode and stun as the
    // list indexes).
    BookRecord record() const;
    void setRecord(const BookRecord& r);

protected:
    CameraForm(const QString& title, const QString& okText, QWidget* parent);
    void onModeChanged(int mode);

    QLineEdit *name_, *ip_, *phone_, *port_, *httpPort_, *password_;
    QComboBox *mode_, *stun_;
};

class DlgAddCamera : public CameraForm {
    Q_OBJECT
public:
    explicit DlgAddCamera(QWidget* parent = nullptr);
    // The entered camera with its numbers converted (valid after Apply).
    CameraBookFields fields() const;
    void apply();
};

class DlgModCamera : public CameraForm {
    Q_OBJECT
public:
    explicit DlgModCamera(const BookRecord& r, QWidget* parent = nullptr);
};

}  // namespace orv::client
