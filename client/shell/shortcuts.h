#pragma once
// The main window's keys, as actions that the menus show with their shortcuts: F11 full screen
// on and off, Escape leaves it, 1 to 4 choose a view, S takes a snapshot, R starts and stops
// recording, T talks to the camera (with push-to-talk: while held), Ctrl+arrows turn the chosen
// camera. The actions belong to the window (window shortcuts): typing into a text field keeps its
// letters, digits and arrows.
//
// Thread: GUI thread only.
#include <QObject>

#include <array>
#include <functional>

class QAction;
class QWidget;

namespace orv::client {

enum class KeyCommand : int {
    Fullscreen,
    LeaveFullscreen,
    View1,
    View2,
    View3,
    View4,
    Snapshot,
    Record,
    Talk,
    PtzUp,
    PtzDown,
    PtzLeft,
    PtzRight,
    Count
};
inline constexpr int kKeyCommandCount = static_cast<int>(KeyCommand::Count);

class MainShortcuts : public QObject {
    Q_OBJECT
public:
    // run: what a command does. talkHeld: with push-to-talk, called with true when the talk key
    // goes down and false when it comes up (or the window loses the keyboard).
    MainShortcuts(QWidget* window, std::function<void(KeyCommand)> run, std::function<void(bool)> talkHeld);
    ~MainShortcuts() override;

    QAction* action(KeyCommand c) const { return actions_[static_cast<size_t>(c)]; }
    // The texts of the current language.
    void applyTexts();
    void setPushToTalk(bool on);
    bool pushToTalk() const { return pushToTalk_; }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void talkKeyDown();
    void talkKeyUp();

    QWidget* window_;
    std::function<void(KeyCommand)> run_;
    std::function<void(bool)> talkHeld_;
    std::array<QAction*, kKeyCommandCount> actions_{};
    bool pushToTalk_ = false;
    bool talkHeldDown_ = false;
};

}  // namespace orv::client
