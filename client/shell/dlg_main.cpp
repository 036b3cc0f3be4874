/*
 * Runs the program's main window: it lays out four camera views beside a side panel, builds the
 * menus in the chosen language and turns menu, key, tray and schedule events into calls on the
 * views, the panel and the services. The constructor makes the widgets, but initialize() must
 * follow it: that creates the views, reads the settings, picks the network interface and starts
 * the endpoint and audio. View index and camera table index are the same number for the first four
 * entries, which is how assignments, tray items and notices find their view. Layout changes meet
 * in layoutViews(), which reads mode_, single_ and fullscreen_. Leaving goes through shutdown(),
 * which does its work once, whether exitClient() or the destructor calls it first.
 */
#include "client/shell/dlg_main.h"

#include "client/camera/command/camera_command.h"
#include "client/shell/dlg_config_general.h"
#include "client/shell/dlg_config_sip.h"
#include "client/shell/lang/language_table.h"
#include "client/shell/notifier.h"
#include "client/shell/settings/general_config.h"
#include "client/shell/skin.h"
#include "client/shell/dlg_log.h"
#include "client/shell/lang/locale_language.h"
#include "client/shell/texts.h"
#include "client/shell/ui_message.h"
#include "client/shell/window_state.h"
#include "platform/log.h"
#include "platform/debug.h"
#include "platform/resolv_conf.h"
#include "platform/tick.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QGuiApplication>
#include <QLocale>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <sys/stat.h>

#include <cstring>
#include <ctime>

namespace orv::client {

using orv::settings::GeneralConfig;
using orv::settings::Key;

namespace {

// The five menu buttons in MainMenu order: object names of the button and its menu, and texts.
constexpr const char* kMenuButtonNames[5] = {"FileMenuButton", "ViewMenuButton", "SettingMenuButton",
                                             "WindowMenuButton", "HelpMenuButton"};
// Parallel to the button names and texts: index i must mean the same menu in all three arrays, and
// MainMenu's values index the menus made from them.
constexpr const char* kMenuNames[5] = {"FileMenu", "ViewMenu", "SettingMenu", "WindowMenu", "HelpMenu"};
constexpr int kMenuButtonTexts[5] = {tx::File, tx::View, tx::Setting, tx::Window, tx::Help};

// The View menu's caption items.
enum CaptionItem : int { kCaptionName, kCaptionIp, kCaptionStats, kCaptionDateTime };
// Ties a caption flag to the object name and text of its menu item. The name stays the same in
// every language, so the item can be found after its text has changed.
struct CaptionDef {
    CaptionItem which;
    const char* name;
    int text;
};
// Kept in CaptionItem order, because toggleCaption() uses the enum value as an index into this
// array.
constexpr CaptionDef kCaptionItems[4] = {{kCaptionName, "CaptionNameItem", tx::Name},
                                         {kCaptionIp, "CaptionIpItem", tx::Ip},
                                         {kCaptionStats, "CaptionStatsItem", tx::Stats},
                                         {kCaptionDateTime, "CaptionDateTimeItem", tx::DateTime}};

// Gives a reference into c, so the result lives only as long as c does. Any value other than the
// first three gives the date and time flag.
bool& captionFlag(CaptionFlags& c, int which)
{
    switch (which) {
    case kCaptionName: return c.name;
    case kCaptionIp: return c.ip;
    case kCaptionStats: return c.stats;
    default: return c.dateTime;
    }
}

// The menu owns the new action, so a later clear() of that menu deletes it. Callers connect the
// returned action at once and do not keep it.
QAction* addItem(QMenu* m, const char* name, const QString& text, bool enabled = true)
{
    QAction* a = m->addAction(text);
    a->setObjectName(QString::fromLatin1(name));
    a->setEnabled(enabled);
    return a;
}

}  // namespace

// Cells come in reading order: top left, top right, bottom left, bottom right. An 800x600 area
// with a gap of 4 gives w = 797 / 2 = 398 and h = 596 / 2 = 298, so the second column starts at x
// + 402 and the second row at y + 302. When the space left after the gap is odd, the width rounds
// up and the height rounds down.
std::vector<QRect> layoutCells(int mode, const QRect& area, int gap)
{
    const int x = area.x(), y = area.y(), W = area.width(), H = area.height();
    if (mode == kLayoutOne) return {area};
    if (mode == kLayoutFour) {
        const int w = (W - gap + 1) / 2;
        const int h = (H - gap) / 2;
        return {QRect(x, y, w, h), QRect(x + w + gap, y, w, h), QRect(x, y + h + gap, w, h),
                QRect(x + w + gap, y + h + gap, w, h)};
    }
    return {};  // the larger layouts need more than four views
}


// book_ takes its path from opts_, not from the moved-from parameter, so opts_ must be declared
// before book_ in the class. The views do not exist until initialize() has run, and code that can
// run earlier has to test for that.
DlgMain::DlgMain(MainOptions opts, ClientServices services, AutoScanner* scanner,
                 DlgConfig::PhonebookFn phonebook, QWidget* parent)
    : QDialog(parent), opts_(std::move(opts)), svc_(services), book_(opts_.bookPath)
{
    setObjectName(QStringLiteral("DlgMain"));
    setWindowTitle(QStringLiteral("Orvane KZR"));
    setWindowFlag(Qt::WindowMinMaxButtonsHint, true);
    setStyleSheet(skin::styleSheet());
    setMinimumSize(640, 480);
    resize(1024, 720);  // until a remembered size is read at start
    setSizeGripEnabled(true);
    // Stopping an entry's session closes its media sockets.
    table_.setStopHook([this](int index, CameraEntry& e) {
        // The service pointers in svc_ may be null; a missing service is skipped.
        if (svc_.media) svc_.media->close(index, e);
    });

    for (int i = 0; i < 5; ++i) {
        auto* b = new QPushButton(this);
        b->setObjectName(QString::fromLatin1(kMenuButtonNames[i]));
        b->setCheckable(true);
        b->setFlat(true);
        menuButtons_[i] = b;
        connect(b, &QPushButton::clicked, this, [this, i] {
            // The five buttons act as one group: opening a menu releases the other four. The
            // clicked button is then set down explicitly, since a click on a checkable button that
            // was already down would have raised it.
            for (int k = 0; k < 5; ++k)
                if (k != i) menuButtons_[k]->setChecked(false);
            menuButtons_[i]->setChecked(true);
            // The menu opens at the button's lower left corner. popup() returns at once; the
            // aboutToHide handler set in buildMenus() raises the button again.
            menus_[i]->popup(menuButtons_[i]->mapToGlobal(QPoint(0, menuButtons_[i]->height())));
        });
    }
    minimize_ = new QPushButton(QStringLiteral("_"), this);
    minimize_->setObjectName(QStringLiteral("MinimizeButton"));
    minimizeHidden_ = new QPushButton(QStringLiteral("_"), this);
    minimizeHidden_->setObjectName(QStringLiteral("MinimizeHiddenButton"));
    minimizeHidden_->hide();
    login_ = new QPushButton(QStringLiteral("\u263A"), this);
    login_->setObjectName(QStringLiteral("LoginButton"));  // no action
    connect(minimize_, &QPushButton::clicked, this, &QWidget::showMinimized);
    connect(minimizeHidden_, &QPushButton::clicked, this, &QWidget::showMinimized);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("Status"));
    shortcuts_ = new MainShortcuts(this, [this](KeyCommand c) { runKey(c); }, [this](bool down) {
        // Push-to-talk: the held key talks to the chosen view's camera until it comes up.
        const int sel = CameraView::selectedView();
        CameraView* v = sel >= 0 && sel < 4 ? views_[static_cast<size_t>(sel)] : nullptr;
        if (down) {
            if (!v) {
                setStatus(txt(tx::SelectViewFirst));
                return;
            }
            // A talk already started by other means is not toggled, as that would end it. The key
            // takes it over instead, so releasing the key stops it. If the talk could not start,
            // talkByKey_ stays -1 and the release does nothing.
            if (!v->isTalking()) v->toggleTalk();
            talkByKey_ = v->isTalking() ? sel : -1;
            return;
        }
        // The release goes to the view the key started on, not to the one selected now. If view 1
        // was selected at the press and view 2 before the release, view 1 is the one that stops.
        if (talkByKey_ >= 0 && views_[static_cast<size_t>(talkByKey_)]->isTalking())
            views_[static_cast<size_t>(talkByKey_)]->toggleTalk();
        talkByKey_ = -1;
    });
    // Without a bus name notifier_ stays null, and the two notice methods return at once.
    if (!opts_.notificationBus.empty())
        notifier_ = new Notifier(opts_.configPath, QString::fromStdString(opts_.notificationBus), this);
    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName(QStringLiteral("TrayMenu"));
    connect(trayMenu_, &QMenu::aboutToShow, this, &DlgMain::fillTrayMenu);
    buildMenus();

    // Created last, after the buttons and menus. placeChrome() and applyLanguage() test panel_
    // because they may run without it.
    panel_ = new DlgConfig(book_, table_, svc_, scanner, std::move(phonebook), this);
    connect(panel_, &DlgConfig::layoutRequested, this, [this](int mode) {
        // Asking the panel for four views forgets the remembered single view, so a later one-view
        // layout starts at view 0 again. The Window menu's four-camera item keeps it.
        if (mode == kLayoutFour) single_ = -1;
        selectLayout(mode);
    });
    connect(panel_, &DlgConfig::fullscreenRequested, this, &DlgMain::enterFullscreen);
    connect(panel_, &DlgConfig::viewAssigned, this, &DlgMain::onViewAssigned);
    connect(panel_, &DlgConfig::viewsCleared, this, [this] {
        for (auto* v : views_)
            if (v) v->clearCamera();
    });
}

// Covers a window destroyed without exitClient(). After a normal exit this call returns at once.
DlgMain::~DlgMain()
{
    shutdown();
}

// Gives null for a value outside the five menus.
QMenu* DlgMain::menuOf(MainMenu which) const
{
    const int i = static_cast<int>(which);
    return i >= 0 && i < 5 ? menus_[static_cast<size_t>(i)] : nullptr;
}

// Makes the menus empty. Their items come from applyLanguage(), which clears and refills them at
// each language change, while these QMenu objects and their connections stay.
void DlgMain::buildMenus()
{
    for (int i = 0; i < 5; ++i) {
        menus_[i] = new QMenu(this);
        menus_[i]->setObjectName(QString::fromLatin1(kMenuNames[i]));
        connect(menus_[i], &QMenu::aboutToHide, this, [this, i] { menuButtons_[i]->setChecked(false); });
    }
}

// Puts a language into effect: loads its table, sets the button texts, rebuilds the menus, then
// passes the change on to the panel, the views and the tray menu. Action pointers taken from the
// menus earlier do not survive this call.
void DlgMain::applyLanguage(int code)
{
    if (code == lang_) return;
    orv::lang::LanguageTable& table = orv::lang::languageTable();
    const bool loaded = table.select(code, opts_.langPath);
    // Takes the code the table really ended up with, which may differ from the one asked for. In
    // that case asking for the same code again gets past the test above and tries the load once
    // more.
    lang_ = table.currentCode();
    std::string shown;
    for (int i = 0; i < 5; ++i) {
        menuButtons_[i]->setText(txt(kMenuButtonTexts[i]));
        shown += (i ? " | " : "") + menuButtons_[i]->text().toStdString();
    }
    orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_INFO, "language %d: %s\n", lang_, shown.c_str());
    if (loaded && table.fileUnreadable()) {
        // Said once the window is up, not in the middle of starting it.
        const QString text = txt(tx::LanguageFileUnreadable)
                                 .arg(QString::fromStdString(opts_.langPath),
                                      QString::fromLocal8Bit(std::strerror(table.openError())));
        orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_WARNING, "%s\n", text.toStdString().c_str());
        QTimer::singleShot(0, this, [this, text] { ui::message(this, text); });
    }
    minimize_->setToolTip(txt(tx::Minimize));
    minimizeHidden_->setToolTip(txt(tx::Minimize));
    login_->setToolTip(txt(tx::Login));

    // Menu items are rebuilt with the new texts.
    QMenu* file = menus_[size_t(MainMenu::File)];
    file->clear();
    // The item is added even without a handler, but greyed out, so the menu keeps the same shape.
    // Only the connection depends on the handler.
    if (QAction* open = addItem(file, "OpenFileItem", txt(tx::OpenFile), bool(opts_.openFile)); opts_.openFile)
        connect(open, &QAction::triggered, this, [this] { opts_.openFile(this); });
    if (QAction* exp = addItem(file, "ExportItem", txt(tx::Export), bool(opts_.exportClip)); opts_.exportClip)
        connect(exp, &QAction::triggered, this, [this] { opts_.exportClip(this); });
    if (opts_.openSystemInfo)
        connect(addItem(file, "SystemInfoItem", txt(tx::SystemInfo)), &QAction::triggered, this,
                [this] { opts_.openSystemInfo(this); });
    else
        addItem(file, "SystemInfoItem", txt(tx::SystemInfo), false);
    file->addSeparator()->setObjectName(QStringLiteral("Separator"));
    connect(addItem(file, "ExitItem", txt(tx::Exit)), &QAction::triggered, this, &DlgMain::exitClient);

    QMenu* view = menus_[size_t(MainMenu::View)];
    view->clear();
    QMenu* caption = view->addMenu(txt(tx::Caption));
    caption->setObjectName(QStringLiteral("Caption"));
    for (const CaptionDef& c : kCaptionItems) {
        QAction* a = addItem(caption, c.name, txt(c.text));
        a->setCheckable(true);
        // The rebuilt item takes its tick from captions_, as the old item that carried it is gone.
        a->setChecked(captionFlag(captions_, c.which));
        connect(a, &QAction::triggered, this, [this, which = c.which] { toggleCaption(which); });
    }
    view->addSeparator()->setObjectName(QStringLiteral("Separator"));
    connect(addItem(view, "ViewLogItem", txt(tx::ViewLog) + QStringLiteral("       ")), &QAction::triggered, this,
            [this] { openLogWindow(this); });

    QMenu* setting = menus_[size_t(MainMenu::Setting)];
    setting->clear();
    connect(addItem(setting, "GeneralSettingItem", txt(tx::GeneralSetting)), &QAction::triggered, this, &DlgMain::openGeneralSettings);
    connect(addItem(setting, "SipSettingItem", txt(tx::SipMenu)), &QAction::triggered, this, &DlgMain::openSipSettings);
    addItem(setting, "AccountItem", txt(tx::Account), false);

    QMenu* window = menus_[size_t(MainMenu::Window)];
    window->clear();
    connect(addItem(window, "OneCameraItem", txt(tx::OneCamera)), &QAction::triggered, this, [this] { selectLayout(kLayoutOne); });
    connect(addItem(window, "FourCamerasItem", txt(tx::FourCameras)), &QAction::triggered, this, [this] { selectLayout(kLayoutFour); });
    QAction* full = addItem(window, "FullscreenItem", txt(tx::Fullscreen));
    // The key is the window's (MainShortcuts); the item shows it and answers it while the menu is open.
    full->setShortcut(shortcuts_->action(KeyCommand::Fullscreen)->shortcut());
    // With the default context the window would have two actions on the same key, and Qt treats
    // such a key as ambiguous and triggers neither.
    full->setShortcutContext(Qt::WidgetShortcut);
    connect(full, &QAction::triggered, this, [this] { runKey(KeyCommand::Fullscreen); });
    // The camera keys, with their shortcuts.
    shortcuts_->applyTexts();
    window->addSeparator()->setObjectName(QStringLiteral("Separator"));
    QMenu* keys = window->addMenu(txt(tx::Camera));
    keys->setObjectName(QStringLiteral("CameraKeysMenu"));
    // Walks the KeyCommand values from View1 to the end, so the enum's order is the menu's order,
    // and a command declared before View1 is not listed. The separators fall before Snapshot and
    // PtzUp.
    for (int c = static_cast<int>(KeyCommand::View1); c < kKeyCommandCount; ++c) {
        if (c == static_cast<int>(KeyCommand::Snapshot) || c == static_cast<int>(KeyCommand::PtzUp))
            keys->addSeparator();
        // The same action object that answers the key is shown here, so its text, shortcut and
        // handler are shared and need no second connection.
        keys->addAction(shortcuts_->action(KeyCommand(c)));
    }

    QMenu* help = menus_[size_t(MainMenu::Help)];
    help->clear();
    connect(addItem(help, "HelpItem", txt(tx::HelpItem)), &QAction::triggered, this, [this] { openUserGuide(this); });
    addItem(help, "CheckUpdateItem", txt(tx::CheckUpdate), false);
    connect(addItem(help, "AboutItem", txt(tx::About)), &QAction::triggered, this, [this] {
        if (opts_.openAbout) {
            opts_.openAbout(this);
            return;
        }
        ui::message(this, txt(tx::AboutText)
                              .arg(QCoreApplication::applicationVersion()));
    });

    if (panel_) panel_->applyTexts();
    for (auto* v : views_)
        if (v) {
            v->applyTexts();
            v->updateAccessibleName();
        }
    fillTrayMenu();
    // Buttons without words: their tooltips are what a screen reader says.
    for (size_t i = 0; i < menuButtons_.size(); ++i) menuButtons_[i]->setAccessibleName(menuButtons_[i]->text());
    minimize_->setAccessibleName(minimize_->toolTip());
    minimizeHidden_->setAccessibleName(minimizeHidden_->toolTip());
    login_->setAccessibleName(login_->toolTip());
    // The button widths follow from their texts, so the top row has to be placed again after a
    // change of language.
    placeChrome();
}

// Flips one flag, saves it as 1 or 0, then brings the menu tick and all four views in line with
// it. An unknown value returns before the array lookup below, which would otherwise read outside
// kCaptionItems.
void DlgMain::toggleCaption(int which)
{
    GeneralConfig cfg(opts_.configPath);
    auto flip = [&cfg](bool& flag, Key k) {
        flag = !flag;
        cfg.setInt(k, flag ? 1 : 0);
    };
    switch (which) {
    case kCaptionName: flip(captions_.name, Key::CaptionName); break;
    case kCaptionIp: flip(captions_.ip, Key::CaptionIp); break;
    case kCaptionStats: flip(captions_.stats, Key::CaptionStats); break;
    case kCaptionDateTime: flip(captions_.dateTime, Key::CaptionDateTime); break;
    default: return;
    }
    const char* name = kCaptionItems[which].name;
    if (auto* a = menus_[size_t(MainMenu::View)]->findChild<QAction*>(QString::fromLatin1(name)))
        a->setChecked(captionFlag(captions_, which));
    for (auto* v : views_) v->setCaptionFlags(captions_);
}

// Must run once, after construction and before the window is used. It returns false only when
// there is no network interface; a failed endpoint or audio start is reported, but the window goes
// on.
bool DlgMain::initialize()
{
    setWindowIcon(skin::appIcon());
    // Settings (the book is bound at construction).
    const GeneralConfig cfg(opts_.configPath);
    endpoint_.sipOn = cfg.getInt(Key::SipOn) != 0;
    endpoint_.stunOn = cfg.getInt(Key::StunOn) != 0;
    endpoint_.sipProxyIp = cfg.getText(Key::SipIp);
    endpoint_.sipDomain = cfg.getText(Key::SipDomain);
    endpoint_.phone = cfg.startupPhone(orv::tickMs());
    endpoint_.sipPort = cfg.getInt(Key::SipPort);
    endpoint_.sipPassword = cfg.getText(Key::SipPassword);
    endpoint_.localPort = cfg.getInt(Key::SipClientPort);
    endpoint_.stunIp = cfg.getText(Key::StunIp);
    endpoint_.stunPort = cfg.getInt(Key::StunPort);
    endpoint_.sipUserName = cfg.getText(Key::SipUserName);
    const std::string wantedNic = cfg.getText(Key::Ethr);

    // No language is in effect yet. This keeps applyLanguage() below from returning early, which
    // would leave the buttons without texts and the menus without items.
    lang_ = -1;
    const int lang = orv::lang::configuredLanguage(cfg);
    captions_.name = cfg.getInt(Key::CaptionName) != 0;
    captions_.ip = cfg.getInt(Key::CaptionIp) != 0;
    captions_.stats = cfg.getInt(Key::CaptionStats) != 0;
    captions_.dateTime = cfg.getInt(Key::CaptionDateTime) != 0;

    recordingPath_ = cfg.getText(Key::RecordingPath);
    makeRecordingsFolder(recordingPath_);

    for (int i = 0; i < 4; ++i) {
        // A factory may supply its own kind of view. Either way the view is given its index, and
        // this window as parent.
        CameraView* v = opts_.viewFactory ? opts_.viewFactory(i, *this, this) : new CameraView(i, this);
        v->setCaptionFlags(captions_);
        connect(v, &CameraView::doubleClicked, this, [this](int index) {
            // A double click leaves full screen; otherwise it changes nothing on screen and only
            // marks the view to show when the one-view layout is chosen next.
            if (fullscreen_) {
                leaveFullscreen();
            } else {
                single_ = index;  // remembered for the one-view layout
            }
        });
        connect(v, &CameraView::pressed, this, [this] {
            for (auto* b : menuButtons_) b->setChecked(false);
        });
        // A view's reconnect button starts its camera as Refresh does: one start path.
        connect(v, &CameraView::reconnectRequested, panel_, &DlgConfig::connectOne);
        connect(v, &CameraView::cameraNotice, this,
                [this, v](NoticeKind kind, const QString& detail) { onCameraNotice(v, kind, detail); });
        views_[static_cast<size_t>(i)] = v;
        v->show();
    }
    // Needs the views made above, since it ends in selectLayout(), which shows and places them.
    restoreWindowState();
    applyLanguage(lang);
    shortcuts_->setPushToTalk(cfg.getInt(Key::PushToTalk) != 0);

    // The options may supply the interface list in place of the system's own.
    nics_ = opts_.interfaces ? opts_.interfaces(opts_.includeLoopback)
                             : orv::usableInterfaces(opts_.includeLoopback);
    const orv::DnsParams dns = orv::readDnsParams(opts_.resolvConf);
    dnsServer_ = dns.server;
    dnsDomain_ = dns.domain;
    // The window, views and texts are ready by now, but no service has been started, so nothing
    // has to be stopped before returning.
    if (nics_.empty()) {
        orv::debugOut("orvane: no Ethernet or PPP interface\n");
        return false;
    }
    // Falls back to the last interface when the saved name matches none: with three interfaces
    // that is index 2. The loop below has no early exit, so of several equal names the last one
    // wins.
    nicIndex_ = static_cast<int>(nics_.size()) - 1;
    for (size_t i = 0; i < nics_.size(); ++i)
        if (nics_[i].description == wantedNic) nicIndex_ = static_cast<int>(i);
    // Writes the choice back, so after a fallback the settings name the interface in use and the
    // next start looks for that one.
    GeneralConfig(opts_.configPath).setText(Key::Ethr, nics_[static_cast<size_t>(nicIndex_)].description);
    endpoint_.localIp = nics_[static_cast<size_t>(nicIndex_)].ip;
    if (opts_.interfaceChosen) opts_.interfaceChosen(nics_[static_cast<size_t>(nicIndex_)]);

    if (svc_.media) svc_.media->setLocalIp(endpoint_.localIp);
    if (svc_.resolver) svc_.resolver->configure(dnsServer_, dnsDomain_);
    setStatus(txt(tx::StartingEndpoint)
                  .arg(QString::fromStdString(nics_[static_cast<size_t>(nicIndex_)].description),
                       QString::fromStdString(endpoint_.localIp)));
    // The window passes itself along for the endpoint to report to. A missing endpoint is treated
    // as a failed creation, so both cases reach the user through the same status text.
    const int rc = svc_.endpoint ? svc_.endpoint->start(endpoint_, *this) : kErrCreate;
    if (rc < 0)
        setStatus(txt(tx::EndpointUnavailable).arg(rc));
    else
        setStatus(QStringLiteral("%1  %2").arg(QString::fromStdString(nics_[static_cast<size_t>(nicIndex_)].description),
                                               QString::fromStdString(endpoint_.localIp)));
    if (svc_.audio && svc_.audio->start() < 0) orv::debugOut("orvane: audio output not available\n");

    // tray_ stays null when the option is off or the desktop has no tray. changeEvent() relies on
    // that: without an icon the window must not hide when minimised, as nothing would bring it
    // back.
    if (opts_.trayIcon && QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(skin::appIcon(), this);
        tray_->setToolTip(QStringLiteral("Orvane"));
        tray_->setContextMenu(trayMenu_);
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::DoubleClick) restoreFromTray();
        });
        tray_->show();
    }
    setWindowTitle(QStringLiteral("Orvane KZR"));
    if (!opts_.startGroup.empty()) {
        // As if the user chose the group and pressed Refresh, once the window shows.
        const QString group = QString::fromStdString(opts_.startGroup);
        // Queued, so it runs from the event loop after initialize() has returned. Switching comes
        // first because the refresh works on the panel's current group.
        QMetaObject::invokeMethod(this, [this, group] {
            panel_->switchToGroup(group);
            panel_->refresh();
        }, Qt::QueuedConnection);
    } else {
        // The group of the last run comes back, connected only when the settings say so. The
        // automatic scan's group is not taken up again: it would broadcast at every start.
        const WindowState ws = readWindowState(opts_.configPath);
        const std::string last = ws.lastGroup.toStdString();
        // A saved group may have been removed from the book since the last run, so it has to exist
        // there still.
        if (!last.empty() && !CameraBook::isAutoScan(last) && book_.groupExists(last)) {
            QMetaObject::invokeMethod(this, [this, ws] {
                panel_->switchToGroup(ws.lastGroup);
                if (!ws.connectLastGroup) return;
                panel_->refresh();
                // Refresh asks for the four views; the remembered layout stays.
                single_ = ws.singleView;
                // No layout has this value, so selectLayout() cannot take the remembered layout
                // for the current one and return without placing the views.
                mode_ = -1;
                selectLayout(ws.layout);
            }, Qt::QueuedConnection);
        }
    }
    return true;
}

void DlgMain::endpointNotice(const std::string& text)
{
    const QString shown = QString::fromStdString(text);
    setStatus(shown);
    ui::message(this, shown);
}

void DlgMain::endpointStarted(bool refreshAgain)
{
    // A Refresh asked for while the stack started was refused: it goes again once past the
    // Refresh guard, so that this one is not swallowed by it.
    if (!refreshAgain) return;
    QTimer::singleShot(DlgConfig::kRefreshGuardMs + 100, this, [this] {
        if (panel_) panel_->refresh();
    });
}

void DlgMain::setStatus(const QString& s)
{
    status_->setText(s);
    orv::debugOut("orvane: %s\n", s.toUtf8().constData());
}

QString DlgMain::statusText() const { return status_->text(); }

// Copies the name, phone and address of a table entry to the view with the same index. Entries
// past the fourth have no view and are ignored, as is an index the table has no entry for.
void DlgMain::onViewAssigned(int index)
{
    const auto e = table_.snapshot(index);
    if (!e || index < 0 || index > 3) return;
    views_[static_cast<size_t>(index)]->setCamera(index, QString::fromStdString(e->book.name),
                                                  QString::fromStdString(e->book.phone),
                                                  QString::fromStdString(e->book.ip));
}

// What is left after the header, the footer and the panel on the right. layoutViews() takes a
// further gap off its left and right sides.
QRect DlgMain::videoArea() const
{
    return QRect(0, kHeaderHeight, width() - kPanelWidth, height() - kHeaderHeight - kFooterHeight);
}

void DlgMain::selectLayout(int mode)
{
    if (mode != kLayoutOne && mode != kLayoutFour) return;  // the larger layouts need more views than the grid has
    // Choosing the current layout again does nothing in the normal window. In full screen the
    // views are placed again even so.
    if (mode == mode_ && !fullscreen_) return;
    mode_ = mode;
    layoutViews();
}

// Places the views for the current mode and screen state. All are hidden first, so the one-view
// layout has to show just its own view.
void DlgMain::layoutViews()
{
    // A resize can arrive before initialize() has made the views. They are made together in one
    // loop, so testing the first is enough.
    if (!views_[0]) return;
    for (auto* v : views_) v->hide();
    QRect area;
    int gap = kGap;
    if (fullscreen_) {
        area = rect();
        gap = 0;
    } else {
        const QRect va = videoArea();
        area = QRect(va.x() + kGap, va.y(), va.width() - 2 * kGap, va.height());
    }
    if (mode_ == kLayoutOne) {
        // With no remembered view (-1) the first one is shown.
        const int which = single_ >= 0 ? single_ : 0;
        views_[static_cast<size_t>(which)]->setGeometry(area);
        views_[static_cast<size_t>(which)]->show();
        views_[static_cast<size_t>(which)]->recomputeRect();
        return;
    }
    std::vector<QRect> cells;
    if (fullscreen_) {
        // The four quarters of the screen, without gaps.
        const int w = area.width() / 2, h = area.height() / 2;
        // The second column and row take the odd pixel, so the screen is fully covered: 1367x769
        // gives w = 683 and h = 384, leaving 684 for the right column and 385 for the bottom row.
        cells = {QRect(0, 0, w, h), QRect(w, 0, area.width() - w, h), QRect(0, h, w, area.height() - h),
                 QRect(w, h, area.width() - w, area.height() - h)};
    } else {
        cells = layoutCells(kLayoutFour, area, gap);
    }
    for (int i = 0; i < 4; ++i) {
        views_[static_cast<size_t>(i)]->setGeometry(cells[static_cast<size_t>(i)]);
        views_[static_cast<size_t>(i)]->show();
        views_[static_cast<size_t>(i)]->recomputeRect();
    }
}

void DlgMain::enterFullscreen()
{
    // Set before showFullScreen(), because the resize and paint events that follow read it to
    // choose the borderless layout and the black background.
    fullscreen_ = true;
    panel_->hide();
    minimize_->hide();
    minimizeHidden_->hide();
    login_->hide();
    status_->hide();
    for (auto* b : menuButtons_) b->hide();
    showFullScreen();
    layoutViews();
}

// Always returns to four views, even if one view filled the screen. single_ is kept, so the
// one-view layout can still go back to the same camera.
void DlgMain::leaveFullscreen()
{
    showNormal();
    panel_->show();
    minimize_->show();
    login_->show();
    status_->show();
    for (auto* b : menuButtons_) b->show();
    fullscreen_ = false;
    // Without this a window already in the four-view mode would return early from selectLayout(),
    // and the views would keep their full-screen places.
    mode_ = -1;
    placeChrome();
    selectLayout(kLayoutFour);
}

void DlgMain::placeChrome()
{
    int x = 8;
    for (auto* b : menuButtons_) {
        // Each button is its text plus 24 pixels, with 2 pixels between buttons. If the first text
        // is 30 wide, the button is 54 wide and the next one starts at 8 + 54 + 2 = 64.
        const int w = b->fontMetrics().horizontalAdvance(b->text()) + 24;
        b->setGeometry(x, 10, w, 26);
        x += w + 2;
    }
    minimize_->setGeometry(width() - 34, 4, 26, 20);
    minimizeHidden_->setGeometry(width() - 62, 4, 26, 20);
    // Shares its place with the hidden minimise button, so the two must not be visible together.
    login_->setGeometry(width() - 62, 4, 26, 20);
    if (panel_) panel_->setGeometry(width() - kPanelWidth, kHeaderHeight, kPanelWidth,
                                    height() - kHeaderHeight - kFooterHeight);
    status_->setGeometry(8, height() - kFooterHeight, width() - 16, kFooterHeight);
}

void DlgMain::resizeEvent(QResizeEvent* e)
{
    QDialog::resizeEvent(e);
    placeChrome();
    layoutViews();
}

void DlgMain::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (fullscreen_) {
        p.fillRect(rect(), Qt::black);
        return;
    }
    p.fillRect(rect(), QColor(14, 16, 20));
    skin::drawHeader(p, QRect(0, 0, width(), kHeaderHeight));
    skin::drawFooter(p, QRect(0, height() - kFooterHeight, width(), kFooterHeight));
    p.fillRect(QRect(width() - kPanelWidth, kHeaderHeight, kPanelWidth, height() - kHeaderHeight - kFooterHeight),
               skin::kPanel);
}

void DlgMain::changeEvent(QEvent* e)
{
    QDialog::changeEvent(e);
    // Minimised with a tray icon: the window lives on as the icon.
    if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && tray_)
        QMetaObject::invokeMethod(this, [this] { hide(); }, Qt::QueuedConnection);
}

// The minimised flag is cleared first, or the window could come back still minimised. Full screen
// is entered again if it was on, so that the window matches fullscreen_.
void DlgMain::restoreFromTray()
{
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    if (fullscreen_) showFullScreen(); else showNormal();
    raise();
    activateWindow();
}

void DlgMain::mousePressEvent(QMouseEvent* e)
{
    for (auto* b : menuButtons_) b->setChecked(false);
    QDialog::mousePressEvent(e);
}

void DlgMain::keyPressEvent(QKeyEvent* e)
{
    // QDialog would close on Escape and press a default button on Enter. Both are swallowed here,
    // so a stray key cannot close the main window without going through exitClient().
    if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

void DlgMain::closeEvent(QCloseEvent* e)
{
    // The window manager's close button exits like the menu's Exit.
    e->ignore();
    exitClient();
}

void DlgMain::openGeneralSettings()
{
    std::vector<std::string> names;
    for (const auto& n : nics_) names.push_back(n.description);
    const std::string inUse = nicIndex_ >= 0 ? nics_[static_cast<size_t>(nicIndex_)].description : std::string();
    // The dialog reports a language choice through this callback, so the main window can change
    // its texts while the dialog is still open.
    DlgConfigGeneral d(opts_.configPath, names, inUse, [this](int code) { applyLanguage(code); }, this);
    d.exec();
    update();
    // Read again from the settings, whichever way the dialog was closed.
    shortcuts_->setPushToTalk(GeneralConfig(opts_.configPath).getInt(Key::PushToTalk) != 0);
    if (d.shutdownRequested()) exitClient();
}

void DlgMain::openSipSettings()
{
    DlgConfigSip d(opts_.configPath, this);
    d.exec();
    if (d.shutdownRequested()) exitClient();
}

// Finds the views whose camera matches the trigger by both address and phone, sends the cruise
// command for actions 1 to 5, and starts a recording on each that runs until the trigger's end
// time. Several table entries may match, and each is handled.
void DlgMain::handleTrigger(const ScheduleTrigger& t)
{
    const int action = triggerAction(t.action);
    const int64_t now = opts_.now ? opts_.now() : static_cast<int64_t>(std::time(nullptr));
    orv::debugOut("orvane: schedule trigger for %s, %lld s\n", t.ip.c_str(),
                  static_cast<long long>(t.endTime - now));
    const bool replaceRunning = GeneralConfig(opts_.configPath).recordPolicy() == orv::settings::kScheduleReplaces;
    // The recordings to start, asked for once the table lock is released.
    std::vector<std::pair<int, std::string>> starts;
    {
        std::lock_guard<std::recursive_mutex> g(table_.lock());
        for (int i = 0; i < table_.count(); ++i) {
            CameraEntry* e = table_.get(i);
            if (!e || e->book.ip != t.ip || e->book.phone != t.phone) continue;
            // 0 stands for no call. Such an entry is skipped below, as otherwise every view
            // without a call would match it.
            const int call = svc_.endpoint ? svc_.endpoint->callOf(i) : 0;
            for (int v = 0; v < 4; ++v) {
                CameraView* view = views_[static_cast<size_t>(v)];
                if (call == 0 || view->callHandle() != call) continue;
                // Dropped by the camera's session while an earlier command awaits its response.
                if (action >= 1 && action <= 5 && svc_.endpoint)
                    svc_.endpoint->sendCommand(i, *e, camera::cmdPtzCruiseStart(action));
                // Only the view index and the folder leave the locked block. The entry pointer
                // must not be used once the lock is released.
                starts.emplace_back(v, makeCameraFolder(recordingPath_, e->book.phone, e->book.ip,
                                                        CameraFolderKind::Recording));
            }
        }
    }
    // A running recording goes on, unless recpolicy 2 lets the schedule replace it. The start is
    // queued to the view's recorder; its outcome reaches the view as a notice.
    for (const auto& [v, folder] : starts)
        if (svc_.recorder && (!svc_.recorder->isRecording(v) || replaceRunning))
            svc_.recorder->startUntil(v, folder, "file", t.endTime);
}

void DlgMain::restoreWindowState()
{
    const WindowState ws = readWindowState(opts_.configPath);
    // Without a saved geometry the window keeps the size set in the constructor.
    if (ws.geometry) {
        QRect g = *ws.geometry;
        // A saved size below the minimum is raised on each side separately: 500x900 becomes
        // 640x900.
        g.setSize(g.size().expandedTo(minimumSize()));
        // A place on no screen (a screen since removed) keeps the size on the primary screen.
        bool onScreen = false;
        // Any overlap with a screen's usable area counts, so a window partly off the edge stays
        // where it was.
        for (const QScreen* s : QGuiApplication::screens())
            if (s->availableGeometry().intersects(g)) onScreen = true;
        if (!onScreen)
            if (const QScreen* s = QGuiApplication::primaryScreen()) g.moveTopLeft(s->availableGeometry().topLeft());
        setGeometry(g);
    }
    if (ws.maximized) setWindowState(windowState() | Qt::WindowMaximized);
    single_ = ws.layout == kLayoutOne ? ws.singleView : -1;
    selectLayout(ws.layout);
}

void DlgMain::saveWindowState()
{
    WindowState ws;
    ws.maximized = isMaximized();
    // In full screen or maximised, the geometry saved is the one to return to, not the size of the
    // screen. Otherwise the next start would open a normal window as large as the screen.
    ws.geometry = fullscreen_ || ws.maximized ? normalGeometry() : geometry();
    ws.layout = mode_ == kLayoutOne ? kLayoutOne : kLayoutFour;
    // single_ may be -1 for no remembered view; it is saved as 0, so a valid view index is always
    // stored.
    ws.singleView = single_ >= 0 && single_ <= 3 ? single_ : 0;
    if (panel_) ws.lastGroup = panel_->currentGroup();
    writeWindowState(opts_.configPath, ws);
}

// Two steps: commands for the window or for choosing a view are handled first and need no
// selection. The rest act on the selected view, and without one the user is asked in the status
// line to choose.
void DlgMain::runKey(KeyCommand c)
{
    const int sel = CameraView::selectedView();
    CameraView* chosen = sel >= 0 && sel < 4 ? views_[static_cast<size_t>(sel)] : nullptr;
    switch (c) {
    case KeyCommand::Fullscreen:
        if (fullscreen_)
            leaveFullscreen();
        else
            enterFullscreen();
        return;
    case KeyCommand::LeaveFullscreen:
        if (fullscreen_) leaveFullscreen();
        return;
    case KeyCommand::View1:
    case KeyCommand::View2:
    case KeyCommand::View3:
    case KeyCommand::View4:
        // Relies on View1 to View4 being consecutive: View3 gives 2, the third view.
        chooseView(static_cast<int>(c) - static_cast<int>(KeyCommand::View1));
        return;
    default: break;
    }
    if (!chosen) {
        setStatus(txt(tx::SelectViewFirst));
        return;
    }
    switch (c) {
    case KeyCommand::Snapshot: chosen->takeSnapshot(); break;
    case KeyCommand::Record: chosen->toggleRecording(); break;
    case KeyCommand::Talk: chosen->toggleTalk(); break;
    case KeyCommand::PtzUp: turnSelectedCamera("UpButton"); break;
    case KeyCommand::PtzDown: turnSelectedCamera("DownButton"); break;
    case KeyCommand::PtzLeft: turnSelectedCamera("LeftButton"); break;
    case KeyCommand::PtzRight: turnSelectedCamera("RightButton"); break;
    default: break;
    }
}

void DlgMain::turnSelectedCamera(const char* buttonName)
{
    // The side panel's PTZ pad turns the chosen camera; it is there only for a model with PTZ.
    // Its button is pressed, so the key sends what a click sends, at the pad's speed.
    auto* pad = findChild<QWidget*>(QStringLiteral("PtzPanels"));
    // Asks whether the pad would show if the panel did, rather than whether it is on screen now.
    // The keys therefore still turn the camera in full screen, where the panel is hidden.
    if (!pad || !panel_ || !pad->isVisibleTo(panel_)) return;
    if (auto* b = pad->findChild<QPushButton*>(QString::fromLatin1(buttonName)); b && b->isEnabled()) b->click();
}

void DlgMain::chooseView(int i)
{
    if (i < 0 || i > 3 || !views_[static_cast<size_t>(i)]) return;
    views_[static_cast<size_t>(i)]->selectView();
    // In the one-view layout the chosen view may be a hidden one, so it takes the place of the
    // view shown. With four views only the selection changes.
    if (mode_ == kLayoutOne && single_ != i) {
        single_ = i;
        layoutViews();
    }
}

// Built anew each time the menu is about to open, so the camera names and the show or hide item
// are current, and again when the language changes.
void DlgMain::fillTrayMenu()
{
    trayMenu_->clear();
    // The loaded cameras: choosing one shows the window with that view chosen.
    for (int i = 0; i < 4; ++i) {
        CameraView* v = views_[static_cast<size_t>(i)];
        if (!v || v->tableIndex() < 0 || v->cameraName().isEmpty()) continue;
        // Views are counted from 1 for the user: view 0 with a camera named Gate reads "1. Gate".
        QAction* a = trayMenu_->addAction(QStringLiteral("%1. %2").arg(i + 1).arg(v->cameraName()));
        a->setObjectName(QStringLiteral("TrayCamera%1").arg(i + 1));
        connect(a, &QAction::triggered, this, [this, i] {
            restoreFromTray();
            chooseView(i);
        });
    }
    if (!trayMenu_->isEmpty()) trayMenu_->addSeparator();
    // Captured by the item's handler below, so a click does what its text says even if the
    // window's state has changed since the menu was filled.
    const bool shown = isVisible() && !isMinimized();
    QAction* showHide = trayMenu_->addAction(txt(shown ? tx::HideWindow : tx::ShowWindow));
    showHide->setObjectName(QStringLiteral("TrayShowHideItem"));
    connect(showHide, &QAction::triggered, this, [this, shown] {
        if (shown)
            hide();
        else
            restoreFromTray();
    });
    trayMenu_->addSeparator();
    QAction* exitA = trayMenu_->addAction(txt(tx::Exit));
    exitA->setObjectName(QStringLiteral("TrayExitItem"));
    connect(exitA, &QAction::triggered, this, &DlgMain::exitClient);
}

// Tells the user of a table entry that needs attention, unless they already have this window in
// front of them. An entry without a name goes by its phone, and one that is on no view is
// announced with an empty picture.
void DlgMain::notifyAttention(int tableIndex)
{
    if (!notifier_ || (isActiveWindow() && isVisible() && !isMinimized())) return;
    const auto e = table_.snapshot(tableIndex);
    if (!e) return;
    const QString name = QString::fromStdString(e->book.name.empty() ? e->book.phone : e->book.name);
    QImage picture;
    for (auto* v : views_)
        if (v && v->tableIndex() == tableIndex) picture = v->picture();
    notifier_->notify(NoticeKind::Attention, name,
                      QStringLiteral("%1  %2").arg(QString::fromStdString(e->book.phone), QString::fromStdString(e->book.ip)),
                      picture);
}

void DlgMain::onCameraNotice(CameraView* view, NoticeKind kind, const QString& detail)
{
    // The user who works in this window sees it there.
    if (!notifier_ || (isActiveWindow() && isVisible() && !isMinimized())) return;
    const QString name = view->cameraName().isEmpty() ? txt(tx::CameraViewName).arg(view->index() + 1) : view->cameraName();
    // A notice without detail shows the current date and time as its body instead.
    const QString body = detail.isEmpty() ? QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat) : detail;
    notifier_->notify(kind, name, body, view->picture());
}

// Used by the menu, the tray, the close button and the settings dialogs. The tray icon goes first,
// and tray_ is cleared so that a later minimise no longer hides the window. The tray menu belongs
// to the window, not to the icon, so it outlives the icon even when the exit was chosen from it.
void DlgMain::exitClient()
{
    if (tray_) {
        tray_->hide();
        delete tray_;
        tray_ = nullptr;
    }
    shutdown();
    QDialog::done(0);
}

void DlgMain::shutdown()
{
    // Set before any work is done, so a second call, such as the destructor's after exitClient(),
    // finds nothing left to do.
    if (shutDown_) return;
    shutDown_ = true;
    // Comes before the panel releases its group, since the group's name is part of what is saved.
    saveWindowState();
    {
        std::lock_guard<std::recursive_mutex> g(table_.lock());
        for (int i = 0; i < table_.count(); ++i) {
            CameraEntry* e = table_.get(i);
            // The session is ended while the entry is still loaded; stop() then runs the hook that
            // closes its media sockets.
            if (e->mediaOpen && svc_.endpoint) svc_.endpoint->endSession(i, *e);
            table_.stop(i);
        }
    }
    // Not released one by one: the endpoint's stop closes every tunnel at once.
    if (svc_.endpoint) svc_.endpoint->forgetGroupTunnels();
    if (panel_) panel_->releaseGroup();
    table_.clear();
    for (auto* v : views_)
        if (v) v->stopView();
    if (svc_.audio) svc_.audio->stop();
    // Comes last, since the loop and forgetGroupTunnels() above still use the endpoint.
    if (svc_.endpoint) svc_.endpoint->stop();
}

}  // namespace orv::client
