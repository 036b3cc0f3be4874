#pragma once
// "Motion Detect Setting" with its three detection areas ("Set Detection Area") and the FTP and
// e-mail settings it opens. The FTP and e-mail dialogs open at once and are filled when the
// camera's reply to their query arrives (fill()).
#include "client/camera/command/camera_settings.h"
#include "client/camera/dialog/camera_dialog.h"

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <array>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace orv::client {

// The view's picture for the area dialog: asks for the view's next picture as a 320 x 240 BMP
// file. done runs later on the GUI thread with the file's path, or with an empty path and the
// reason. Returns false at once, without calling done, when the view cannot take one.
using AreaShotDone = std::function<void(const QString& path, const QString& error)>;
using AreaShotRequest = std::function<bool(AreaShotDone done)>;

// The drawing surface of the area dialog: the picture with the rectangle, dragged with the mouse.
class AreaPicture : public QWidget {
    Q_OBJECT
public:
    AreaPicture(const QImage& picture, const camera::MdArea& area, QWidget* parent = nullptr);
    const camera::MdArea& area() const { return area_; }
    void setEnabledArea(bool on);
    // The background (scaled to the surface); a null image: a plain background.
    void setPicture(const QImage& picture);
    const QImage& picture() const { return picture_; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    QImage picture_;
    camera::MdArea area_;
    QPoint start_;
    bool dragging_ = false;
};

class DlgConfigMDArea : public QDialog {
    Q_OBJECT
public:
    // How long the dialog waits for the view's picture before it says that none came.
    static constexpr int kAreaShotWaitMs = 2000;

    // The dialog opens at once on a plain background and asks request for the view's picture;
    // it shows the picture when it comes, and says so when none comes within waitMs (the area
    // can be set either way).
    DlgConfigMDArea(int number, const camera::MdArea& area, const AreaShotRequest& request,
                    QWidget* parent = nullptr, int waitMs = kAreaShotWaitMs);
    camera::MdArea area() const;
    AreaPicture* picture() const { return picture_; }
    // What the dialog says about its picture (empty once the picture is shown).
    QString pictureStatus() const;

private:
    void shotArrived(const QString& path, const QString& error);
    void noPicture(const QString& why);

    AreaPicture* picture_;
    QRadioButton* enable_;
    QLabel* status_;
    bool arrived_ = false;
};

class DlgConfigFtp : public CameraDialog {
    Q_OBJECT
public:
    explicit DlgConfigFtp(CameraLink link, QWidget* parent = nullptr);
    void fill(const camera::FtpParams& f);
    camera::FtpParams chosen() const;

protected:
    void apply() override;

private:
    camera::FtpParams filled_;
    QLineEdit* server_;
    QLineEdit* user_;
    QLineEdit* password_;
};

class DlgConfigSmtp : public CameraDialog {
    Q_OBJECT
public:
    explicit DlgConfigSmtp(CameraLink link, QWidget* parent = nullptr);
    void fill(const camera::SmtpParams& s);
    camera::SmtpParams chosen() const;

protected:
    void apply() override;

private:
    camera::SmtpParams filled_;
    std::array<QLineEdit*, 9> edits_{};
};

class DlgConfigMD : public CameraDialog {
    Q_OBJECT
public:
    // clientIp, clientPhone: where the camera sends its motion events (the chosen interface and
    // [SIP] PHONE). areaShot: the view's picture for the area dialogs (may be empty).
    DlgConfigMD(const camera::MdParams& reply, std::string clientIp, std::string clientPhone,
                AreaShotRequest areaShot, CameraLink link, QWidget* parent = nullptr);

    camera::MdParams chosen() const;
    // The area dialog of area n (0..2) once opened; the FTP and e-mail dialogs while open.
    DlgConfigMDArea* areaDialog() const { return areaDlg_; }
    DlgConfigFtp* ftpDialog() const { return ftp_; }
    DlgConfigSmtp* smtpDialog() const { return smtp_; }
    void openArea(int n);
    void openFtp();
    void openSmtp();

protected:
    void apply() override;

private:
    camera::MdParams reply_;
    std::string clientIp_, clientPhone_;
    AreaShotRequest areaShot_;
    std::array<camera::MdArea, 3> areas_{};
    QComboBox* sensitivity_;
    QCheckBox* invokeDo_;
    QCheckBox* mail_;
    QCheckBox* ftpCheck_;
    QPointer<DlgConfigMDArea> areaDlg_;
    QPointer<DlgConfigFtp> ftp_;
    QPointer<DlgConfigSmtp> smtp_;
};

}  // namespace orv::client
