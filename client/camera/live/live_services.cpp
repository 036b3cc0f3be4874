#include "client/camera/live/live_services.h"

#include "client/camera/view/dlg_camera.h"
#include "client/shell/dlg_main.h"
#include "client/shell/settings/general_config.h"
#include "client/shell/texts.h"
#include "client/shell/ui_message.h"
#include "sip/stack_api.h"
#include "platform/log.h"
#include "net/tunnel.h"
#include "platform/debug.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <cstdlib>

namespace orv::client {
namespace {

// What the user is told when another program holds the stack's UDP port.
QString portInUseText(int port)
{
    return txt(tx::SipPortInUse).arg(port);
}

QString serverNotFoundText(const std::string& server, int lookup)
{
    const QString name = QString::fromStdString(server);
    if (lookup == SIP_ERR_NAME_TIMEOUT)
        return txt(tx::SipServerNoAnswer).arg(name).arg(kSipNameLookupMs / 1000);
    return txt(tx::SipServerNotFound).arg(name);
}

// The sound card when there is one, else the null device (camera sound is then dropped). When
// the environment names an output file (ORV_AUDIO_OUT_FILE), the sound plays into that file in
// real time instead of the card.
class FallbackAudioDevice final : public media::AudioDevice {
public:
    explicit FallbackAudioDevice(bool trySoundCard) : trySoundCard_(trySoundCard) {}
    bool open() override
    {
        if (const char* file = std::getenv(media::kAudioOutFileVariable); file && *file) {
            auto sink = std::make_unique<media::FileAudioDevice>(file);
            if (sink->open()) {
                orv::debugOut("sound plays into %s\n", file);
                used_ = std::move(sink);
                return true;
            }
            orv::debugOut("cannot write the sound file %s\n", file);
        }
        if (trySoundCard_) {
            auto card = std::make_unique<media::PortAudioDevice>();
            if (card->open()) {
                used_ = std::move(card);
                return true;
            }
        }
        used_ = std::make_unique<media::NullAudioDevice>();
        fellBack_ = true;
        return used_->open();
    }
    bool play(uint8_t* ring, size_t size) override
    {
        if (!used_) return false;
        used_->shareRingLock(ringLock_);
        return used_->play(ring, size);
    }
    void stop() override
    {
        if (used_) used_->stop();
    }
    uint32_t playCursor() const override { return used_ ? used_->playCursor() : 0; }
    bool fellBack() const { return fellBack_; }

private:
    bool trySoundCard_;
    bool fellBack_ = false;
    std::unique_ptr<media::AudioDevice> used_;
};

}  // namespace

// The endpoint's notices, turned into posted calls on the views (never run on the SIP worker).
class LiveServices::Sink final : public camera::QtEndpointSink {
public:
    explicit Sink(LiveServices& owner) : owner_(owner)
    {
        onAttention = [this](int index, int call) { post([this, index, call] { owner_.attention(index, call); }); };
        onConnectForAttention = [this](int index) {
            post([this, index] {
                if (owner_.main_) owner_.main_->panel()->connectOne(index);
            });
        };
        onReconnectDue = [this](int index) {
            post([this, index] {
                const bool placed = owner_.main_ && owner_.main_->panel()->connectOne(index);
                if (!placed && owner_.ep_) owner_.ep_->reconnectFailed(index);
            });
        };
        onLamps = [this] {
            post([this] {
                if (owner_.main_) owner_.main_->panel()->update();
            });
        };
    }

    void attentionOver(int call) override
    {
        post([this, call] { owner_.attentionOver(call); });
    }

    void sessionEnded(int index, int call, int code) override
    {
        // The view showing the call learns it from the session (its state turns Ended).
        orv::debugOut("camera %d: call %d ended (%d)\n", index + 1, call, code);
    }

private:
    // Runs fn on the GUI thread (the sink is called on the SIP worker).
    void post(std::function<void()> fn)
    {
        QMetaObject::invokeMethod(owner_.context_.get(), std::move(fn), Qt::QueuedConnection);
    }

    LiveServices& owner_;
};

LiveServices::LiveServices(bool withSoundDevice, media::TickSource tick)
    : receiver_(media_, std::move(tick)), sink_(std::make_unique<Sink>(*this))
{
    auto dev = std::make_unique<FallbackAudioDevice>(withSoundDevice);
    device_ = dev.get();
    player_ = std::make_unique<media::AudioPlayer>(std::move(dev));
    ringer_ = std::make_unique<Ringer>(player_.get());
    media_.setSilenceHandler([this](uintptr_t call) { postSilence(call); });
}

LiveServices::~LiveServices() { stop(); }

void LiveServices::attach(CameraTable& table)
{
    if (table_) return;
    table_ = &table;
    ep_ = std::make_unique<camera::Endpoint>(table, media_, *sink_);

    // Talk-back: the microphone (the last capture device) feeds the encoder; without a capture
    // device the talk button still switches the camera, but no sound is sent.
    std::unique_ptr<media::CaptureDevice> mic;
    if (!media::captureDevices().empty()) {
        mic = std::make_unique<media::PortAudioCapture>(media::talkBackCaptureDevice());
    } else {
        orv::debugOut("no sound input: talk-back sends no sound\n");
        mic = std::make_unique<media::NullCaptureDevice>();
    }
    capture_ = std::make_unique<media::AudioCapture>(std::move(mic));
    talk_ = std::make_unique<media::TalkBack>();
    capture_->setConsumer([talk = talk_.get()](media::CaptureChunk&& c) { talk->pushChunk(std::move(c)); });
    capture_->startThread();
    ep_->setTalkBack(talk_.get(), capture_.get());
}

std::shared_ptr<camera::CameraSession> LiveServices::session(int index) const
{
    return ep_ ? ep_->sessions().at(index) : nullptr;
}

void LiveServices::attention(int index, int call)
{
    // The main window comes to the front and rings; the view showing the call is marked. A
    // desktop notification goes first, while the user is still elsewhere.
    if (main_) main_->notifyAttention(index);
    if (main_) {
        if (main_->isMinimized()) main_->showNormal();
        main_->raise();
        main_->activateWindow();
    }
    ringer_->ring();
    if (call <= 0) return;
    if (const auto s = session(index)) s->attentionCalled(call, true);
}

void LiveServices::attentionOver(int call)
{
    if (call <= 0 || !ep_) return;
    if (const auto s = ep_->sessions().byCall(call)) s->attentionCalled(call, false);
}

void LiveServices::subscribeLoaded()
{
    if (!table_ || !ep_ || !ep_->started()) return;
    std::lock_guard<std::recursive_mutex> g(table_->lock());
    for (int i = 0; i < 4; ++i) {
        CameraEntry* e = table_->get(i);
        if (!e || ep_->subscribed(i)) continue;
        attachCamera(i, *e);
    }
}

void LiveServices::tunnelOpened(int index, bool opened)
{
    if (!opened || !table_ || !ep_ || !ep_->started()) return;
    std::lock_guard<std::recursive_mutex> g(table_->lock());
    CameraEntry* e = table_->get(index);
    const auto session = ep_->sessions().at(index);
    // The group may have been released meanwhile: then the session has no group tunnel.
    if (e && session && session->groupTunnel() != 0 && !ep_->subscribed(index)) ep_->subscribe(index);
}

void LiveServices::forgetGroupTunnels()
{
    if (ep_) ep_->forgetGroupTunnels();
}

void LiveServices::postSilence(uintptr_t call)
{
    // Receive thread: the call's session hears it once; the view showing the call learns it from
    // the session (its state turns Silent) and closes.
    if (ep_) ep_->mediaSilent(static_cast<int>(call));
}

int LiveServices::start(const EndpointSettings& s, EndpointStartSink& sink)
{
    if (!table_) attach(sink.cameraTable());
    if (!ep_ || starter_.joinable()) return kErrState;
    finished_ = false;
    camera::EndpointConfig cfg = camera::endpointConfigFrom(s);
    if (cfg.localIp.empty()) cfg.localIp = localIp_;
    {
        std::lock_guard<std::mutex> g(dnsLock_);
        if (cfg.dnsServer.empty()) {
            cfg.dnsServer = dnsServer_;
            cfg.dnsDomain = dnsDomain_;
        }
    }
    receiver_.start();
    refusedWhileStarting_ = false;
    // The sink hears only on the GUI thread (the texts are made there too), and not once it is
    // gone (a window is a QObject: its end is seen; any other sink outlives the start).
    EndpointStartSink* target = &sink;
    QPointer<QObject> guard = dynamic_cast<QObject*>(target);
    const bool guarded = guard != nullptr;
    main_ = qobject_cast<DlgMain*>(guard.data());
    auto tell = [this, target, guard, guarded](std::function<void(EndpointStartSink&)> fn) {
        QMetaObject::invokeMethod(
            context_.get(),
            [target, guard, guarded, fn] {
                if (guarded && !guard) return;
                fn(*target);
            },
            Qt::QueuedConnection);
    };
    // "Reconnect automatically" (General settings) is read from the file whenever a call ends
    // without the user asking, so a change applies at once.
    const std::string configPath = sink.settingsPath();
    ep_->setReconnectOption([configPath] {
        return settings::GeneralConfig(configPath).getInt(settings::Key::AutoReconnect) != 0;
    });
    // DNS and STUN detection can take seconds: the window is up meanwhile. Sessions asked for in
    // that time (the start group's Refresh) are asked for again once the endpoint runs.
    starter_ = std::thread([this, cfg, tell] {
        const int rc = ep_->start(cfg);
        bool retry = false;
        {
            std::lock_guard<std::mutex> g(startLock_);
            result_ = rc;
            finished_ = true;
            retry = refusedWhileStarting_;
        }
        if (rc != 0) {
            orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_ERR, "camera endpoint start failed: %d\n", result_.load());
            if (rc == SIP_ERR_PORT_IN_USE) {
                const int port = cfg.localPort;
                tell([port](EndpointStartSink& to) { to.endpointNotice(portInUseText(port).toStdString()); });
            }
            return;
        }
        if (const int lookup = ep_->serverLookup(); lookup != 0) {
            const std::string server = cfg.proxyIp;
            tell([server, lookup](EndpointStartSink& to) {
                to.endpointNotice(serverNotFoundText(server, lookup).toStdString());
            });
        }
        QMetaObject::invokeMethod(
            context_.get(),
            [this] {
                // The group loaded while the stack started had its subscriptions refused.
                subscribeLoaded();
            },
            Qt::QueuedConnection);
        tell([retry](EndpointStartSink& to) { to.endpointStarted(retry); });
    });
    return 0;
}

void LiveServices::stop()
{
    if (starter_.joinable()) starter_.join();
    if (ep_) ep_->stop();
    receiver_.stop();
    if (player_->created()) player_->stop();
}

void LiveServices::startSessionAsync(int index, CameraEntry&, std::function<void(int)> done)
{
    {
        std::lock_guard<std::mutex> g(startLock_);
        if (!finished_) {
            refusedWhileStarting_ = true;
            done(kErrState);
            return;
        }
    }
    if (!ep_ || !ep_->started()) {
        done(kErrState);
        return;
    }
    // placeCallAsync keeps done only when it takes the placement.
    auto shared = std::make_shared<std::function<void(int)>>(std::move(done));
    if (!ep_->placeCallAsync(index, [shared](int handle) { (*shared)(handle); })) (*shared)(kErrState);
}

int LiveServices::startSession(int index, CameraEntry&)
{
    {
        std::lock_guard<std::mutex> g(startLock_);
        if (!finished_) {
            refusedWhileStarting_ = true;
            return kErrState;
        }
    }
    if (!ep_ || !ep_->started()) return kErrState;
    return ep_->placeCall(index);
}

void LiveServices::endSession(int index, CameraEntry&)
{
    if (ep_) ep_->endCall(index);
}

int LiveServices::sendCommand(int index, CameraEntry&, const std::string& text)
{
    if (!finished_ || !ep_) return kErrState;
    return ep_->sendCommand(index, text) == 0 ? 0 : -1;
}

int LiveServices::sendDtmf(int index, CameraEntry&, const std::string& digits)
{
    const int call = callOf(index);
    if (!finished_ || call == 0) return kErrState;
    return ep_->sendDtmf(call, digits);
}

int LiveServices::callOf(int index) const
{
    const auto session = ep_ ? ep_->sessions().at(index) : nullptr;
    return session ? session->call() : 0;
}

int LiveServices::indexOfCall(int call) const
{
    const auto session = ep_ ? ep_->sessions().byCall(call) : nullptr;
    return session ? session->index() : -1;
}

uint32_t LiveServices::sessionStatus(int index) const { return ep_ ? ep_->sessionStatus(index) : 0; }

camera::SessionStatus LiveServices::userStatus(int index) const
{
    const auto session = ep_ ? ep_->sessions().at(index) : nullptr;
    return session ? session->status() : camera::SessionStatus{};
}

int LiveServices::toggleTalk(int index, CameraEntry&)
{
    if (!finished_ || !ep_) return kErrState;
    return ep_->toggleTalk(index);
}

void LiveServices::attachCamera(int index, CameraEntry& e)
{
    if (!finished_ || !ep_ || !ep_->started()) return;  // subscribeLoaded does it after the start
    if (e.book.mode != kModeHttpTunnel) {
        ep_->subscribe(index);
        return;
    }
    if (const auto session = ep_->sessions().at(index); session && session->groupTunnel() != 0) {
        if (!ep_->subscribed(index)) ep_->subscribe(index);
        return;
    }
    QObject* context = context_.get();
    ep_->openGroupTunnelAsync(index, [this, context, index](bool opened) {
        QMetaObject::invokeMethod(context, [this, index, opened] { tunnelOpened(index, opened); }, Qt::QueuedConnection);
    });
}

void LiveServices::release(CameraTable&)
{
    if (!ep_) return;
    ep_->releaseGroup();
    // The next group's cameras start with fresh sessions (no model, no reconnect).
    for (int i = 0; i < camera::SessionList::kSlots; ++i) ep_->resetSession(i);
}

namespace {
// A call's media sockets close: its ports are no tunnel's any more.
void releaseTunnelPorts(const media::MediaSession* s)
{
    if (s && s->localAudioPort && s->localVideoPort)
        tunnelRemoveMediaPorts({s->localAudioPort, static_cast<uint16_t>(s->localAudioPort + 1), s->localVideoPort,
                                static_cast<uint16_t>(s->localVideoPort + 1)});
}
}  // namespace

int LiveServices::prepare(int index, CameraEntry&)
{
    std::lock_guard<std::recursive_mutex> g(media_.tableLock());
    releaseTunnelPorts(media_.session(index));
    media::MediaSession& s = media_.use(index);
    // On the chosen interface: the camera's media and the tunnel's relay both come to it.
    return s.openSockets(media::monotonicMs(), localIp_) == 1 ? 0 : -1;
}

void LiveServices::close(int index, CameraEntry&)
{
    std::lock_guard<std::recursive_mutex> g(media_.tableLock());
    if (media::MediaSession* s = media_.session(index)) {
        releaseTunnelPorts(s);
        s->stop();
    }
    media_.release(index);
}

int LiveServices::start()
{
    if (!player_->created()) {
        if (!player_->create()) return -1;
        player_->start();
    }
    // Without a sound card the null device plays: camera audio is taken from the queues, and
    // dropped, and the main window says that there is no audio output.
    return static_cast<FallbackAudioDevice*>(device_)->fellBack() ? -1 : 0;
}

void LiveServices::configure(const std::string& server, const std::string& domain)
{
    std::lock_guard<std::mutex> g(dnsLock_);
    dnsServer_ = server;
    dnsDomain_ = domain;
}

ClientServices LiveServices::services(RecorderService* recorder)
{
    ClientServices c;
    c.endpoint = this;
    c.group = this;
    c.media = this;
    c.audio = static_cast<AudioService*>(this);
    c.recorder = recorder;
    c.resolver = this;
    return c;
}

}  // namespace orv::client
