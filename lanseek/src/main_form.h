// TuMainForm: the tool's window. Step 1 takes the camera's MAC address and scans, step 2 shows
// the found camera's network settings, step 3 changes them or the monitor password.
//
// Threads: the GUI thread owns the widgets, the form state and the control's current settings
// record (set only while no job runs). Scan and Assign block for seconds, so each runs on a job
// thread of its own, one at a time; the control fires its events on that thread and the form
// takes them back to the GUI thread by queued calls. The waiting for the set result after
// AssignEnd also happens on the job thread, on the control's condition (the result, its deadline
// or the window's close end it). Closing the window cancels the control's waits, so a running job
// ends at once. While a job runs, the buttons that start work are disabled and a busy bar with a
// text shows what is going on.
#pragma once
#include <QWidget>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "lanseek/src/settings.h"
#include "ubix/camera_access.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QToolButton;

namespace lanseek {

class TOKBottomDlg;
class TOKBottomDlg1;
class TSelectDlg;

class TuMainForm : public QWidget {
    Q_OBJECT
 public:
    enum Operation { kNone = 0, kNetworkChange = 2, kPasswordChange = 5 };
    enum PasswordSource { kSentDefault = 0, kSentOld = 1, kSentNew = 2 };

    TuMainForm(ubix::CameraAccess& cam, Settings settings, int language);
    ~TuMainForm() override;

    int language() const { return language_; }
    const std::string& searchMac() const { return searchMac_; }
    bool busy() const { return job_.joinable(); }
    ubix::CameraAccess& control() { return cam_; }
    TSelectDlg* selectDialog() const { return selectDlg_; }

 public slots:
    void Button1Click();      // scan
    void Button2Click();      // adapter choice
    void Button3Click();      // monitor password change
    void Button4Click();      // network change
    void Button5Click();      // default monitor password
    void SpeedButton1Click(); // help
    void ComboBox1Change(int index);

 signals:
    void jobFinished();

 protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
    void CameraAccess1ScanEnd();
    void CameraAccess1AssignEnd(int result);
    void finishJob();

 private:
    class Sink;
    void build();
    void applyTexts();
    void clearDisplay();
    void setModeEnables(int mode);
    void setNetworkEditsEnabled(bool address, bool pppoe);
    void passwordSwitchChanged();
    void passwordChoiceChanged();
    void startJob(bool scan);
    void setBusy(bool on, const char* what);
    int waitForAssignResult();    // job thread, inside AssignEnd

    ubix::CameraAccess& cam_;
    Settings settings_;
    std::unique_ptr<Sink> sink_;
    uint32_t cookie_ = 0;
    std::thread job_;

    // Form state (GUI thread).
    std::string searchMac_;
    int language_;
    int operation_ = kNone;
    int passwordSource_ = kSentOld;
    std::string oldPassword_;
    unsigned ipMode_ = 2;

    // Controls, by their names.
    QLabel *Label1, *Label3, *Label7, *Label10, *Label11, *Label12, *Label13, *Label14, *Label15, *Label16,
        *Label17, *Label18, *Label19, *Label20, *Label21, *Label22, *Label23, *Label24, *Label26, *Label27,
        *Label28, *Label29, *Label30, *Label31, *Label32, *Label33, *Label34;
    QLineEdit *MaskEdit1, *Edit7, *Edit10, *Edit11, *Edit12, *Edit13, *Edit14, *Edit15, *Edit16, *Edit17;
    QToolButton* SpeedButton1;
    QPushButton *Button1, *Button2, *Button3, *Button4, *Button5;
    QComboBox* ComboBox1;
    QTabWidget* PageControl1;
    QWidget *TabSheet1, *TabSheet2;
    QFrame* Panel1;
    QRadioButton *RadioButton1, *RadioButton2, *RadioButton4, *RadioButton5, *RadioButton6, *RadioButton7, *RadioButton8;
    QProgressBar* ProgressBar1;
    QLabel* LabelBusy;

    TOKBottomDlg* confirmDlg_;
    TOKBottomDlg1* helpDlg_;
    TSelectDlg* selectDlg_ = nullptr;
};

}  // namespace lanseek
