#pragma once
// The main window: skin, five menu buttons, the grid of four camera views, the side panel, the
// tray icon, the interface choice, the schedule trigger and the start-up and shutdown order.
#include "client/shell/auto_scanner.h"
#include "client/shell/camera_book.h"
#include "client/camera/core/camera_table.h"
#include "client/shell/camera_view.h"
#include "client/shell/dlg_config.h"
#include "client/shell/notice_kind.h"
#include "client/shell/schedule_trigger.h"
#include "client/camera/core/services.h"
#include "client/shell/shortcuts.h"
#include "platform/netif.h"

#include <QDialog>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QMenu;
class QPushButton;
class QSystemTrayIcon;

namespace orv::client {

// Cells of a layout (Layout) in the video area: kLayoutOne one cell, kLayoutFour four cells (2 by 2).
std::vector<QRect> layoutCells(int mode, const QRect& area, int gap = 4);

class DlgMain;

struct MainOptions {
    std::string configPath = "./general_config.ini";
    std::string bookPath = kBookFile;
    std::string langPath = "./orvane_lang.BIN";
    bool includeLoopback = false;
    bool trayIcon = true;
    // A group of the camera book to load and connect once the window is up (empty: none).
    std::string startGroup;
    // Stand-ins for tests; empty: the system's interfaces and resolv.conf.
    std::function<std::vector<orv::NetInterface>(bool includeLoopback)> interfaces;
    std::string resolvConf = "/etc/resolv.conf";
    // Makes camera view index; main: the window that holds it (its table, panel and views).
    std::function<CameraView*(int index, DlgMain& main, QWidget* parent)> viewFactory;
    // The interface the window chose at start (the LAN scan goes out on it).
    std::function<void(const orv::NetInterface& chosen)> interfaceChosen;
    // File "Open..": opens the recordings browser modally (none: the item is greyed).
    std::function<void(QWidget* parent)> openFile;
    // File "Export..": exports a recording as an MP4 clip (none: the item is greyed).
    std::function<void(QWidget* parent)> exportClip;
    std::function<int64_t()> now;  // seconds since 1970
    // File menu "System Check.." and Help menu "About..": the windows they open (none: greyed,
    // and the About item shows a short message).
    std::function<void(QWidget* parent)> openSystemInfo, openAbout;
    // Where desktop notifications go: Notifier::kSessionBus, a D-Bus address, or empty for none.
    std::string notificationBus;
};

// The menu buttons of the main window's header, left to right.
enum class MainMenu { File, View, Setting, Window, Help };

class Notifier;

class DlgMain : public QDialog, public EndpointStartSink {
    Q_OBJECT
public:
    static constexpr int kHeaderHeight = 46;
    static constexpr int kFooterHeight = 24;
    static constexpr int kPanelWidth = 150;
    static constexpr int kGap = 4;

    DlgMain(MainOptions opts, ClientServices services, AutoScanner* scanner,
            DlgConfig::PhonebookFn phonebook, QWidget* parent = nullptr);
    ~DlgMain() override;

    // The start-up sequence; false when the window must close (no usable interface).
    bool initialize();
    // Exit: removes the tray icon and ends the modal loop; the shutdown order runs once.
    void exitClient();

    CameraTable& table() { return table_; }

    // EndpointStartSink: the endpoint runs the sessions of this window's table; its notices are
    // shown in the status line and a message box.
    CameraTable& cameraTable() override { return table_; }
    std::string settingsPath() const override { return opts_.configPath; }
    void endpointNotice(const std::string& text) override;
    void endpointStarted(bool refreshAgain) override;
    const MainOptions& options() const { return opts_; }
    CameraBook& book() { return book_; }
    DlgConfig* panel() { return panel_; }
    CameraView* view(int i) { return views_[static_cast<size_t>(i)]; }
    QMenu* menuOf(MainMenu which) const;
    int layoutMode() const { return mode_; }
    int singleView() const { return single_; }
    bool isFullscreen() const { return fullscreen_; }
    const EndpointSettings& endpointSettings() const { return endpoint_; }
    const std::vector<orv::NetInterface>& interfaces() const { return nics_; }
    int chosenInterface() const { return nicIndex_; }
    const CaptionFlags& captions() const { return captions_; }
    QRect videoArea() const;
    QString statusText() const;

    void selectLayout(int mode);
    void enterFullscreen();
    void leaveFullscreen();
    void applyLanguage(int code);
    void handleTrigger(const ScheduleTrigger& t);
    void restoreFromTray();

    void openGeneralSettings();
    void openSipSettings();

    // A camera of the loaded group (table slot) calls for attention: a desktop notification
    // unless the window is the one the user works in.
    void notifyAttention(int tableIndex);
    Notifier* notifier() const { return notifier_; }
    MainShortcuts* shortcuts() const { return shortcuts_; }
    // What a key does (KeyCommand); also the menus' items.
    void runKey(KeyCommand c);
    // Makes view i the chosen one; the one-view layout shows it.
    void chooseView(int i);
    // The tray icon's menu (made even without a tray): the loaded cameras, Show or Hide, Exit.
    // Filled again each time it opens.
    QMenu* trayMenu() const { return trayMenu_; }
    void fillTrayMenu();
    // The window's place, layout and group into the settings file (done at exit).
    void saveWindowState();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void reject() override {}  // Escape never closes the main window
    void accept() override {}  // nor does Enter
    void closeEvent(QCloseEvent* e) override;

public:
    // The status line under the views.
    void setStatus(const QString& s);

private:
    void buildMenus();
    void toggleCaption(int which);  // a CaptionItem
    void placeChrome();
    void layoutViews();
    void shutdown();
    void onViewAssigned(int index);
    void onCameraNotice(CameraView* view, NoticeKind kind, const QString& detail);
    void turnSelectedCamera(const char* buttonName);
    void restoreWindowState();

    MainOptions opts_;
    ClientServices svc_;
    CameraBook book_;
    CameraTable table_;
    EndpointSettings endpoint_;
    CaptionFlags captions_;
    int lang_ = -1;
    std::string recordingPath_;
    std::vector<orv::NetInterface> nics_;
    int nicIndex_ = -1;
    std::string dnsServer_, dnsDomain_;
    bool fullscreen_ = false;
    bool shutDown_ = false;
    int mode_ = -1;
    int single_ = -1;
    std::array<CameraView*, 4> views_{};
    std::array<QPushButton*, 5> menuButtons_{};
    std::array<QMenu*, 5> menus_{};
    QPushButton* minimize_ = nullptr;
    QPushButton* minimizeHidden_ = nullptr;
    QPushButton* login_ = nullptr;
    QLabel* status_ = nullptr;
    DlgConfig* panel_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    Notifier* notifier_ = nullptr;
    MainShortcuts* shortcuts_ = nullptr;
    int talkByKey_ = -1;  // push-to-talk: the view whose talk-back the held key started
};

}  // namespace orv::client
