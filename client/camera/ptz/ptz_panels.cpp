/*
 * Builds four small button panels and the holder that shows one of them at a time. A click makes a
 * command string and passes it to the send function that the holder gave each panel; no answer
 * comes back here. Each constructor fixes the buttons, their object names and their places, then
 * calls applyTexts() for the words. Calling the holder's applyTexts() later reads the words again
 * for all four panels, hidden ones included.
 */
#include "client/camera/ptz/ptz_panels.h"

#include "client/camera/command/camera_settings.h"
#include "client/camera/dialog/camera_dialog.h"
#include "client/shell/texts.h"

#include <QComboBox>
#include <QGridLayout>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace orv::client {
namespace {

// Strong focus lets the button be reached by Tab as well as by a click.
QPushButton* button(const QString& text, const QString& name, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setFocusPolicy(Qt::StrongFocus);
    return b;
}

// Grid buttons by keypad direction, then zoom in, focus, zoom out; their tooltips are the
// language entries from tx::UpLeft on, in the same order.
constexpr int kDirections[9] = {7, 8, 9, 4, 5, 6, 1, 2, 3};
// The first nine names follow kDirections, so entry 3, LeftButton, sends direction 4; the last
// three form the fourth column.
const char* const kButtonNames[12] = {"UpLeftButton",   "UpButton",     "UpRightButton",  "LeftButton",
                                      "HomeButton",     "RightButton",  "DownLeftButton", "DownButton",
                                      "DownRightButton", "ZoomInButton", "FocusButton",    "ZoomOutButton"};
const char* const kArrows[12] = {"\u2196", "\u2191", "\u2197", "\u2190", "\u2302", "\u2192",
                                 "\u2199", "\u2193", "\u2198", "+",      "F",      "\u2212"};
// Added to the speed list's index, so the three entries give speeds 1, 2 and 3.
constexpr int kSpeedLow = 1;
// Four buttons and three gaps of 2 take 4 * 30 + 3 * 2 = 126 pixels of the 134 in
// PtzPanels::kWidth.
constexpr int kButton = 30, kButtonH = 28;  // four across fit the side panel's column

}  // namespace

DlgPtz::DlgPtz(PtzSend send, QWidget* parent) : QWidget(parent), send_(std::move(send))
{
    setObjectName(QStringLiteral("DlgPtz"));
    auto* top = new QVBoxLayout(this);
    top->setContentsMargins(0, 0, 0, 0);
    // The list stays empty until applyTexts() at the end of the constructor fills it.
    speed_ = new QComboBox;
    speed_->setObjectName(QStringLiteral("SpeedList"));
    top->addWidget(speed_);
    auto* g = new QGridLayout;
    g->setSpacing(2);
    for (int i = 0; i < 12; ++i) {
        auto* b = button(QString::fromUtf8(kArrows[i]), QString::fromLatin1(kButtonNames[i]), this);
        b->setFixedSize(kButton, kButtonH);
        buttons_[static_cast<size_t>(i)] = b;
        // The direction buttons fill a 3 by 3 block, i = 5 at row 1, column 2. The others go down
        // column 3, i = 10 at row 1, and get their commands after the loop.
        if (i < 9) {
            g->addWidget(b, i / 3, i % 3);
            const int dir = kDirections[i];
            connect(b, &QPushButton::clicked, this, [this, dir] {
                // The speed is read at the moment of the click, so a new choice in the list counts
                // from the next click on.
                send_(camera::cmdPtzTurn(dir, speed_->currentIndex() + kSpeedLow));
            });
        } else {
            g->addWidget(b, i - 9, 3);
        }
    }
    connect(buttons_[9], &QPushButton::clicked, this, [this] { send_(camera::cmdPtzZoom(1)); });
    connect(buttons_[10], &QPushButton::clicked, this, [this] { send_(camera::kPtzFocus); });
    connect(buttons_[11], &QPushButton::clicked, this, [this] { send_(camera::cmdPtzZoom(0)); });
    top->addLayout(g);
    top->addStretch(1);
    applyTexts();
}

void DlgPtz::applyTexts()
{
    // clear() drops the selection, so it is saved first and restored after the refill. On the
    // first call the list is empty, sel is -1, and the lowest speed is chosen.
    const int sel = speed_->currentIndex();
    speed_->clear();
    speed_->addItems({txt(tx::Low), txt(tx::Medium), txt(tx::High)});
    speed_->setCurrentIndex(sel < 0 ? 0 : sel);
    for (int i = 0; i < 12; ++i) {
        buttons_[static_cast<size_t>(i)]->setToolTip(txt(tx::UpLeft + i));
        buttons_[static_cast<size_t>(i)]->setAccessibleName(txt(tx::UpLeft + i));
    }
}

DlgPreset::DlgPreset(PtzSend send, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DlgPreset"));
    auto* g = new QGridLayout(this);
    g->setContentsMargins(0, 0, 0, 0);
    g->setSpacing(2);
    for (int n = 1; n <= 16; ++n) {
        auto* b = button(QString::number(n), QStringLiteral("Preset%1").arg(n), this);
        b->setFixedSize(kButton, kButtonH);
        buttons_[static_cast<size_t>(n - 1)] = b;
        // Four to a row: button 7 lands at row 1, column 2.
        g->addWidget(b, (n - 1) / 4, (n - 1) % 4);
        // Each handler holds its own copy of send and of n, so this panel keeps no send member.
        connect(b, &QPushButton::clicked, this, [send, n] { send(camera::cmdPtzPresetGo(n)); });
    }
    // Row 4 is the empty one below the buttons; it takes the spare height and keeps them at the
    // top.
    g->setRowStretch(4, 1);
    applyTexts();
}

void DlgPreset::applyTexts()
{
    // The numbers alone say little to a screen reader: "Preset 4".
    for (size_t i = 0; i < buttons_.size(); ++i) {
        buttons_[i]->setAccessibleName(QStringLiteral("%1 %2").arg(txt(tx::Preset), QString::number(i + 1)));
        buttons_[i]->setToolTip(buttons_[i]->accessibleName());
    }
}

DlgCruise::DlgCruise(PtzSend send, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DlgCruise"));
    auto* g = new QGridLayout(this);
    g->setContentsMargins(0, 0, 0, 0);
    g->setSpacing(3);
    for (int p = 1; p <= 5; ++p) {
        // The letter is both label and object name: p = 3 gives "C". It is not taken from the
        // language texts.
        const QString name(QChar('A' + p - 1));
        auto* b = new QPushButton(name, this);
        b->setObjectName(name);
        b->setFocusPolicy(Qt::StrongFocus);
        paths_[static_cast<size_t>(p - 1)] = b;
        g->addWidget(b, (p - 1) / 3, (p - 1) % 3);
        connect(b, &QPushButton::clicked, this, [send, p] { send(camera::cmdPtzCruiseStart(p)); });
    }
    stop_ = new QPushButton(this);
    stop_->setObjectName(QStringLiteral("Stop"));
    stop_->setFocusPolicy(Qt::StrongFocus);
    // Path 5 ends at row 1, column 1, which leaves this cell free for Stop.
    g->addWidget(stop_, 1, 2);
    g->setRowStretch(2, 1);
    connect(stop_, &QPushButton::clicked, this, [send] { send(camera::cmdPtzCruiseStop()); });
    applyTexts();
}

void DlgCruise::applyTexts()
{
    stop_->setText(txt(tx::Stop));
    // The letters on the path buttons stay as they are and are reused to build the spoken name and
    // the tooltip.
    for (QPushButton* b : paths_) {
        b->setAccessibleName(QStringLiteral("%1 %2").arg(txt(tx::Cruise), b->text()));
        b->setToolTip(b->accessibleName());
    }
}

DlgAutoPan::DlgAutoPan(PtzSend send, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DlgAutoPan"));
    auto* top = new QVBoxLayout(this);
    top->setContentsMargins(0, 0, 0, 0);
    // Both buttons start without a caption; applyTexts() sets it, while the object names stay
    // fixed.
    start_ = button(QString(), QStringLiteral("StartButton"), this);
    stop_ = button(QString(), QStringLiteral("StopButton"), this);
    top->addWidget(start_);
    top->addWidget(stop_);
    top->addStretch(1);
    connect(start_, &QPushButton::clicked, this, [send] { send(camera::cmdPtzAutoPan(true)); });
    connect(stop_, &QPushButton::clicked, this, [send] { send(camera::cmdPtzAutoPan(false)); });
    applyTexts();
}

void DlgAutoPan::applyTexts()
{
    start_->setText(txt(tx::StartCruise));
    stop_->setText(txt(tx::Stop));
}

PtzPanels::PtzPanels(PtzSend send, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PtzPanels"));
    setFixedSize(kWidth, kHeight);
    // A QWidget subclass needs this attribute for its style sheet background to be painted.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(CameraDialog::style());
    // The order is a contract: showPanel() takes these positions as its index, and applyTexts()
    // casts each one to its type.
    panels_ = {new DlgPtz(send, this), new DlgPreset(send, this), new DlgCruise(send, this),
               new DlgAutoPan(send, this)};
    // All four lie on the same rectangle without a layout, so showPanel() must leave just one
    // visible.
    for (QWidget* p : panels_) p->setGeometry(0, 0, kWidth, kHeight);
    showPanel(0);
}

void PtzPanels::showPanel(int index)
{
    // An index outside 0..3 is ignored: the visible panel and current_ stay as they were.
    if (index < 0 || index > 3) return;
    current_ = index;
    for (int i = 0; i < 4; ++i) panels_[static_cast<size_t>(i)]->setVisible(i == index);
}

void PtzPanels::applyTexts()
{
    // The static casts are unchecked and hold only as long as the order set in the constructor
    // does.
    static_cast<DlgPtz*>(panels_[0])->applyTexts();
    static_cast<DlgPreset*>(panels_[1])->applyTexts();
    static_cast<DlgCruise*>(panels_[2])->applyTexts();
    static_cast<DlgAutoPan*>(panels_[3])->applyTexts();
}

}  // namespace orv::client
