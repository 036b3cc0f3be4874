// The client's pieces run inside a lab namespace by test_client_lab.sh:
//   client_lab_probe scan <window ms>
//       broadcasts the LAN scan request and prints "found <phone> <ip>" for every reply.
//   client_lab_probe autoscan <folder>
//       the side panel (offscreen) chooses "Auto Scan": the real LAN scanner broadcasts, the
//       replies go into <folder>/group_list, and the group is loaded; prints "loaded <phone> <ip>"
//       for every camera of the loaded group.
//   client_lab_probe call <mode> <camera ip> <sip port> <web port> <phone> <password> <local ip> <seconds>
//       calls the camera in mode 0 (HTTP tunnel) or 1 (peer to peer) with DTMF login, decodes its
//       video, prints "connected", "pictures <n> <width>x<height>" and exits 0 once the decoder
//       has completed 10 pictures, 1 when the time is up.
//   client_lab_probe cell <mode> <camera ip> <sip port> <web port> <phone> <password> <local ip> <stun ip|->
//                    <sip server|-> <sip password> <seconds>
//       the same call with STUN (and the camera's NAT flag) and a SIP account on the server (mode
//       2 calls the phone number through it); besides the pictures it waits for the camera's
//       sound ("audio <datagrams>") and the answer to a settings query ("reply <first line>").
//       "media mapped <ip>:<port>" gives the video socket's public mapping when one was learnt;
//       "no media through the NATs <ms>" says that the session told its views (the user) that
//       none of the camera's media got through by the login deadline.
//   client_lab_probe stun <local ip> <stun server> <sip server> <keep-alive s> <trigger file> <seconds>
//       starts the endpoint with STUN and a SIP account (9000 / client-secret at example.org),
//       prints "nat <type> <mapped ip>:<port>" and "registered"; once the trigger file exists it
//       prints every new mapping the keep-alive learns as "mapped <ip>:<port>"; exits 0 four
//       seconds after a new mapping was learnt (time to register again), 1 when none was within
//       the given seconds.
#include "client/camera/endpoint/ep_ipcam.h"
#include "client/lanscan/auto_scan.h"
#include "client/lanscan/lan_scan.h"
#include "client/shell/dlg_config.h"
#include "client/shell/lang/language_table.h"
#include "media/picture_handoff.h"
#include "media/video_channel.h"
#include "platform/log.h"

#include <QApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int scan(uint32_t windowMs)
{
    lanscan::ScanListener listener;
    std::mutex mu;
    std::vector<lanscan::ScanReply> found;
    bool done = false;
    if (!listener.start({}, windowMs, 0,
                        [&](const lanscan::ScanReply& r) {
                            std::lock_guard<std::mutex> g(mu);
                            found.push_back(r);
                        },
                        [&] {
                            std::lock_guard<std::mutex> g(mu);
                            done = true;
                        })) {
        std::fprintf(stderr, "scan: listener did not start\n");
        return 2;
    }
    if (!listener.waitListening(2000)) {
        std::fprintf(stderr, "scan: not listening\n");
        return 2;
    }
    if (!lanscan::sendScanRequest()) {
        std::fprintf(stderr, "scan: request not sent\n");
        return 2;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs + 3000);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu);
            if (done || std::chrono::steady_clock::now() > end) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    listener.stop();
    std::lock_guard<std::mutex> g(mu);
    for (const auto& r : found) std::printf("found %s %s\n", r.phone.c_str(), r.ip.c_str());
    return 0;
}

int autoScan(const std::string& folder)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "client_lab_probe";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    orv::lang::languageTable().select(0, "/nonexistent/orvane_lang.BIN");  // built-in English
    orv::client::CameraBook book(folder + "/group_list");
    orv::client::CameraTable table;
    orv::client::LanAutoScanner scanner;
    scanner.setBookPath(folder + "/group_list");  // the scanner writes the group the panel loads
    orv::client::DlgConfig panel(book, table, orv::client::ClientServices{}, &scanner, nullptr);
    panel.switchToGroup(QString::fromLatin1(orv::client::kAutoScanGroup));
    if (!scanner.running()) {
        std::printf("the scan did not start\n");
        return 2;
    }
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(orv::client::DlgConfig::kAutoLoadMs + 1500);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::recursive_mutex> g(table.lock());
    for (int i = 0; i < table.count(); ++i)
        if (const orv::client::CameraEntry* e = table.get(i))
            std::printf("loaded %s %s\n", e->book.phone.c_str(), e->book.ip.c_str());
    return 0;
}

std::string ipPort(uint32_t ip, uint16_t port)
{
    char b[40];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, port);
    return b;
}

class Sink : public orv::camera::EndpointSink {};

// The first reply to a command the camera's session read (its name and fields), heard on the
// SIP worker.
class ReplyObserver : public orv::camera::SessionObserver {
public:
    void replyReceived(int, const orv::camera::Reply& r) override
    {
        if (r.kind == orv::camera::ReplyKind::MotionEvent) return;
        std::lock_guard<std::mutex> g(mu);
        if (reply.empty()) reply = r.name + "(" + r.list + ")";
    }
    std::string firstReply()
    {
        std::lock_guard<std::mutex> g(mu);
        return reply;
    }

private:
    std::mutex mu;
    std::string reply;
};

// The session's notice that the call got none of the camera's media through the NATs by the
// login deadline (what the view shows the user); heard on the endpoint's worker.
class NatNoticeObserver : public orv::camera::SessionObserver {
public:
    void noMediaThroughNats(int, int, int ms) override { waitedMs = ms; }
    std::atomic<int> waitedMs{0};
};

// What a call of the probe uses besides the camera: STUN (with the camera's NAT flag) and a SIP
// account on a server (mode 2).
struct CallOptions {
    std::string stunIp;     // empty: no STUN
    std::string sipServer;  // empty: none
    std::string sipPassword;
    bool query = false;     // ask the camera for its settings and wait for the reply
    bool audio = false;     // wait for the camera's sound too
};

int call(int mode, const std::string& ip, int sipPort, int webPort, const std::string& phone,
         const std::string& password, const std::string& localIp, int seconds, const CallOptions& opt = {})
{
    orv::logSetThreshold(ORVLOG_ERR);
    orv::client::CameraTable table;
    orv::media::MediaTable media;
    Sink sink;
    table.setStopHook([&](int index, orv::client::CameraEntry&) {
        std::lock_guard<std::recursive_mutex> g(media.tableLock());
        if (orv::media::MediaSession* s = media.session(index)) s->stop();
    });
    orv::camera::Endpoint ep(table, media, sink);
    orv::camera::EndpointConfig cfg;
    cfg.localIp = localIp;
    cfg.localPort = 5060;
    cfg.userName = "9000";
    if (!opt.sipServer.empty()) {
        cfg.sipServer = true;
        cfg.proxyIp = opt.sipServer;
        cfg.proxyPort = 5060;
        cfg.domain = cfg.proxyHost = "lab.test";
        cfg.authUser = cfg.displayName = "9000";
        cfg.authPassword = opt.sipPassword;
        cfg.registerExpiry = 600;
    }
    if (!opt.stunIp.empty()) {
        cfg.stun = true;
        cfg.stunHost = opt.stunIp;
        cfg.stunPort = 3478;
        cfg.keepAlive = true;
        cfg.keepAliveSeconds = 20;
    }
    // The receive thread runs before the endpoint places anything: it hands the STUN answers of
    // the media sockets over.
    orv::media::MediaReceiver receiver(media);
    receiver.start();
    if (ep.start(cfg) != 0) {
        std::printf("endpoint did not start\n");
        return 2;
    }
    const auto until = [&](const std::function<bool()>& pred, int s) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(s);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return pred();
    };
    if (!opt.stunIp.empty()) {
        const auto st = ep.stunState();
        std::printf("nat %d %s\n", st.natType, ipPort(st.mappedIp, st.mappedPort).c_str());
    }
    if (!opt.sipServer.empty()) {
        if (!until([&] { return ep.registered(); }, 10)) {
            std::printf("not registered\n");
            ep.stop();
            return 1;
        }
        std::printf("registered\n");
    }
    std::fflush(stdout);

    orv::client::CameraBookFields f;
    f.name = "lab";
    f.phone = phone;
    f.ip = mode == orv::client::kModeSipServer ? std::string() : ip;
    f.password = password;
    f.port = static_cast<uint32_t>(sipPort);
    f.httpPort = static_cast<uint32_t>(webPort);
    f.mode = static_cast<uint32_t>(mode);
    f.stun = opt.stunIp.empty() ? 0 : 1;
    const int index = table.add(f).index;
    const auto natNotice = std::make_shared<NatNoticeObserver>();
    ep.sessions().at(index)->addObserver(natNotice);
    const auto replies = std::make_shared<ReplyObserver>();
    ep.sessions().at(index)->addObserver(replies);
    int rc = 1;
    if (media.use(index).openSockets(orv::media::monotonicMs(), localIp) != 1) {
        std::printf("no media sockets\n");
    } else if (ep.placeCall(index) <= 0) {
        std::printf("call not placed\n");
    } else {
        const auto mapped = ep.stackMedia().mapping(index, orv::media::MediaSocket::VideoRtp);
        if (mapped.known()) std::printf("media mapped %s\n", ipPort(mapped.ip, mapped.port).c_str());
        orv::media::PictureHandoff handoff;
        orv::media::VideoChannel channel(media, index, handoff);
        bool connected = false;
        auto nextAsk = std::chrono::steady_clock::now();
        size_t audio = 0;
        if (channel.initialise() == 0) {
            channel.start();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (std::chrono::steady_clock::now() < end) {
                if (!connected && (ep.sessionStatus(index) & orv::client::kStatusConnected)) {
                    connected = true;
                    std::printf("connected\n");
                    std::fflush(stdout);
                }
                // A camera that wants its DTMF login first refuses commands until then: ask again
                // every two seconds until the reply is there.
                if (connected && opt.query && replies->firstReply().empty() &&
                    std::chrono::steady_clock::now() >= nextAsk && ep.sendCommand(index, "QD7210.Query.color") == 0)
                    nextAsk = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                {
                    // Nothing plays the sound here: the queue keeps what arrived (up to its limit).
                    std::lock_guard<std::recursive_mutex> g(media.tableLock());
                    if (orv::media::MediaSession* s = media.session(index)) audio = s->audioQueue.size();
                }
                const bool soundOk = !opt.audio || audio >= 50;
                const bool replyOk = !opt.query || !replies->firstReply().empty();
                if (channel.picturesCompleted() >= 10 && soundOk && replyOk) {
                    rc = 0;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            const auto size = channel.size();
            std::printf("pictures %u %ux%u\n", channel.picturesCompleted(), unsigned(size.width),
                        unsigned(size.height));
            if (opt.audio) std::printf("audio %zu\n", audio);
            if (opt.query) std::printf("reply %s\n", replies->firstReply().empty() ? "-" : replies->firstReply().c_str());
            if (const int waited = natNotice->waitedMs.load()) std::printf("no media through the NATs %d\n", waited);
            channel.stop();
        }
        ep.endCall(index);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ep.stop();
    receiver.stop();
    return rc;
}


int stun(const std::string& localIp, const std::string& stunIp, const std::string& sipIp, int keepAlive,
         const std::string& trigger, int seconds)
{
    orv::logSetThreshold(ORVLOG_ERR);
    orv::client::CameraTable table;
    orv::media::MediaTable media;
    Sink sink;
    orv::camera::Endpoint ep(table, media, sink);
    orv::camera::EndpointConfig cfg;
    cfg.localIp = localIp;
    cfg.localPort = 5060;
    cfg.userName = cfg.authUser = cfg.displayName = "9000";
    cfg.authPassword = "client-secret";
    cfg.sipServer = true;
    cfg.proxyIp = sipIp;
    cfg.proxyPort = 5060;
    cfg.domain = cfg.proxyHost = "example.org";
    cfg.registerExpiry = 600;
    cfg.stun = true;
    cfg.stunHost = stunIp;
    cfg.stunPort = 3478;
    cfg.keepAlive = true;
    cfg.keepAliveSeconds = keepAlive;
    if (ep.start(cfg) != 0) {
        std::printf("endpoint did not start\n");
        return 2;
    }
    auto st = ep.stunState();
    std::printf("nat %d %s\n", st.natType, ipPort(st.mappedIp, st.mappedPort).c_str());
    std::fflush(stdout);
    const auto until = [&](const std::function<bool()>& pred, int s) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(s);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return pred();
    };
    int rc = 1;
    if (until([&] { return ep.registered(); }, 10)) {
        std::printf("registered\n");
        std::fflush(stdout);
        until([&] { return ::access(trigger.c_str(), F_OK) == 0; }, seconds);
        const std::string first = ipPort(st.mappedIp, st.mappedPort);
        std::string last = first;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        auto end2 = end;
        while (std::chrono::steady_clock::now() < end) {
            st = ep.stunState();
            const std::string now = ipPort(st.mappedIp, st.mappedPort);
            if (now != last) {
                std::printf("mapped %s\n", now.c_str());
                std::fflush(stdout);
                last = now;
            }
            if (last != first && rc != 0) {
                // The un-registration and the new registration (each with its digest round)
                // take a few round trips; the caller reads the server's log.
                rc = 0;
                end2 = std::chrono::steady_clock::now() + std::chrono::seconds(4);
            }
            if (rc == 0 && std::chrono::steady_clock::now() > end2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ep.stop();
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "autoscan" && argc == 3) return autoScan(argv[2]);
    if (cmd == "scan" && argc == 3) return scan(static_cast<uint32_t>(std::atoi(argv[2])));
    if (cmd == "call" && argc == 10)
        return call(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6], argv[7], argv[8],
                    std::atoi(argv[9]));
    if (cmd == "cell" && argc == 13) {
        CallOptions opt;
        opt.stunIp = std::string(argv[9]) == "-" ? "" : argv[9];
        opt.sipServer = std::string(argv[10]) == "-" ? "" : argv[10];
        opt.sipPassword = argv[11];
        opt.query = opt.audio = true;
        return call(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6], argv[7], argv[8],
                    std::atoi(argv[12]), opt);
    }
    if (cmd == "stun" && argc == 8)
        return stun(argv[2], argv[3], argv[4], std::atoi(argv[5]), argv[6], std::atoi(argv[7]));
    std::fprintf(stderr,
                 "usage: client_lab_probe scan <window ms>\n"
                 "       client_lab_probe call <mode> <ip> <sip port> <web port> <phone> <password> <local ip> "
                 "<seconds>\n");
    return 2;
}
