/*
 * Draws event marks and the export part over an ordinary Qt slider. The setters store picture
 * numbers and ask for a repaint; paintEvent() turns them into pixels through xOf(). Picture
 * numbers are used directly as slider values, so the slider's range must be in pictures.
 */
#include "client/player/timeline_slider.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>

namespace orv::client {

namespace {
constexpr int kMarkHeight = 4;   // the event marks above the groove's middle
constexpr int kPartHeight = 3;   // the export part at the bottom
const QColor kMarkColour(230, 120, 0);
const QColor kPartColour(40, 110, 220);
}  // namespace

TimelineSlider::TimelineSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

void TimelineSlider::setMarks(std::vector<player::TimelineMark> marks)
{
    marks_ = std::move(marks);
    update();
}

void TimelineSlider::setPart(std::optional<uint32_t> first, std::optional<uint32_t> last)
{
    partFirst_ = first;
    partLast_ = last;
    update();
}

void TimelineSlider::clearTimeline()
{
    marks_.clear();
    partFirst_.reset();
    partLast_.reset();
    update();
}

int TimelineSlider::xOf(uint32_t picture) const
{
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    // The handle's centre travels the groove's width less one handle, starting half a handle in.
    // With a groove of 210 from x = 0, a handle of 10 and a range of 0 to 100, picture 50 lies at
    // 5 + 100 = 105.
    const int span = std::max(1, groove.width() - handle.width());
    return groove.left() + handle.width() / 2 +
           QStyle::sliderPositionFromValue(minimum(), maximum(), int(picture), span);
}

void TimelineSlider::paintEvent(QPaintEvent* e)
{
    // The slider paints first, otherwise it would cover the marks.
    QSlider::paintEvent(e);
    if (marks_.empty() && !partFirst_ && !partLast_) return;
    QPainter p(this);
    const int mid = height() / 2;
    for (const player::TimelineMark& m : marks_) {
        // At least 2 pixels wide, so a short event in a long recording stays visible.
        const int x0 = xOf(m.first), x1 = std::max(xOf(m.last), x0 + 2);
        p.fillRect(QRect(x0, mid - kMarkHeight - 2, x1 - x0, kMarkHeight), kMarkColour);
    }
    if (partFirst_ || partLast_) {
        // An unset end reaches to that end of the slider.
        const int x0 = xOf(partFirst_.value_or(uint32_t(minimum())));
        const int x1 = std::max(xOf(partLast_.value_or(uint32_t(maximum()))), x0 + 2);
        p.fillRect(QRect(x0, height() - kPartHeight, x1 - x0, kPartHeight), kPartColour);
    }
}

}  // namespace orv::client
