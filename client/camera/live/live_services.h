#pragma once
// The client's real services: the camera endpoint (calls, commands, DTMF, talk-back, the group's
// tunnels and event subscriptions), the media sessions of the camera table with the receive
// thread, and the sound output. orvane wires one LiveServices into the main window; its camera
// views get their pictures through media() and player().
//
// The camera table belongs to the main window, so the endpoint is made when the table is known:
// attach() it, or let start() take it from the start sink (the main window).
#include "client/camera/adapter/qt_endpoint_sink.h"
#include "client/camera/live/ringer.h"
#include "client/camera/core/services.h"
#include "client/camera/session/camera_session.h"
#include "media/audio_player.h"
#include "media/media_session.h"
#include "media/talkback.h"

#include <QObject>
#include <QPointer>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orv::client {

class DlgMain;

class LiveServices final : public EndpointService,
                           public GroupService,
                           public MediaService,
                           public AudioService,
                           public ResolverService {
public:
    // withSoundDevice false: the null device only (tests); else the sound card, or the null
    // device when there is none.
    // tick: the receive thread's millisecond clock (its silence watchdog and keep-alives).
    explicit LiveServices(bool withSoundDevice = true, media::TickSource tick = media::monotonicMs);
    ~LiveServices() override;

    // Makes the endpoint and its sessions; a second call does nothing.
    void attach(CameraTable& table);
    // The camera session of table entry index (null before attach() or outside the table). A view
    // holds it and hears everything of its camera through its observers (SessionSignals).
    std::shared_ptr<camera::CameraSession> session(int index) const;

    media::MediaDirectory& media() { return media_; }
    // The sound output; it plays once the audio service has started.
    media::AudioPlayer* player() { return player_.get(); }
    camera::Endpoint* endpoint() { return ep_.get(); }
    // The attention ring (".//in_coming_call.wav" of the working folder).
    Ringer& ringer() { return *ringer_; }
    // The attention ring's sound file (before the endpoint starts; default ".//in_coming_call.wav").
    void setRingSound(const std::string& path) { ringer_ = std::make_unique<Ringer>(player_.get(), path); }
    // True once the stack start-up has finished, with its result.
    bool startFinished() const { return finished_; }
    int startResult() const { return result_; }

    // EndpointService
    // The session queries answer from the endpoint's sessions (none before attach()).
    int callOf(int index) const override;
    int indexOfCall(int call) const override;
    uint32_t sessionStatus(int index) const override;
    camera::SessionStatus userStatus(int index) const override;
    int start(const EndpointSettings& s, EndpointStartSink& sink) override;
    // Ends the endpoint, the receive thread and the sound output (the endpoint's and the audio
    // service's stop are the same call); a second call does nothing.
    void stop() override;
    int startSession(int index, CameraEntry& e) override;
    // The call is placed on the endpoint's placement workers (see Endpoint::placeCallAsync).
    void startSessionAsync(int index, CameraEntry& e, std::function<void(int)> done) override;
    void endSession(int index, CameraEntry& e) override;
    void forgetGroupTunnels() override;
    int sendCommand(int index, CameraEntry& e, const std::string& text) override;
    int sendDtmf(int index, CameraEntry& e, const std::string& digits) override;
    int toggleTalk(int index, CameraEntry& e) override;

    // GroupService
    // A mode-0 camera's tunnel is opened on the endpoint's placement worker of its slot; the
    // subscription follows on the GUI thread. Before the endpoint runs nothing happens:
    // subscribeLoaded does it once it has started.
    void attachCamera(int index, CameraEntry& e) override;
    void release(CameraTable& table) override;

    // MediaService
    void setLocalIp(const std::string& ip) override { localIp_ = ip; }
    int prepare(int index, CameraEntry& e) override;
    void close(int index, CameraEntry& e) override;

    // AudioService
    int start() override;

    // ResolverService: the DNS server and domain the endpoint's resolver uses from its next start.
    void configure(const std::string& server, const std::string& domain) override;

    ClientServices services(RecorderService* recorder);

private:
    class Sink;
    void postSilence(uintptr_t call);
    // GUI thread: a camera calls for attention (call: its session, 0 for none).
    void attention(int index, int call);
    void attentionOver(int call);
    // GUI thread, once the endpoint runs: subscriptions of loaded cameras that have none.
    void subscribeLoaded();
    // GUI thread: the tunnel of loaded camera index was opened (or not): subscribe to it.
    void tunnelOpened(int index, bool opened);

    CameraTable* table_ = nullptr;
    media::MediaTable media_;
    media::MediaReceiver receiver_;
    // Talk-back outlives the endpoint that drives it.
    std::unique_ptr<media::TalkBack> talk_;
    std::unique_ptr<media::AudioCapture> capture_;  // its thread feeds talk_: declared after it
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<camera::Endpoint> ep_;
    std::thread starter_;
    std::atomic<bool> finished_{false};
    std::atomic<int> result_{0};
    std::mutex startLock_;
    bool refusedWhileStarting_ = false;  // under startLock_
    std::mutex dnsLock_;
    std::string dnsServer_, dnsDomain_;  // under dnsLock_
    media::AudioDevice* device_ = nullptr;  // owned by player_
    std::unique_ptr<media::AudioPlayer> player_;
    std::unique_ptr<Ringer> ringer_;
    QPointer<DlgMain> main_;
    // Context of the calls posted to the GUI thread: they are dropped once it is gone.
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
    std::string localIp_;
};

}  // namespace orv::client
