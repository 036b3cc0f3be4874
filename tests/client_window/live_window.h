#pragma once
// The client's main window with its real services and camera views, started with a group of
// simulated cameras (each camsim process on its own loopback address). Shared by the window's
// end-to-end tests and the client benchmarks, so it uses no test framework.
#include "loopback_block.h"
#include "../client_shell/unavailable_services.h"

#include "client/camera/live/live_services.h"
#include "client/camera/live/live_video.h"
#include "client/camera/recorder/view_recorders.h"
#include "client/camera/view/dlg_camera.h"
#include "client/shell/camera_book.h"
#include "client/shell/dlg_main.h"
#include "client/shell/lang/language_table.h"
#include "client/shell/settings/general_config.h"
#include "tests/client_shell/unavailable_services.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace livewin {

namespace fs = std::filesystem;

inline QApplication& app()
{
    static int argc = 1;
    static char name[] = "orvane-test";
    static char* argv[] = {name, nullptr};
    static QApplication* a = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* a = new QApplication(argc, argv);
        orv::lang::languageTable().select(0, "/nonexistent/orvane_lang.BIN");  // built-in English
        return a;
    }();
    return *a;
}

// Runs the event loop until pred holds or ms have passed; returns pred.
inline bool pumpUntil(const std::function<bool()>& pred, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

inline void pumpFor(int ms) { pumpUntil([] { return false; }, ms); }

// A program with its output in a file; SIGTERM ends it with the object, or with the test
// process if that dies first.
class Process {
public:
    Process(std::vector<std::string> args, const fs::path& out)
    {
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);  // the test ended before the signal was set
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Process()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

private:
    pid_t pid_ = -1;
};

inline std::string readAll(const fs::path& p)
{
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The client's account (user = phone number) on the SIP server serverIp:5060, domain
// "example.org", written to the settings file of the working folder dir. The client's own SIP
// port is LiveWindow's.
inline void writeSipAccount(const fs::path& dir, const std::string& serverIp, const std::string& user,
                            const std::string& password)
{
    orv::settings::GeneralConfig c((dir / "general_config.ini").string());
    using K = orv::settings::Key;
    c.setInt(K::SipOn, 1);
    c.setText(K::SipIp, serverIp);
    c.setInt(K::SipPort, 5060);
    c.setText(K::SipDomain, "example.org");
    c.setText(K::Phone, user);
    c.setText(K::SipUserName, user);
    c.setText(K::SipPassword, password);
}

// Kamailio as registrar and proxy on listen (address:port), from tests/client_window/kamailio.cfg
// with the client's and the camera's accounts filled in; its log is dir/kamailio.log.
class Kamailio {
public:
    struct Accounts {
        std::string clientUser, clientPassword, cameraUser, cameraPassword;
    };
    Kamailio(const fs::path& dir, const std::string& listen, const Accounts& acc) : dir_(dir)
    {
        std::string cfg = readAll(fs::path(ORV_SOURCE_DIR) / "tests/client_window/kamailio.cfg");
        auto replace = [&](const std::string& from, const std::string& to) {
            for (size_t p = cfg.find(from); p != std::string::npos; p = cfg.find(from, p + to.size()))
                cfg.replace(p, from.size(), to);
        };
        replace("LISTEN_ADDR", listen);
        replace("CLIENT_USER", acc.clientUser);
        replace("CLIENT_PASSWORD", acc.clientPassword);
        replace("CAMERA_USER", acc.cameraUser);
        replace("CAMERA_PASSWORD", acc.cameraPassword);
        std::ofstream(dir_ / "kamailio.cfg") << cfg;
        proc_ = std::make_unique<Process>(std::vector<std::string>{"kamailio", "-f", (dir_ / "kamailio.cfg").string(),
                                                                   "-n", "1", "-D", "-E", "-Y", dir_.string()},
                                          dir_ / "kamailio.log");
    }
    static bool installed() { return ::access("/usr/sbin/kamailio", X_OK) == 0; }
    // Waits until the server listens.
    bool ready(int ms = 10000) const
    {
        return pumpUntil([&] { return log().find("SO_RCVBUF is finally") != std::string::npos; }, ms);
    }
    std::string log() const { return readAll(dir_ / "kamailio.log"); }

private:
    fs::path dir_;
    std::unique_ptr<Process> proc_;
};

// One simulated camera process; SIGTERM ends it with the object.
class Camera {
public:
    Camera(const std::string& ip, const std::string& phone, const std::string& password,
           const std::vector<std::string>& extra, const fs::path& base)
        : ip_(ip), dir_(base / ("cam-" + ip))
    {
        fs::create_directories(dir_);
        std::vector<std::string> args = {"python3", std::string(ORV_SOURCE_DIR) + "/tools/camsim/camsim.py",
                                         "--ip", ip, "--phone", phone, "--password", password,
                                         "--state-dir", dir_.string(), "--http-port", "0", "--scan", "off"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The camera's own log lines go to its folder, not into the test's output.
        proc_ = std::make_unique<Process>(std::move(args), dir_ / "camsim.out");
    }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    bool ready(int ms = 90000) const
    {
        return pumpUntil([&] { return fs::exists(dir_ / "ready"); }, ms);
    }
    // One request on the control interface; the answer (empty when the camera did not answer).
    QJsonObject control(const std::string& json) const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7210);
        ::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string line = json + "\n";
            if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
                char c;
                while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
            }
        }
        ::close(fd);
        return QJsonDocument::fromJson(QByteArray::fromStdString(reply)).object();
    }
    const std::string& ip() const { return ip_; }
    const fs::path& dir() const { return dir_; }

private:
    std::string ip_;
    fs::path dir_;
    std::unique_ptr<Process> proc_;
};

struct CamDef {
    std::string ip, phone, password;
    std::vector<std::string> extra;
    bool natFlag = false;  // the book entry's NAT (STUN) flag
    std::string mode = "1";  // the book entry's mode: "0" HTTP tunnel, "1" direct, "2" through the SIP server
};

// The book group "Live" with the given cameras, and the main window started with it. The
// window's working folder is dir (the camera book, the settings and the ring sound live there).
// The client listens for SIP on clientIp at a port free there, written to the settings file.
class LiveWindow {
public:
    // recorders: the views record through it (null: recording is refused).
    LiveWindow(const fs::path& dir, const std::string& clientIp, const std::vector<CamDef>& cams,
               orv::media::TickSource tick = orv::media::monotonicMs, orv::client::ViewRecorders* recorders = nullptr)
        : dir_(dir), clientIp_(clientIp), sipPort_(freeSipPort(clientIp)), recorders_(recorders)
    {
        app();
        orv::settings::GeneralConfig((dir_ / "general_config.ini").string())
            .setInt(orv::settings::Key::SipClientPort, sipPort_);
        orv::client::CameraBook book((dir_ / "group_list").string());
        book.createGroup("Live");
        int n = 1;
        for (const auto& c : cams) {
            orv::client::BookRecord r;
            r.f = {c.phone, c.ip, "Cam " + std::to_string(n++), "5060", c.mode, c.password, c.natFlag ? "1" : "0", ""};
            book.addCamera("Live", r);
        }
        live_ = std::make_unique<orv::client::LiveServices>(false, std::move(tick));
        services_ = recorders_ ? live_->services(recorders_) : live_->services(&unavailable_);
    }
    ~LiveWindow()
    {
        main_.reset();
        live_.reset();
    }

    // Options a test may change before start().
    orv::client::MainOptions options()
    {
        orv::client::MainOptions o;
        o.configPath = (dir_ / "general_config.ini").string();
        o.bookPath = (dir_ / "group_list").string();
        o.trayIcon = false;
        o.startGroup = "Live";
        const std::string ip = clientIp_;
        o.interfaces = [ip](bool) {
            return std::vector<orv::NetInterface>{{"lo", ip, "", orv::kIfTypeEthernet, true}};
        };
        o.viewFactory = [this](int index, orv::client::DlgMain& main, QWidget* parent) -> orv::client::CameraView* {
            auto* v = new orv::client::DlgCamera(index, main.table(), services_,
                                                 dir_.string() + "/", parent);
            auto* rec = recorders_;
            v->setPicturePath(orv::client::LiveVideo::factory(
                live_->media(), live_->player(), [rec](int i) { return rec ? rec->recorder(i) : nullptr; }));
            live_->attach(main.table());
            v->attachSession(live_->session(index));
            return v;
        };
        return o;
    }

    bool start() { return start(options()); }
    bool start(const orv::client::MainOptions& o)
    {
        main_ = std::make_unique<orv::client::DlgMain>(o, services_, nullptr, nullptr);
        if (!main_->initialize()) return false;
        main_->resize(1024, 720);
        main_->show();
        return true;
    }

    // The client's SIP port (0 when no port was free).
    uint16_t sipPort() const { return sipPort_; }
    orv::client::DlgMain& main() { return *main_; }
    orv::client::LiveServices& live() { return *live_; }
    orv::client::DlgCamera* view(int i) { return static_cast<orv::client::DlgCamera*>(main_->view(i)); }

    bool drawing(int i, uint32_t atLeast) { return view(i)->picturesDrawn() >= atLeast; }
    bool allDrawing(int views, uint32_t atLeast)
    {
        for (int i = 0; i < views; ++i)
            if (!drawing(i, atLeast)) return false;
        return true;
    }

private:
    fs::path dir_;
    std::string clientIp_;
    uint16_t sipPort_ = 0;
    orv::client::UnavailableServices unavailable_;
    orv::client::ViewRecorders* recorders_ = nullptr;
    std::unique_ptr<orv::client::LiveServices> live_;
    orv::client::ClientServices services_;
    std::unique_ptr<orv::client::DlgMain> main_;
};

}  // namespace livewin
