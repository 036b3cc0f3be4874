#pragma once
// The side panel of the main window: group selector, the four camera slots with their status
// lamps, Refresh, Add Camera, the layout buttons and the camera-model buttons.
#include "client/shell/auto_scanner.h"
#include "client/shell/camera_book.h"
#include "client/camera/core/camera_table.h"
#include "client/camera/core/services.h"

#include <QWidget>
#include <array>
#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

namespace orv::client {

// Layouts of the camera views, as the side panel and the Window menu ask for them. The client has
// four views: the larger layouts are offered by no control and refused.
enum Layout : int { kLayoutOne = 0, kLayoutFour = 1, kLayoutEight = 2, kLayoutNine = 3, kLayoutSixteen = 4 };

class DlgConfig : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshGuardMs = 1000;    // Refresh is refused again within this time
    static constexpr int kLampMs = 3000;            // the cameras' lamps are redrawn at this period
    static constexpr int kAutoRequestMs = 500;      // automatic scan: delay before the scan request goes out
    static constexpr int kAutoLoadMs = 3000;        // automatic scan: the found cameras load after this time

    // Opens the phonebook modally; returns the group chosen, or nothing when cancelled.
    using PhonebookFn = std::function<std::optional<QString>(QWidget* parent)>;

    DlgConfig(CameraBook& book, CameraTable& table, ClientServices services, AutoScanner* scanner,
              PhonebookFn phonebook, QWidget* parent = nullptr);
    ~DlgConfig() override;

    const QString& currentGroup() const { return current_; }

    // Fills the group selector: the empty entry, "Auto Scan", then the book's groups.
    void reloadGroups();
    // The selector's choice (also called when the user picks an entry).
    void switchToGroup(const QString& name);
    void refresh();
    // Prepares the media of loaded camera i and starts placing its call, as Refresh does for each
    // camera without a session; false when it has one already or the start failed at once. The
    // call is placed off the GUI thread; the entry's media stay open from here on, and a failed
    // start closes them and leaves the entry free again (a later Refresh retries).
    bool connectOne(int i);
    void addCamera();
    // Ends every started session of the loaded cameras (the camera endpoint ends the calls).
    void endAllSessions();
    // Shutdown: ends subscriptions and tunnels of the group and empties the table.
    void releaseGroup();
    void updateSlotLabels();
    void applyTexts();

    QString slotText(int slot) const;
    // What the lamp of slot says in words (its tooltip): the session's status; empty for a slot
    // without a camera.
    QString lampToolTip(int slot) const;

signals:
    void layoutRequested(int mode);
    void fullscreenRequested();
    // A camera of the loaded group is given to view `index` (nothing to show when name is empty).
    void viewAssigned(int index);
    void viewsCleared();
    void connectedAll();
    void lampsChanged();

protected:
    void paintEvent(QPaintEvent* e) override;
    bool event(QEvent* e) override;

private:
    void loadGroup(const QString& name);
    void connectAll();
    void startAutoScan();
    void stopAutoScan();
    void onFound(const std::string& phone, const std::string& ip);
    // The outcome of the start that connectOne began for entry i (GUI thread).
    void sessionStarted(int i, uint64_t generation, int handle);

    CameraBook& book_;
    CameraTable& table_;
    ClientServices svc_;
    AutoScanner* scanner_;
    PhonebookFn phonebook_;
    QString current_;
    int found_ = 0;
    bool refreshGuard_ = false;
    // Per slot: bumped by every start and every end of a session, so that the outcome of a
    // start that a group change or an end overtook is recognised as stale.
    std::array<uint64_t, CameraTable::kSlots> startGeneration_{};
    QComboBox* groups_;
    std::array<QLabel*, 4> slots_{};
    QPushButton* refresh_;
    QPushButton* addCamera_;
    QTimer* guardTimer_;
    QTimer* lampTimer_;
    QTimer* requestTimer_;
    QTimer* loadTimer_;
};

}  // namespace orv::client
