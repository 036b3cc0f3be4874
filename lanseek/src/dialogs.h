// The tool's three dialogs. Each takes the language from the main form and sets its texts when
// it is shown (setLanguage before exec).
#pragma once
#include <QDialog>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace lanseek {

// Confirmation of a network change ("the device will reboot").
class TOKBottomDlg : public QDialog {
    Q_OBJECT
 public:
    explicit TOKBottomDlg(QWidget* parent);
    void setLanguage(int lang);

 private:
    QLabel* label1_;
    QLabel* label2_;
    QPushButton* ok_;
    QPushButton* cancel_;
};

// "What is MAC ?": a drawn picture of the camera's label and three lines of help.
class TOKBottomDlg1 : public QDialog {
    Q_OBJECT
 public:
    explicit TOKBottomDlg1(QWidget* parent);
    void setLanguage(int lang);

 private:
    QLabel* image_;
    QPlainTextEdit* memo_;
    QPushButton* ok_;
};

// Choice of the network adapter to scan on.
class TSelectDlg : public QDialog {
    Q_OBJECT
 public:
    explicit TSelectDlg(QWidget* parent);
    void setLanguage(int lang);
    QComboBox* list() const { return combo_; }

 private:
    QLabel* label_;
    QComboBox* combo_;
    QPushButton* ok_;
    QPushButton* cancel_;
};

// The help picture: the underside of a camera with its MAC label, drawn for the language.
QPixmap macHelpPicture(int lang, QSize size);

}  // namespace lanseek
