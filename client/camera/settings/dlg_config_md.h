#pragma once
// "Motion Detect Setting" with its three detection areas ("Set Detection Area") and the FTP and
// e-mail settings it opens. The FTP and e-mail dialogs open at once and are filled when the
// camera's reply to their query arrives (fill()).
#include "client/camera/command/camera_settings.h"
#include "client/camera/settings/camera_dialog.h"

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <array>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;

namespace orv::client {

// The drawing surface of the area dialog: the picture with the rectangle, dragged with the mouse.
class AreaPicture : public QWidget {
    Q_OBJECT
public:
    AreaPicture(const QImage& picture, const camera::MdArea& area, QWidget* parent = nullptr);
    const camera::MdArea& area() const { return area_; }
    void setEnabledArea(bool on);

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
    // picture: the view's picture, shown at 320 x 240 (also written to "mdshot.bmp" in the
    // client's working folder when picturePath is not empty).
    DlgConfigMDArea(int number, const camera::MdArea& area, const QImage& picture, const QString& picturePath,
                    QWidget* parent = nullptr);
    camera::MdArea area() const;
    AreaPicture* picture() const { return picture_; }

private:
    AreaPicture* picture_;
    QRadioButton* enable_;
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
    // [SIP] PHONE). picture: the view's current picture for the area dialogs.
    DlgConfigMD(const camera::MdParams& reply, std::string clientIp, std::string clientPhone,
                std::function<QImage()> picture, CameraLink link, QWidget* parent = nullptr);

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
    std::function<QImage()> picture_;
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
