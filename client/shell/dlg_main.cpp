#include "client/shell/dlg_main.h"

#include "client/camera/command/camera_command.h"
#include "client/shell/dlg_config_general.h"
#include "client/shell/dlg_config_sip.h"
#include "client/shell/lang/language_table.h"
#include "client/shell/settings/general_config.h"
#include "client/shell/skin.h"
#include "client/shell/texts.h"
#include "client/shell/ui_message.h"
#include "platform/log.h"
#include "platform/debug.h"
#include "platform/resolv_conf.h"
#include "platform/tick.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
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
constexpr const char* kMenuNames[5] = {"FileMenu", "ViewMenu", "SettingMenu", "WindowMenu", "HelpMenu"};
constexpr int kMenuButtonTexts[5] = {tx::File, tx::View, tx::Setting, tx::Window, tx::Help};

// The View menu's caption items.
enum CaptionItem : int { kCaptionName, kCaptionIp, kCaptionStats, kCaptionDateTime };
struct CaptionDef {
    CaptionItem which;
    const char* name;
    int text;
};
constexpr CaptionDef kCaptionItems[4] = {{kCaptionName, "CaptionNameItem", tx::Name},
                                         {kCaptionIp, "CaptionIpItem", tx::Ip},
                                         {kCaptionStats, "CaptionStatsItem", tx::Stats},
                                         {kCaptionDateTime, "CaptionDateTimeItem", tx::DateTime}};

bool& captionFlag(CaptionFlags& c, int which)
{
    switch (which) {
    case kCaptionName: return c.name;
    case kCaptionIp: return c.ip;
    case kCaptionStats: return c.stats;
    default: return c.dateTime;
    }
}

QAction* addItem(QMenu* m, const char* name, const QString& text, bool enabled = true)
{
    QAction* a = m->addAction(text);
    a->setObjectName(QString::fromLatin1(name));
    a->setEnabled(enabled);
    return a;
}

}  // namespace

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


DlgMain::DlgMain(MainOptions opts, ClientServices services, AutoScanner* scanner,
                 DlgConfig::PhonebookFn phonebook, QWidget* parent)
    : QDialog(parent), opts_(std::move(opts)), svc_(services), book_(opts_.bookPath)
{
    setObjectName(QStringLiteral("DlgMain"));
    setWindowTitle(QStringLiteral("Orvane KZR"));
    setWindowFlag(Qt::WindowMinMaxButtonsHint, true);
    setStyleSheet(skin::styleSheet());
    setMinimumSize(640, 480);
    resize(1024, 720);
    // Stopping an entry's session closes its media sockets.
    table_.setStopHook([this](int index, CameraEntry& e) {
        if (svc_.media) svc_.media->close(index, e);
    });

    for (int i = 0; i < 5; ++i) {
        auto* b = new QPushButton(this);
        b->setObjectName(QString::fromLatin1(kMenuButtonNames[i]));
        b->setCheckable(true);
        b->setFlat(true);
        menuButtons_[i] = b;
        connect(b, &QPushButton::clicked, this, [this, i] {
            for (int k = 0; k < 5; ++k)
                if (k != i) menuButtons_[k]->setChecked(false);
            menuButtons_[i]->setChecked(true);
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
    buildMenus();

    panel_ = new DlgConfig(book_, table_, svc_, scanner, std::move(phonebook), this);
    connect(panel_, &DlgConfig::layoutRequested, this, [this](int mode) {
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

DlgMain::~DlgMain()
{
    shutdown();
}

QMenu* DlgMain::menuOf(MainMenu which) const
{
    const int i = static_cast<int>(which);
    return i >= 0 && i < 5 ? menus_[static_cast<size_t>(i)] : nullptr;
}

void DlgMain::buildMenus()
{
    for (int i = 0; i < 5; ++i) {
        menus_[i] = new QMenu(this);
        menus_[i]->setObjectName(QString::fromLatin1(kMenuNames[i]));
        connect(menus_[i], &QMenu::aboutToHide, this, [this, i] { menuButtons_[i]->setChecked(false); });
    }
}

void DlgMain::applyLanguage(int code)
{
    if (code == lang_) return;
    orv::lang::LanguageTable& table = orv::lang::languageTable();
    const bool loaded = table.select(code, opts_.langPath);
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
    if (QAction* open = addItem(file, "OpenFileItem", txt(tx::OpenFile), bool(opts_.openFile)); opts_.openFile)
        connect(open, &QAction::triggered, this, [this] { opts_.openFile(this); });
    addItem(file, "ExportItem", txt(tx::Export), false);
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
        a->setChecked(captionFlag(captions_, c.which));
        connect(a, &QAction::triggered, this, [this, which = c.which] { toggleCaption(which); });
    }
    view->addSeparator()->setObjectName(QStringLiteral("Separator"));
    addItem(view, "ViewLogItem", txt(tx::ViewLog) + QStringLiteral("       "), false);

    QMenu* setting = menus_[size_t(MainMenu::Setting)];
    setting->clear();
    connect(addItem(setting, "GeneralSettingItem", txt(tx::GeneralSetting)), &QAction::triggered, this, &DlgMain::openGeneralSettings);
    connect(addItem(setting, "SipSettingItem", txt(tx::SipMenu)), &QAction::triggered, this, &DlgMain::openSipSettings);
    addItem(setting, "AccountItem", txt(tx::Account), false);

    QMenu* window = menus_[size_t(MainMenu::Window)];
    window->clear();
    connect(addItem(window, "OneCameraItem", txt(tx::OneCamera)), &QAction::triggered, this, [this] { selectLayout(kLayoutOne); });
    connect(addItem(window, "FourCamerasItem", txt(tx::FourCameras)), &QAction::triggered, this, [this] { selectLayout(kLayoutFour); });
    connect(addItem(window, "FullscreenItem", txt(tx::Fullscreen)), &QAction::triggered, this, &DlgMain::enterFullscreen);

    QMenu* help = menus_[size_t(MainMenu::Help)];
    help->clear();
    addItem(help, "HelpItem", txt(tx::HelpItem), false);
    addItem(help, "CheckUpdateItem", txt(tx::CheckUpdate), false);
    connect(addItem(help, "AboutItem", txt(tx::About)), &QAction::triggered, this, [this] {
        if (opts_.openAbout) {
            opts_.openAbout(this);
            return;
        }
        ui::message(this, QStringLiteral("Orvane %1\nDesktop client for SIP network cameras.")
                              .arg(QCoreApplication::applicationVersion()));
    });

    if (panel_) panel_->applyTexts();
    for (auto* v : views_)
        if (v) v->applyTexts();
    if (trayMenu_) trayMenu_->actions().value(0)->setText(txt(tx::Exit));
    placeChrome();
}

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

    lang_ = -1;
    const int lang = cfg.getInt(Key::Lang);
    captions_.name = cfg.getInt(Key::CaptionName) != 0;
    captions_.ip = cfg.getInt(Key::CaptionIp) != 0;
    captions_.stats = cfg.getInt(Key::CaptionStats) != 0;
    captions_.dateTime = cfg.getInt(Key::CaptionDateTime) != 0;

    recordingPath_ = cfg.getText(Key::RecordingPath);
    makeRecordingsFolder(recordingPath_);

    for (int i = 0; i < 4; ++i) {
        CameraView* v = opts_.viewFactory ? opts_.viewFactory(i, *this, this) : new CameraView(i, this);
        v->setCaptionFlags(captions_);
        connect(v, &CameraView::doubleClicked, this, [this](int index) {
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
        views_[static_cast<size_t>(i)] = v;
        v->show();
    }
    selectLayout(kLayoutFour);
    applyLanguage(lang);

    nics_ = opts_.interfaces ? opts_.interfaces(opts_.includeLoopback)
                             : orv::usableInterfaces(opts_.includeLoopback);
    const orv::DnsParams dns = orv::readDnsParams(opts_.resolvConf);
    dnsServer_ = dns.server;
    dnsDomain_ = dns.domain;
    if (nics_.empty()) {
        orv::debugOut("orvane: no Ethernet or PPP interface\n");
        return false;
    }
    nicIndex_ = static_cast<int>(nics_.size()) - 1;
    for (size_t i = 0; i < nics_.size(); ++i)
        if (nics_[i].description == wantedNic) nicIndex_ = static_cast<int>(i);
    GeneralConfig(opts_.configPath).setText(Key::Ethr, nics_[static_cast<size_t>(nicIndex_)].description);
    endpoint_.localIp = nics_[static_cast<size_t>(nicIndex_)].ip;
    if (opts_.interfaceChosen) opts_.interfaceChosen(nics_[static_cast<size_t>(nicIndex_)]);

    if (svc_.media) svc_.media->setLocalIp(endpoint_.localIp);
    if (svc_.resolver) svc_.resolver->configure(dnsServer_, dnsDomain_);
    setStatus(QStringLiteral("Starting the camera endpoint on %1 (%2)...")
                  .arg(QString::fromStdString(nics_[static_cast<size_t>(nicIndex_)].description),
                       QString::fromStdString(endpoint_.localIp)));
    const int rc = svc_.endpoint ? svc_.endpoint->start(endpoint_, *this) : kErrCreate;
    if (rc < 0)
        setStatus(txt(tx::EndpointUnavailable).arg(rc));
    else
        setStatus(QStringLiteral("%1  %2").arg(QString::fromStdString(nics_[static_cast<size_t>(nicIndex_)].description),
                                               QString::fromStdString(endpoint_.localIp)));
    if (svc_.audio && svc_.audio->start() < 0) orv::debugOut("orvane: audio output not available\n");

    if (opts_.trayIcon && QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(skin::appIcon(), this);
        tray_->setToolTip(QStringLiteral("Orvane"));
        trayMenu_ = new QMenu(this);
        QAction* exitA = trayMenu_->addAction(txt(tx::Exit));
        exitA->setObjectName(QStringLiteral("TrayExitItem"));
        connect(exitA, &QAction::triggered, this, &DlgMain::exitClient);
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
        QMetaObject::invokeMethod(this, [this, group] {
            panel_->switchToGroup(group);
            panel_->refresh();
        }, Qt::QueuedConnection);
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

void DlgMain::onViewAssigned(int index)
{
    const auto e = table_.snapshot(index);
    if (!e || index < 0 || index > 3) return;
    views_[static_cast<size_t>(index)]->setCamera(index, QString::fromStdString(e->book.name),
                                                  QString::fromStdString(e->book.phone),
                                                  QString::fromStdString(e->book.ip));
}

QRect DlgMain::videoArea() const
{
    return QRect(0, kHeaderHeight, width() - kPanelWidth, height() - kHeaderHeight - kFooterHeight);
}

void DlgMain::selectLayout(int mode)
{
    if (mode != kLayoutOne && mode != kLayoutFour) return;  // the larger layouts need more views than the grid has
    if (mode == mode_ && !fullscreen_) return;
    mode_ = mode;
    layoutViews();
}

void DlgMain::layoutViews()
{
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

void DlgMain::leaveFullscreen()
{
    showNormal();
    panel_->show();
    minimize_->show();
    login_->show();
    status_->show();
    for (auto* b : menuButtons_) b->show();
    fullscreen_ = false;
    mode_ = -1;
    placeChrome();
    selectLayout(kLayoutFour);
}

void DlgMain::placeChrome()
{
    int x = 8;
    for (auto* b : menuButtons_) {
        const int w = b->fontMetrics().horizontalAdvance(b->text()) + 24;
        b->setGeometry(x, 10, w, 26);
        x += w + 2;
    }
    minimize_->setGeometry(width() - 34, 4, 26, 20);
    minimizeHidden_->setGeometry(width() - 62, 4, 26, 20);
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
    DlgConfigGeneral d(opts_.configPath, names, inUse, [this](int code) { applyLanguage(code); }, this);
    d.exec();
    update();
    if (d.shutdownRequested()) exitClient();
}

void DlgMain::openSipSettings()
{
    DlgConfigSip d(opts_.configPath, this);
    d.exec();
    if (d.shutdownRequested()) exitClient();
}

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
            const int call = svc_.endpoint ? svc_.endpoint->callOf(i) : 0;
            for (int v = 0; v < 4; ++v) {
                CameraView* view = views_[static_cast<size_t>(v)];
                if (call == 0 || view->callHandle() != call) continue;
                // Dropped by the camera's session while an earlier command awaits its response.
                if (action >= 1 && action <= 5 && svc_.endpoint)
                    svc_.endpoint->sendCommand(i, *e, camera::cmdPtzCruiseStart(action));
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
    if (shutDown_) return;
    shutDown_ = true;
    {
        std::lock_guard<std::recursive_mutex> g(table_.lock());
        for (int i = 0; i < table_.count(); ++i) {
            CameraEntry* e = table_.get(i);
            if (e->mediaOpen && svc_.endpoint) svc_.endpoint->endSession(i, *e);
            table_.stop(i);
            // Not released one by one: the endpoint's stop closes every tunnel at once.
            if (e->book.mode == kModeHttpTunnel) e->tunnel = 0;
        }
    }
    if (panel_) panel_->releaseGroup();
    table_.clear();
    for (auto* v : views_)
        if (v) v->stopView();
    if (svc_.audio) svc_.audio->stop();
    if (svc_.endpoint) svc_.endpoint->stop();
}

}  // namespace orv::client
