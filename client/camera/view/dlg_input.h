#pragma once
// The two small inputs of the camera menu: the camera password (masked, sent as DTMF digits with
// "#") and free DTMF digits. Both accept only what a telephone keypad can send.
#include <QDialog>

class QLineEdit;

namespace orv::client {

class CDlgInputPwd : public QDialog {
    Q_OBJECT
public:
    explicit CDlgInputPwd(QWidget* parent = nullptr);
    // The digits to send: the password followed by "#".
    std::string digits() const;
    QLineEdit* edit() const { return edit_; }

private:
    QLineEdit* edit_;
};

class DlgInputDTMF : public QDialog {
    Q_OBJECT
public:
    explicit DlgInputDTMF(QWidget* parent = nullptr);
    std::string digits() const;
    QLineEdit* edit() const { return edit_; }

signals:
    // The send button: the digits as typed, without "#" added.
    void sendDigits(const std::string& digits);

private:
    QLineEdit* edit_;
};

}  // namespace orv::client
