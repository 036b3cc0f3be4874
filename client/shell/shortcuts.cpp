#include "client/shell/shortcuts.h"

#include "client/shell/texts.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace orv::client {
namespace {

struct KeyDef {
    KeyCommand command;
    const char* name;  // the action's object name
    QKeyCombination key;
};
const KeyDef kKeys[kKeyCommandCount] = {
    {KeyCommand::Fullscreen, "FullscreenKey", QKeyCombination(Qt::Key_F11)},
    {KeyCommand::LeaveFullscreen, "LeaveFullscreenKey", QKeyCombination(Qt::Key_Escape)},
    {KeyCommand::View1, "View1Key", QKeyCombination(Qt::Key_1)},
    {KeyCommand::View2, "View2Key", QKeyCombination(Qt::Key_2)},
    {KeyCommand::View3, "View3Key", QKeyCombination(Qt::Key_3)},
    {KeyCommand::View4, "View4Key", QKeyCombination(Qt::Key_4)},
    {KeyCommand::Snapshot, "SnapshotKey", QKeyCombination(Qt::Key_S)},
    {KeyCommand::Record, "RecordKey", QKeyCombination(Qt::Key_R)},
    {KeyCommand::Talk, "TalkKey", QKeyCombination(Qt::Key_T)},
    {KeyCommand::PtzUp, "PtzUpKey", QKeyCombination(Qt::ControlModifier, Qt::Key_Up)},
    {KeyCommand::PtzDown, "PtzDownKey", QKeyCombination(Qt::ControlModifier, Qt::Key_Down)},
    {KeyCommand::PtzLeft, "PtzLeftKey", QKeyCombination(Qt::ControlModifier, Qt::Key_Left)},
    {KeyCommand::PtzRight, "PtzRightKey", QKeyCombination(Qt::ControlModifier, Qt::Key_Right)},
};

QString textOf(KeyCommand c)
{
    switch (c) {
    case KeyCommand::Fullscreen: return txt(tx::Fullscreen);
    case KeyCommand::LeaveFullscreen: return txt(tx::LeaveFullscreen);
    case KeyCommand::View1:
    case KeyCommand::View2:
    case KeyCommand::View3:
    case KeyCommand::View4:
    {
        const QString pattern = txt(tx::ViewNumber);  // empty until a language is chosen
        return pattern.isEmpty() ? pattern
                                 : pattern.arg(static_cast<int>(c) - static_cast<int>(KeyCommand::View1) + 1);
    }
    case KeyCommand::Snapshot: return txt(tx::Snapshot);
    case KeyCommand::Record: return txt(tx::Record);
    case KeyCommand::Talk: return txt(tx::Talk);
    case KeyCommand::PtzUp: return txt(tx::Up);
    case KeyCommand::PtzDown: return txt(tx::Down);
    case KeyCommand::PtzLeft: return txt(tx::Left);
    case KeyCommand::PtzRight: return txt(tx::Right);
    default: return QString();
    }
}

}  // namespace

MainShortcuts::MainShortcuts(QWidget* window, std::function<void(KeyCommand)> run, std::function<void(bool)> talkHeld)
    : QObject(window), window_(window), run_(std::move(run)), talkHeld_(std::move(talkHeld))
{
    setObjectName(QStringLiteral("MainShortcuts"));
    for (const KeyDef& k : kKeys) {
        auto* a = new QAction(window);
        a->setObjectName(QString::fromLatin1(k.name));
        a->setShortcut(QKeySequence(k.key));
        a->setShortcutContext(Qt::WindowShortcut);
        a->setAutoRepeat(k.command != KeyCommand::Talk);
        const KeyCommand c = k.command;
        connect(a, &QAction::triggered, this, [this, c] {
            if (c == KeyCommand::Talk && pushToTalk_) {
                talkKeyDown();
                return;
            }
            run_(c);
        });
        window->addAction(a);
        actions_[static_cast<size_t>(c)] = a;
    }
    window->installEventFilter(this);
    applyTexts();
}

MainShortcuts::~MainShortcuts()
{
    if (qApp) qApp->removeEventFilter(this);
}

void MainShortcuts::applyTexts()
{
    for (int i = 0; i < kKeyCommandCount; ++i) actions_[static_cast<size_t>(i)]->setText(textOf(KeyCommand(i)));
}

void MainShortcuts::setPushToTalk(bool on)
{
    if (pushToTalk_ == on) return;
    if (!on) talkKeyUp();
    pushToTalk_ = on;
    // The key's release goes to whichever widget has the keyboard: it is watched application-wide.
    if (on)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

void MainShortcuts::talkKeyDown()
{
    if (talkHeldDown_) return;
    talkHeldDown_ = true;
    if (talkHeld_) talkHeld_(true);
}

void MainShortcuts::talkKeyUp()
{
    if (!talkHeldDown_) return;
    talkHeldDown_ = false;
    if (talkHeld_) talkHeld_(false);
}

bool MainShortcuts::eventFilter(QObject* watched, QEvent* e)
{
    if (!pushToTalk_ || !talkHeldDown_) return false;
    if (e->type() == QEvent::KeyRelease) {
        auto* k = static_cast<QKeyEvent*>(e);
        auto* w = qobject_cast<QWidget*>(watched);
        if (k->key() == Qt::Key_T && !k->isAutoRepeat() && w && w->window() == window_) talkKeyUp();
    } else if (watched == window_ && (e->type() == QEvent::WindowDeactivate || e->type() == QEvent::Hide)) {
        talkKeyUp();  // the release would never reach us
    }
    return false;
}

}  // namespace orv::client
