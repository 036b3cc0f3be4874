/*
 * Lets the user edit motion detection: a sensitivity level, three rectangles drawn over the view's
 * picture, and the actions taken on motion. DlgConfigMD holds working copies of the areas; an area
 * dialog edits one and hands it back when accepted, but the camera learns of it only through the
 * main dialog's apply(). The area dialog asks for its picture through a callback that may answer
 * late or not at all. The FTP and e-mail dialogs send commands of their own, separate from the
 * motion command, and compare their fields with what fill() last gave them.
 */
#include "client/camera/settings/dlg_config_md.h"

#include "client/shell/texts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

namespace orv::client {

AreaPicture::AreaPicture(const QImage& picture, const camera::MdArea& area, QWidget* parent)
    : QWidget(parent), picture_(picture), area_(area)
{
    setObjectName(QStringLiteral("AreaPicture"));
    // The fixed size lets mouse positions, area coordinates and painted pixels share one scale, so
    // no conversion is needed anywhere in this class.
    setFixedSize(camera::kAreaPictureW, camera::kAreaPictureH);
    setCursor(Qt::CrossCursor);
}

void AreaPicture::setEnabledArea(bool on)
{
    area_.enable = on ? 1 : 0;
    update();
}

void AreaPicture::setPicture(const QImage& picture)
{
    // Scaling once here spares paintEvent() from doing it at every repaint during a drag. The
    // aspect ratio is ignored so that the picture covers the whole surface on which areas are
    // measured.
    picture_ = picture.isNull() ? QImage()
                                : picture.scaled(camera::kAreaPictureW, camera::kAreaPictureH, Qt::IgnoreAspectRatio,
                                                 Qt::SmoothTransformation);
    update();
}

void AreaPicture::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (picture_.isNull())
        p.fillRect(rect(), QColor(20, 24, 30));
    else
        p.drawImage(rect(), picture_);
    p.setPen(QPen(QColor(90, 90, 90), 1, Qt::DotLine));
    p.drawRect(0, 0, camera::kAreaMaxX, camera::kAreaMaxY);
    // An area without width or height is not drawn. A disabled one is still shown, in grey instead
    // of red, so its position can be seen and is kept for later; the fill is mostly transparent
    // (alpha 50 of 255) to leave the picture visible.
    if (area_.w > 0 && area_.h > 0) {
        const QColor c = area_.enable ? QColor(255, 60, 60) : QColor(160, 160, 160);
        p.setPen(QPen(c, 2));
        p.setBrush(QColor(c.red(), c.green(), c.blue(), 50));
        p.drawRect(area_.x, area_.y, area_.w, area_.h);
    }
}

void AreaPicture::mousePressEvent(QMouseEvent* e)
{
    // Only the left button starts a drag; the move and release handlers do nothing until dragging_
    // is set.
    if (e->button() != Qt::LeftButton) return;
    start_ = e->position().toPoint();
    dragging_ = true;
}

void AreaPicture::mouseMoveEvent(QMouseEvent* e)
{
    if (!dragging_) return;
    const QPoint p = e->position().toPoint();
    // The rectangle is rebuilt from the fixed start point at every move, so it can shrink as well
    // as grow. Positions may lie outside the widget, because Qt keeps sending moves to the widget
    // where the button was pressed; they are passed on as they are. The enable flag is carried
    // over, so drawing does not switch the area on or off.
    area_ = camera::areaFromDrag(start_.x(), start_.y(), p.x(), p.y(), area_.enable);
    update();
}

void AreaPicture::mouseReleaseEvent(QMouseEvent* e)
{
    if (!dragging_) return;
    // Takes the release point as the final corner. It must run before dragging_ is cleared, or the
    // move handler would return at once. A click without movement also comes through here, with
    // both corners equal, and replaces the old area.
    mouseMoveEvent(e);
    dragging_ = false;
}

DlgConfigMDArea::DlgConfigMDArea(int number, const camera::MdArea& area, const AreaShotRequest& request,
                                 QWidget* parent, int waitMs)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("DlgConfigMDArea"));
    // number counts from 0 and is added to the first area's text entry, so the three entries must
    // stay consecutive: 2 gives the third area's name.
    setWindowTitle(txt(tx::SetDetectionArea) + QStringLiteral(" - ") + txt(tx::Area1 + number));
    setWindowModality(Qt::WindowModal);
    setStyleSheet(CameraDialog::style());
    auto* top = new QVBoxLayout(this);
    picture_ = new AreaPicture(QImage(), area, this);
    top->addWidget(picture_);
    status_ = new QLabel(txt(tx::WaitingForPicture));
    status_->setObjectName(QStringLiteral("PictureStatus"));
    status_->setWordWrap(true);
    top->addWidget(status_);
    auto* row = new QHBoxLayout;
    enable_ = new QRadioButton(txt(tx::Enable));
    enable_->setObjectName(QStringLiteral("Enable"));
    auto* disable = new QRadioButton(txt(tx::Disable));
    disable->setObjectName(QStringLiteral("Disable"));
    (area.enable ? enable_ : disable)->setChecked(true);
    // Connected after the initial check, since the picture already got its flag with the area. One
    // connection is enough: choosing Disable unchecks Enable, which emits toggled(false).
    connect(enable_, &QRadioButton::toggled, picture_, &AreaPicture::setEnabledArea);
    row->addWidget(enable_);
    row->addWidget(disable);
    row->addStretch(1);
    auto* ok = new QPushButton(txt(tx::Apply));
    ok->setObjectName(QStringLiteral("Apply"));
    auto* cancel = new QPushButton(txt(tx::Cancel));
    cancel->setObjectName(QStringLiteral("Cancel"));
    row->addWidget(ok);
    row->addWidget(cancel);
    top->addLayout(row);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // The answer may come after the dialog was closed and deleted. The guarded pointer is then
    // null and the answer is dropped.
    QPointer<DlgConfigMDArea> self(this);
    AreaShotDone done = [self](const QString& path, const QString& error) {
        if (self) self->shotArrived(path, error);
    };
    // An empty request and a refused one end the same way: the reason is shown and no timer is
    // started, as no answer will follow.
    if (!request || !request(std::move(done))) {
        noPicture(txt(tx::ViewShowsNoCamera));
        return;
    }
    // The picture may already be there if the request answered during the call. The timer is tied
    // to this dialog, so it does not fire after the dialog is destroyed.
    if (!arrived_)
        QTimer::singleShot(waitMs, this, [this] {
            if (!arrived_) noPicture(txt(tx::NoPictureInTime));
        });
}

void DlgConfigMDArea::shotArrived(const QString& path, const QString& error)
{
    if (path.isEmpty()) {
        noPicture(error);
        return;
    }
    const QImage shot(path);
    // A path alone is no proof of a picture: a file that cannot be loaded is reported like a
    // missing one and leaves arrived_ false.
    if (shot.isNull()) {
        noPicture(txt(tx::CannotBeRead).arg(path));
        return;
    }
    // Also when it comes after the wait: the real picture replaces the plain background.
    arrived_ = true;
    picture_->setPicture(shot);
    status_->clear();
    status_->hide();
}

void DlgConfigMDArea::noPicture(const QString& why)
{
    // Once a picture is shown, a later failure must not bring the status line back.
    if (arrived_) return;
    status_->setText(txt(tx::NoPictureFromCamera).arg(why));
    status_->show();
}

QString DlgConfigMDArea::pictureStatus() const { return status_->text(); }

camera::MdArea DlgConfigMDArea::area() const
{
    camera::MdArea a = picture_->area();
    // The radio button decides the flag, which is therefore exactly 0 or 1 whatever number the
    // camera had reported.
    a.enable = enable_->isChecked() ? 1 : 0;
    return a;
}

DlgConfigFtp::DlgConfigFtp(CameraLink link, QWidget* parent) : CameraDialog(tx::FtpSetting, std::move(link), parent)
{
    setObjectName(QStringLiteral("DlgConfigFtp"));
    auto* top = new QVBoxLayout(this);
    auto* g = new QGridLayout;
    server_ = textEdit(QStringLiteral("Server"));
    user_ = textEdit(QStringLiteral("Username"));
    password_ = textEdit(QStringLiteral("Password"), 63, true);
    const std::pair<int, QLineEdit*> rows[] = {{tx::Server, server_}, {tx::Username, user_}, {tx::Password, password_}};
    int r = 0;
    for (const auto& [entry, e] : rows) {
        g->addWidget(label(entry), r, 0);
        g->addWidget(e, r++, 1);
    }
    top->addLayout(g);
    addApplyCancel(top);
}

void DlgConfigFtp::fill(const camera::FtpParams& f)
{
    // Kept for apply(): after the camera's values are filled in, Apply sends only if the user
    // changed one of them. A second fill() overwrites what was typed.
    filled_ = f;
    server_->setText(QString::fromStdString(f.server));
    user_->setText(QString::fromStdString(f.user));
    password_->setText(QString::fromStdString(f.password));
}

camera::FtpParams DlgConfigFtp::chosen() const
{
    return {server_->text().toStdString(), user_->text().toStdString(), password_->text().toStdString()};
}

void DlgConfigFtp::apply()
{
    const camera::FtpParams f = chosen();
    if (!(f == filled_)) sendToCamera(camera::cmdSetFtp(f));
}

DlgConfigSmtp::DlgConfigSmtp(CameraLink link, QWidget* parent) : CameraDialog(tx::EmailSettingItem, std::move(link), parent)
{
    setObjectName(QStringLiteral("DlgConfigSmtp"));
    setWindowTitle(txt(tx::EmailSetting));
    auto* top = new QVBoxLayout(this);
    auto* g = new QGridLayout;
    // The position in these tables is the field's index throughout the class. fill() and chosen()
    // rely on the same order, so a field moved here must be moved there too.
    const int entries[9] = {tx::Server, tx::Username, tx::Password, tx::MailFrom, tx::MailTo, tx::MailTo2, tx::MailTo3, tx::Subject, tx::Message};
    const char* names[9] = {"Server", "Username", "Password", "From", "To", "To2", "To3", "Subject", "Message"};
    for (int i = 0; i < 9; ++i) {
        // The message and subject are short on the camera.
        auto* e = textEdit(QString::fromLatin1(names[i]), i >= 7 ? 20 : 63, i == 2);
        edits_[static_cast<size_t>(i)] = e;
        g->addWidget(label(entries[i]), i, 0);
        g->addWidget(e, i, 1);
    }
    g->addWidget(label(tx::TwentyCharactersMax), 9, 1);
    top->addLayout(g);
    addApplyCancel(top);
}

void DlgConfigSmtp::fill(const camera::SmtpParams& s)
{
    filled_ = s;
    // Pointers avoid copying nine strings; they stay valid because s outlives the loop.
    const std::string* v[9] = {&s.server, &s.user, &s.password, &s.from, &s.to, &s.to2, &s.to3, &s.subject, &s.message};
    for (size_t i = 0; i < 9; ++i) edits_[i]->setText(QString::fromStdString(*v[i]));
}

camera::SmtpParams DlgConfigSmtp::chosen() const
{
    auto t = [this](size_t i) { return edits_[i]->text().toStdString(); };
    // Filled by position, so the order must match the members of SmtpParams.
    return {t(0), t(1), t(2), t(3), t(4), t(5), t(6), t(7), t(8)};
}

void DlgConfigSmtp::apply()
{
    const camera::SmtpParams s = chosen();
    if (!(s == filled_)) sendToCamera(camera::cmdSetSmtp(s));
}

DlgConfigMD::DlgConfigMD(const camera::MdParams& reply, std::string clientIp, std::string clientPhone,
                         AreaShotRequest areaShot, CameraLink link, QWidget* parent)
    : CameraDialog(tx::MotionDetectSetting, std::move(link), parent),
      reply_(reply),
      clientIp_(std::move(clientIp)),
      clientPhone_(std::move(clientPhone)),
      areaShot_(std::move(areaShot)),
      areas_(reply.areas)
{
    setObjectName(QStringLiteral("DlgConfigMD"));
    auto* top = new QVBoxLayout(this);
    auto* g = new QGridLayout;
    sensitivity_ = combo(texts({tx::Low, tx::Medium, tx::High}), QStringLiteral("Sensitivity"));
    // The camera's numbers are reduced to one of three levels. chosen() turns the level back into
    // numbers, so values between two presets come back as those of the chosen preset.
    sensitivity_->setCurrentIndex(static_cast<int>(camera::sensitivityOf(reply.sens)));
    g->addWidget(label(tx::Sensitivity), 0, 0);
    g->addWidget(sensitivity_, 0, 1);
    top->addLayout(g);

    auto* areaBox = new QGroupBox(txt(tx::AreaOfDetection));
    auto* ar = new QHBoxLayout(areaBox);
    for (int i = 0; i < 3; ++i) {
        auto* b = new QPushButton(txt(tx::Area1 + i));
        b->setObjectName(QStringLiteral("Area%1").arg(i + 1));
        connect(b, &QPushButton::clicked, this, [this, i] { openArea(i); });
        ar->addWidget(b);
    }
    top->addWidget(areaBox);

    auto* action = new QGroupBox(txt(tx::ServerAction));
    auto* ag = new QGridLayout(action);
    invokeDo_ = new QCheckBox(txt(tx::InvokeDo));
    invokeDo_->setObjectName(QStringLiteral("InvokeDo"));
    invokeDo_->setChecked(reply.invokeDo != 0);
    mail_ = new QCheckBox(txt(tx::SendEmail));
    mail_->setObjectName(QStringLiteral("SendEmail"));
    mail_->setChecked(reply.sendMail != 0);
    ftpCheck_ = new QCheckBox(txt(tx::SendFtp));
    ftpCheck_->setObjectName(QStringLiteral("SendFtp"));
    ftpCheck_->setChecked(reply.sendFtp != 0);
    auto* mailSet = new QPushButton(txt(tx::EmailSettingItem));
    mailSet->setObjectName(QStringLiteral("EmailSetting"));
    auto* ftpSet = new QPushButton(txt(tx::FtpSettingItem));
    ftpSet->setObjectName(QStringLiteral("FtpSetting"));
    connect(mailSet, &QPushButton::clicked, this, &DlgConfigMD::openSmtp);
    connect(ftpSet, &QPushButton::clicked, this, &DlgConfigMD::openFtp);
    ag->addWidget(invokeDo_, 0, 0);
    ag->addWidget(mail_, 1, 0);
    ag->addWidget(mailSet, 1, 1);
    ag->addWidget(ftpCheck_, 2, 0);
    ag->addWidget(ftpSet, 2, 1);
    top->addWidget(action);
    addApplyCancel(top);
}

void DlgConfigMD::openArea(int n)
{
    // Other numbers are ignored, which keeps the index into areas_ valid.
    if (n < 0 || n > 2) return;
    auto* d = new DlgConfigMDArea(n, areas_[static_cast<size_t>(n)], areaShot_, this);
    d->setAttribute(Qt::WA_DeleteOnClose);
    // Only an accepted dialog changes the working copy. d can still be read here, because closing
    // a dialog deletes it later from the event loop, not during the signal.
    connect(d, &QDialog::accepted, this, [this, d, n] { areas_[static_cast<size_t>(n)] = d->area(); });
    areaDlg_ = d;
    d->open();
}

void DlgConfigMD::openFtp()
{
    if (!cameraPresent()) {
        cameraGone();
        return;
    }
    // The dialog is stored and opened before the query leaves, so ftpDialog() already has a target
    // when the reply comes.
    ftp_ = new DlgConfigFtp(link_, this);
    ftp_->open();
    link_.send(camera::kQueryFtp);
}

void DlgConfigMD::openSmtp()
{
    if (!cameraPresent()) {
        cameraGone();
        return;
    }
    // Same order as in openFtp(): first the dialog, then the query whose reply fills it.
    smtp_ = new DlgConfigSmtp(link_, this);
    smtp_->open();
    link_.send(camera::kQuerySmtp);
}

camera::MdParams DlgConfigMD::chosen() const
{
    camera::MdParams m;
    m.sens = camera::sensitivityValues(static_cast<camera::Sensitivity>(sensitivity_->currentIndex()));
    m.sensitivityExtra = camera::kMdSensitivityExtra;
    m.areas = areas_;
    // The address and phone come from this client, not from the reply, so the command names this
    // client as receiver even if the camera had reported another.
    m.notifyIp = clientIp_;
    m.notifyPhone = clientPhone_;
    m.notifyClient = camera::kNotifyClient;
    m.invokeDo = invokeDo_->isChecked() ? 1 : 0;
    m.sendMail = mail_->isChecked() ? 1 : 0;
    m.sendFtp = ftpCheck_->isChecked() ? 1 : 0;
    return m;
}

void DlgConfigMD::apply()
{
    const camera::MdParams m = chosen();
    if (!m.sameSettings(reply_)) sendToCamera(camera::cmdSetMd(m));
}

}  // namespace orv::client
