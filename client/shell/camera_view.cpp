/*
 * Draws one camera tile: a title strip, the picture or a placeholder, and the alarm and recording
 * marks. Setters store state and ask for a repaint, and paintEvent() builds the whole tile from
 * that state. The selection is shared by all views through two file-level variables, so selecting
 * one tile must also repaint the one that loses it. The number shown to the user is the index plus
 * one.
 */
#include "client/shell/camera_view.h"

#include "client/shell/texts.h"

#include <QMouseEvent>
#include <QPainter>

namespace orv::client {
namespace {
// -1 stands for no selection in both.
int g_selectedView = -1;
int g_selectedCall = -1;
}  // namespace

QString titleText(int index, const QString& name, const QString& phone, const QString& ip,
                  const QString& stats, const CaptionFlags& flags)
{
    const QString n = flags.name ? (name.isEmpty() ? phone : name) : QString();
    // An address of a single character is treated as none.
    const QString i = flags.ip && ip.size() > 1 ? ip : QString();
    const QString s = flags.stats ? stats : QString();
    return QStringLiteral("%1. %2  %3  %4").arg(index + 1).arg(n, i, s);
}

CameraView::CameraView(int index, QWidget* parent) : QWidget(parent), index_(index)
{
    setObjectName(QStringLiteral("CameraView%1").arg(index));
    // Qt no longer clears the background, so paintEvent() has to cover every pixel; its first
    // fillRect() does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    updateAccessibleName();
}

void CameraView::updateAccessibleName()
{
    const QString pattern = txt(tx::CameraViewName);
    if (pattern.isEmpty()) return;  // no language chosen yet: the window names its views once it is
    const QString base = pattern.arg(index_ + 1);
    const QString camera = cameraName();
    setAccessibleName(camera.isEmpty() ? base : QStringLiteral("%1: %2").arg(base, camera));
}

void CameraView::setRecordingBadge(bool on)
{
    if (recordBadge_ == on) return;
    recordBadge_ = on;
    update();
}

int CameraView::selectedView() { return g_selectedView; }
int CameraView::selectedCall() { return g_selectedCall; }
void CameraView::clearSelection()
{
    g_selectedView = -1;
    g_selectedCall = -1;
}

void CameraView::setCamera(int tableIndex, const QString& name, const QString& phone, const QString& ip)
{
    tableIndex_ = tableIndex;
    name_ = name;
    phone_ = phone;
    ip_ = ip;
    // Needed wherever the camera's name may change, or screen readers keep announcing the former
    // one.
    updateAccessibleName();
    update();
}

void CameraView::assignSession(int call, int tableIndex)
{
    call_ = call;
    tableIndex_ = tableIndex;
    update();
}

void CameraView::clearCamera()
{
    call_ = 0;
    tableIndex_ = -1;
    name_.clear();
    phone_.clear();
    ip_.clear();
    stats_.clear();
    picture_ = QImage();
    updateAccessibleName();
    update();
}

void CameraView::setNameText(const QString& name)
{
    name_ = name;
    updateAccessibleName();
    update();
}

void CameraView::setStatsText(const QString& stats)
{
    stats_ = stats;
    update();
}

void CameraView::setCaptionFlags(const CaptionFlags& f)
{
    flags_ = f;
    update();
}

// There is no stored rectangle to refresh: videoRect() works from the current size at each call.
void CameraView::recomputeRect() { update(); }

// Drops the picture and statistics but keeps the camera's texts, call and table index, which
// clearCamera() resets too.
void CameraView::stopView()
{
    picture_ = QImage();
    stats_.clear();
    update();
}

void CameraView::setPicture(const QImage& img)
{
    picture_ = img;
    // The title strip is left out of the repaint; the alarm text and recording badge lie over the
    // video and are redrawn with it.
    update(videoRect());
}

void CameraView::setAlarm(bool on)
{
    if (alarm_ == on) return;
    alarm_ = on;
    update();
}

QString CameraView::title() const
{
    const QString caption = titleText(index_, name_, phone_, ip_, stats_, flags_);
    // The session's state shows whatever the caption flags say: a failure is never hidden.
    return session_.isEmpty() ? caption : caption.trimmed() + QStringLiteral("  \u2014 ") + session_;
}

void CameraView::setSessionText(const QString& text)
{
    if (session_ == text) return;
    session_ = text;
    update(0, 0, width(), kTitleHeight);
}

bool CameraView::isSelected() const { return g_selectedView == index_; }

QRect CameraView::videoRect() const
{
    // The title strip takes the place of a top border, so the frame width is subtracted twice
    // across but once down.
    return QRect(kFrameWidth, kTitleHeight, width() - 2 * kFrameWidth, height() - kTitleHeight - kFrameWidth);
}

bool CameraView::select()
{
    if (isSelected()) return false;
    const int previous = g_selectedView;
    g_selectedView = index_;
    // call_ uses 0 for no session while the shared value uses -1, hence the conversion.
    g_selectedCall = call_ ? call_ : -1;
    // Only direct children of the same parent are searched for the former tile; a previous value
    // of -1 normally matches none.
    if (auto* p = parentWidget()) {
        for (auto* v : p->findChildren<CameraView*>(QString(), Qt::FindDirectChildrenOnly))
            if (v->index() == previous) v->update();
    }
    update();
    emit selected(index_);
    return true;
}

void CameraView::mousePressEvent(QMouseEvent* e)
{
    // Emitted for any button and before the selection changes, so listeners hear pressed() ahead
    // of selected().
    emit pressed();
    if (e->button() == Qt::LeftButton) select();
    QWidget::mousePressEvent(e);
}

void CameraView::mouseDoubleClickEvent(QMouseEvent* e)
{
    // No select() is needed here: Qt delivers the first click as an ordinary press, which has
    // already selected the tile.
    if (e->button() == Qt::LeftButton) emit doubleClicked(index_);
}

void CameraView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QColor frame = isSelected() ? QColor(0x21, 0x41, 0x4B) : QColor(70, 70, 70);
    p.fillRect(rect(), frame);
    const QRect video = videoRect();
    if (!picture_.isNull()) {
        // The image is stretched to the rectangle, whatever its own proportions.
        p.drawImage(video, picture_);
    } else {
        QLinearGradient g(video.topLeft(), video.bottomLeft());
        g.setColorAt(0, QColor(18, 20, 24));
        g.setColorAt(1, QColor(30, 34, 40));
        p.fillRect(video, g);
        // A quiet camera glyph in the middle of an empty tile.
        const int s = qMin(video.width(), video.height()) / 5;
        // Left out when the shorter side is under 45 pixels. At 320 by 240, s is 48: the body is
        // 72 wide, from 48 left of the centre to 24 right of it, where the lens begins.
        if (s > 8) {
            const QPoint c = video.center();
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(QColor(70, 78, 90), 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRect(c.x() - s, c.y() - s / 2, 2 * s * 3 / 4, s), 4, 4);
            QPolygon lens;
            lens << QPoint(c.x() + s / 2, c.y() - s / 4) << QPoint(c.x() + s, c.y() - s / 2)
                 << QPoint(c.x() + s, c.y() + s / 2) << QPoint(c.x() + s / 2, c.y() + s / 4);
            p.drawPolygon(lens);
        }
    }
    p.setPen(QColor(0xE6, 0xE6, 0xE6));
    QFont f = font();
    f.setPixelSize(12);
    p.setFont(f);
    p.drawText(QRect(6, 0, width() - 12, kTitleHeight), Qt::AlignVCenter | Qt::AlignLeft, title());
    if (alarm_) {
        p.setPen(Qt::red);
        // The text's baseline is 35 pixels down, placing it under the recording plate, which
        // covers 4 to 24. It is drawn before the badge changes the font.
        p.drawText(video.topLeft() + QPoint(5, 35), txt(tx::IncomingCall));
    }
    if (recordBadge_) {
        // A badge readable without its colour: a filled dot and the word on a solid plate, over
        // the corner where the picture's own small mark is.
        QFont bold = font();
        bold.setPixelSize(13);
        bold.setBold(true);
        p.setFont(bold);
        const QString word = txt(tx::Rec);
        const int dot = 9;
        // The dot takes pixels 5 to 14 and the word starts at 18, so the extra 16 leaves 7 pixels
        // to the right of the word.
        const int w = p.fontMetrics().horizontalAdvance(word) + dot + 16;
        const QRect plate(video.x() + 4, video.y() + 4, w, 20);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 1));
        p.setBrush(QColor(190, 20, 20));
        p.drawRoundedRect(plate, 4, 4);
        p.setBrush(Qt::white);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRect(plate.x() + 5, plate.center().y() - dot / 2, dot, dot));
        p.setPen(Qt::white);
        p.drawText(plate.adjusted(dot + 9, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, word);
    }
}

}  // namespace orv::client
