/*
 * Builds the two dialogs that change a camera's stored PTZ setup and turns what their widgets show
 * into camera commands. The preset dialog steers the camera with its arrow and zoom buttons, then
 * saves the position under the chosen number and keeps its own copy of the names in step. The
 * cruise dialog sends a query whenever another path is chosen and repeats it on a timer while the
 * link refuses it. The reply enters through fill(), which sets the combo boxes that path() and
 * steps() read again when saving. Saving in either dialog first goes through ask, and any answer
 * but Yes ends it there.
 */
#include "client/camera/ptz/dlg_ptz_config.h"

#include "client/shell/texts.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace orv::client {
namespace {

// 15 timer ticks of 200 ms make 3000 ms; if one constant changes, the other must follow to keep
// that wait.
constexpr int kRetryMs = 200;
constexpr int kMaxRetries = 15;  // the cruise query waits up to 3 s for the camera's last command

// No is the default button, so a stray Enter saves nothing.
QMessageBox::StandardButton askYesNo(QWidget* parent, const QString& q)
{
    return QMessageBox::question(parent, parent->windowTitle(), q, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No);
}

// The button starts without a parent; it gets one when the layout that holds it is added to the
// dialog's own layout.
QPushButton* namedButton(const QString& text, const char* name)
{
    auto* b = new QPushButton(text);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

}  // namespace

// names is copied into names_, so a save changes this dialog's copy alone, which names() gives
// back.
DlgConfigPreset::DlgConfigPreset(const camera::PresetNames& names, CameraLink link, QWidget* parent)
    : CameraDialog(tx::PresetSetting, std::move(link), parent), names_(names)
{
    setObjectName(QStringLiteral("DlgConfigPreset"));
    ask = [this](const QString& q) { return askYesNo(this, q); };
    auto* top = new QVBoxLayout(this);
    auto* form = new QGridLayout;
    list_ = new QComboBox;
    list_->setObjectName(QStringLiteral("PresetList"));
    // The item index is the preset number minus one: index 0 is preset 1. showName and accept_()
    // both count on this.
    for (int n = 1; n <= 16; ++n) list_->addItem(QString::number(n));
    name_ = textEdit(QStringLiteral("Name"), static_cast<int>(camera::PresetNames::kMaxName));
    form->addWidget(label(tx::Preset), 0, 0);
    form->addWidget(list_, 0, 1);
    form->addWidget(label(tx::NameLabel), 1, 0);
    form->addWidget(name_, 1, 1);
    top->addLayout(form);
    // A combo box reports index -1 when nothing is selected; the check keeps that from being used
    // on names_.
    auto showName = [this](int i) {
        if (i >= 0) name_->setText(QString::fromStdString(names_.names[static_cast<size_t>(i)]));
    };
    connect(list_, &QComboBox::currentIndexChanged, this, showName);
    // The list was filled before the signal was connected, so selecting its first item called
    // nothing and the first name has to be put in here.
    showName(0);

    // Move buttons in a keypad grid, zoom in / middle / out beside it.
    auto* g = new QGridLayout;
    // The three arrays run in parallel, row by row as on a numeric keypad: i = 5 is direction 6,
    // the right arrow, at row 1, column 2. Reordering one means reordering all three.
    const int dirs[9] = {7, 8, 9, 4, 5, 6, 1, 2, 3};
    const char* arrows[9] = {"\u2196", "\u2191", "\u2197", "\u2190", "\u2302", "\u2192", "\u2199", "\u2193", "\u2198"};
    const char* buttonNames[9] = {"UpLeftButton",   "UpButton",       "UpRightButton",
                                  "LeftButton",     "HomeButton",     "RightButton",
                                  "DownLeftButton", "DownButton",     "DownRightButton"};
    for (int i = 0; i < 9; ++i) {
        auto* b = namedButton(QString::fromUtf8(arrows[i]), buttonNames[i]);
        // The texts from tx::UpLeft on must stay consecutive and in grid order, since i is added
        // to the first one.
        b->setToolTip(txt(tx::UpLeft + i));
        b->setFixedSize(34, 30);
        g->addWidget(b, i / 3, i % 3);
        const int dir = dirs[i];
        connect(b, &QPushButton::clicked, this,
                [this, dir] { sendToCamera(camera::cmdPtzTurn(dir, camera::kPresetSpeed)); });
    }
    struct Zoom {
        const char* glyph;
        const char* name;
        int how;  // the argument of Set.PTZ.Zoom
    };
    // From top to bottom the arguments are 1, 2, 0, so they are stored with each button and cannot
    // be taken from the row number.
    const Zoom zooms[3] = {{"+", "ZoomInButton", 1}, {"\u25CB", "ZoomMiddleButton", 2}, {"\u2212", "ZoomOutButton", 0}};
    for (int i = 0; i < 3; ++i) {
        auto* b = namedButton(QString::fromUtf8(zooms[i].glyph), zooms[i].name);
        b->setFixedSize(34, 30);
        g->addWidget(b, i, 3);
        const int how = zooms[i].how;
        connect(b, &QPushButton::clicked, this, [this, how] { sendToCamera(camera::cmdPtzZoom(how)); });
    }
    top->addLayout(g);

    auto* row = new QHBoxLayout;
    auto* acceptB = new QPushButton(txt(tx::Accept));
    acceptB->setObjectName(QStringLiteral("Accept"));
    auto* apply = new QPushButton(txt(tx::Apply));
    apply->setObjectName(QStringLiteral("Apply"));
    auto* close = new QPushButton(txt(tx::Close));
    close->setObjectName(QStringLiteral("Close"));
    row->addWidget(acceptB);
    row->addStretch(1);
    row->addWidget(apply);
    row->addWidget(close);
    top->addLayout(row);
    // Accept runs the save and leaves the dialog open, while Apply and Close only end the dialog,
    // with the accepted and the rejected result.
    connect(acceptB, &QPushButton::clicked, this, &DlgConfigPreset::accept_);
    connect(apply, &QPushButton::clicked, this, &QDialog::accept);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

// The trailing underscore keeps this apart from QDialog::accept(), which closes the dialog.
void DlgConfigPreset::accept_()
{
    if (ask(txt(tx::SavePresetQ)) != QMessageBox::Yes) return;
    const int n = list_->currentIndex() + 1;
    // The result of commandText() is both sent and remembered, so the copy in names_ holds the
    // same text as the command.
    const std::string name = camera::commandText(name_->text().toStdString());
    // The copy changes only if sendToCamera() reports success; otherwise choosing the preset again
    // shows its old name. Preset 4 goes to names[3].
    if (sendToCamera(camera::cmdPtzPresetSave(n, name))) names_.names[static_cast<size_t>(n - 1)] = name;
}

DlgConfigCruise::DlgConfigCruise(const camera::PresetNames& names, CameraLink link, QWidget* parent)
    : CameraDialog(tx::CruiseSetting, std::move(link), parent), names_(names)
{
    setObjectName(QStringLiteral("DlgConfigCruise"));
    ask = [this](const QString& q) { return askYesNo(this, q); };
    auto* top = new QVBoxLayout(this);
    auto* head = new QGridLayout;
    path_ = combo({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D"),
                   QStringLiteral("E")},
                  QStringLiteral("PathList"));
    QStringList secs;
    // The choices are the texts "1" to "60"; fill() looks the camera's value up among them as
    // text.
    for (int s = 1; s <= kMaxDwell; ++s) secs << QString::number(s);
    duration_ = combo(secs, QStringLiteral("DurationList"));
    head->addWidget(label(tx::Cruise), 0, 0);
    head->addWidget(path_, 0, 1);
    head->addWidget(label(tx::Duration), 1, 0);
    head->addWidget(duration_, 1, 1);
    head->addWidget(label(tx::Sec), 1, 2);
    top->addLayout(head);

    auto* g = new QGridLayout;
    g->addWidget(label(tx::Order), 0, 0);
    g->addWidget(label(tx::Preset), 0, 1);
    g->addWidget(label(tx::PresetName), 0, 2);
    // The empty first choice makes the index equal to the preset number: 0 is none, 5 is preset 5.
    QStringList choices{QString()};
    for (int n = 1; n <= 16; ++n) choices << QString::number(n);
    for (int i = 0; i < 16; ++i) {
        auto* c = combo(choices, QStringLiteral("Step%1").arg(i + 1));
        auto* name = new QLabel;
        name->setObjectName(QStringLiteral("StepName%1").arg(i + 1));
        name->setMinimumWidth(120);
        steps_[static_cast<size_t>(i)] = c;
        stepNames_[static_cast<size_t>(i)] = name;
        g->addWidget(new QLabel(QString::number(i + 1)), i + 1, 0);
        g->addWidget(c, i + 1, 1);
        g->addWidget(name, i + 1, 2);
        // Connected after both arrays have their entry, because showName(i) reads steps_[i] and
        // stepNames_[i].
        connect(c, &QComboBox::currentIndexChanged, this, [this, i] { showName(i); });
    }
    g->setVerticalSpacing(2);
    top->addLayout(g);

    auto* row = new QHBoxLayout;
    auto* preview = new QPushButton(txt(tx::Preview));
    preview->setObjectName(QStringLiteral("Preview"));
    preview->setEnabled(false);  // the camera offers no preview of a path
    auto* acceptB = new QPushButton(txt(tx::Accept));
    acceptB->setObjectName(QStringLiteral("Accept"));
    auto* apply = new QPushButton(txt(tx::Apply));
    apply->setObjectName(QStringLiteral("Apply"));
    auto* cancel = new QPushButton(txt(tx::Cancel));
    cancel->setObjectName(QStringLiteral("Cancel"));
    row->addWidget(preview);
    row->addWidget(acceptB);
    row->addStretch(1);
    row->addWidget(apply);
    row->addWidget(cancel);
    top->addLayout(row);
    connect(acceptB, &QPushButton::clicked, this, &DlgConfigCruise::accept_);
    connect(apply, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // The timer has to exist before query(1) below, which stops it before sending.
    retry_ = new QTimer(this);
    retry_->setInterval(kRetryMs);
    connect(retry_, &QTimer::timeout, this, [this] {
        if (!cameraPresent()) {
            cameraGone();
            return;
        }
        // A successful send stops the timer without counting. With the first attempt made in
        // query(), a query goes out at most 16 times before it is given up.
        if (link_.send(pendingQuery_) || ++retries_ >= kMaxRetries) retry_->stop();
    });
    // Connected after the list is filled, so the first query is the explicit one below. Index 0,
    // "A", is path 1.
    connect(path_, &QComboBox::currentIndexChanged, this, [this](int i) { query(i + 1); });
    query(1);
}

// Only the latest choice is ever repeated: picking B while A is still being retried overwrites
// pendingQuery_, sets the count back to 0 and stops the running timer.
void DlgConfigCruise::query(int path)
{
    // The query may meet the camera's previous command still unanswered: it is tried again
    // shortly until it goes out.
    pendingQuery_ = camera::cmdQueryCruise(path);
    retries_ = 0;
    retry_->stop();
    if (!cameraPresent()) return;
    if (!link_.send(pendingQuery_)) retry_->start();
}

// Setting a step's index also fires its change signal, which brings the name label beside it up to
// date through showName().
void DlgConfigCruise::fill(const camera::CruisePath& c)
{
    // A dwell time that is not in the list, such as "90", leaves the current selection alone.
    const int d = duration_->findText(QString::fromStdString(c.dwell));
    if (d >= 0) duration_->setCurrentIndex(d);
    for (size_t i = 0; i < 16; ++i) {
        // The text must match exactly; an unknown one, such as "17", falls back to entry 0, none.
        const int k = steps_[i]->findText(QString::fromStdString(c.steps[i]));
        steps_[i]->setCurrentIndex(k < 0 ? 0 : k);
    }
}

int DlgConfigCruise::path() const { return path_->currentIndex() + 1; }

// Gaps are kept: if steps 1 and 3 are set and step 2 is not, the second element is "" and the
// third stays in its place.
std::array<std::string, 16> DlgConfigCruise::steps() const
{
    std::array<std::string, 16> out;
    for (size_t i = 0; i < 16; ++i) out[i] = steps_[i]->currentText().toStdString();
    return out;
}

QString DlgConfigCruise::stepName(int i) const { return stepNames_[static_cast<size_t>(i)]->text(); }

void DlgConfigCruise::showName(int i)
{
    // The names start at preset 1, so index 5 reads names[4].
    const int preset = steps_[static_cast<size_t>(i)]->currentIndex();  // 0: none
    stepNames_[static_cast<size_t>(i)]->setText(
        preset > 0 ? QString::fromStdString(names_.names[static_cast<size_t>(preset - 1)]) : QString());
}

// The boxes are read after the question is answered, and the dialog stays open afterwards.
void DlgConfigCruise::accept_()
{
    if (ask(txt(tx::SaveCruiseQ)) != QMessageBox::Yes) return;
    sendToCamera(camera::cmdPtzCruiseSave(duration_->currentText().toStdString(), path(), steps()));
}

}  // namespace orv::client
