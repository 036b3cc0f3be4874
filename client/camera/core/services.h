#pragma once
// What the shell asks of the parts that run camera sessions: the camera endpoint and SIP stack,
// the media layer, the audio subsystem, the HTTP tunnels and event subscriptions of a loaded group,
// and the recorder. The shell only talks to these interfaces; orvane_main wires the
// implementations in (LiveServices, ViewRecorders).
#include "client/camera/core/camera_table.h"
#include "client/camera/core/recordings_layout.h"
#include "client/camera/session/session_status.h"

#include <cstdint>
#include <functional>
#include <string>

namespace orv::client {

// Status bits of a camera's session, drawn by the side panel's lamps.
inline constexpr uint32_t kStatusConnected = 0x1;  // the camera answered the session's call
inline constexpr uint32_t kStatusReachable = 0x2;  // the camera's event subscription is active

// Stack errors as the stack returns them.
inline constexpr int kErrCreate = -8;
inline constexpr int kErrState = -11;

struct EndpointSettings {
    bool sipOn = false;
    bool stunOn = false;
    std::string sipProxyIp;    // up to 64
    std::string sipDomain;     // up to 64
    std::string phone;         // up to 31
    int sipPort = 5060;
    std::string sipPassword;   // up to 31, never logged
    int localPort = 5060;
    std::string stunIp;        // up to 64
    int stunPort = 3478;
    std::string sipUserName;   // up to 63
    std::string localIp;       // the chosen interface's address
};

// What the endpoint's start tells the window that asked for it. cameraTable and settingsPath are
// asked by start() on the caller's thread; the notices come later, posted to the caller's thread,
// and only while the sink still exists.
class EndpointStartSink {
public:
    virtual ~EndpointStartSink() = default;
    // The camera table whose sessions the endpoint runs.
    virtual CameraTable& cameraTable() = 0;
    // The settings file "Reconnect automatically" is read from whenever a call ends.
    virtual std::string settingsPath() const = 0;
    // What the user must see about the start (its SIP port taken, its SIP server not found), in
    // the user's language: the window shows it.
    virtual void endpointNotice(const std::string& text) = 0;
    virtual void endpointStarted(bool refreshAgain) = 0;
};

// Camera endpoint (SIP stack side). It runs one session per table slot; a session's state (its
// call, its pending command, its lamps) lives only there, and the window reads it through the
// queries below. They take only the sessions' own locks (leaves), so they may be asked under the
// table's lock, from any thread.
class EndpointService {
public:
    virtual ~EndpointService() = default;
    // The call of slot index's session; 0 while it has none.
    virtual int callOf(int index) const = 0;
    // The slot whose session has call; -1 when none has (call 0 never matches).
    virtual int indexOfCall(int call) const = 0;
    // The kStatus* bits of slot index's session.
    virtual uint32_t sessionStatus(int index) const = 0;
    // What the user is told about slot index's session (its lamp's tooltip and colour).
    virtual camera::SessionStatus userStatus(int /*index*/) const { return {}; }
    // Starts the stack with the settings; how the start ends goes to sink. 0 or a negative error.
    virtual int start(const EndpointSettings& s, EndpointStartSink& sink) = 0;
    virtual void stop() = 0;
    // Starts the session of table entry index; returns its call (> 0) or a negative error.
    virtual int startSession(int index, CameraEntry& e) = 0;
    // Starts the session without waiting (placing a call may wait on the network): done(handle
    // or negative error) runs once, on any thread, possibly before this returns. Services that
    // place calls at once keep this default.
    virtual void startSessionAsync(int index, CameraEntry& e, std::function<void(int)> done)
    {
        done(startSession(index, e));
    }
    virtual void endSession(int index, CameraEntry& e) = 0;
    // The program leaves: the loaded cameras' group tunnels (mode 0) are dropped without being
    // released one by one (stopping the endpoint closes every tunnel at once).
    virtual void forgetGroupTunnels() {}
    // Sends a camera command under the one-command rule of the camera's session: 0 when sent;
    // refused (non-zero) while an earlier command of that camera awaits its response.
    virtual int sendCommand(int index, CameraEntry& e, const std::string& text) = 0;
    // Sends digits as telephone events in the camera's call; 0 when sent.
    virtual int sendDtmf(int index, CameraEntry& e, const std::string& digits) = 0;
    // Switches talk-back to this camera, or off when it already talks to it.
    virtual int toggleTalk(int index, CameraEntry& e) = 0;
};

// Media layer: local address, per-camera media sockets.
class MediaService {
public:
    virtual ~MediaService() = default;
    virtual void setLocalIp(const std::string& ip) = 0;
    virtual int prepare(int index, CameraEntry& e) = 0;
    virtual void close(int index, CameraEntry& e) = 0;
};

class AudioService {
public:
    virtual ~AudioService() = default;
    virtual int start() = 0;
    virtual void stop() = 0;
};

// What happens to a group's cameras on load and release: HTTP tunnel (mode 0) and the event
// subscription.
class GroupService {
public:
    virtual ~GroupService() = default;
    // A camera of the group was loaded: opens its HTTP tunnel when it is a mode-0 camera, and
    // subscribes to its events (a tunnel camera only once its tunnel is open; none when the
    // tunnel fails). May return before the tunnel is open: a tunnel connect waits on the
    // network, so it does not run on the caller's thread.
    virtual void attachCamera(int index, CameraEntry& e) = 0;
    // Ends every subscription and tunnel of the loaded group.
    virtual void release(CameraTable& table) = 0;
};

// DNS resolver settings (server and domain of the system).
class ResolverService {
public:
    virtual ~ResolverService() = default;
    virtual void configure(const std::string& server, const std::string& domain) = 0;
};

// What the recorder tells a view, always on the GUI thread.
struct RecorderNotice {
    enum Kind { Started, Stopped, SnapshotSaved, Failed, Deleted };
    Kind kind;
    std::string path;     // the recording or snapshot file; Deleted: the recording deleted for disk space
    std::string message;  // Failed: why; Stopped: set when a write failed or the file could not be finished
};

// The recorder as the schedule trigger and the camera views use it.
class RecorderService {
public:
    virtual ~RecorderService() = default;
    // Where the view's notices go (an empty function: none).
    virtual void setNotify(int view, std::function<void(const RecorderNotice&)> notify) {}
    // Why the view's last start or snapshot failed, for the user.
    virtual std::string lastError(int view) const { return {}; }
    // The camera of the view reported motion: record and take pictures by the [MD] settings.
    virtual void motionEvent(int view, const std::string& folder, const std::string& prefix) {}
    virtual bool isRecording(int view) const = 0;
    virtual int startUntil(int view, const std::string& folder, const std::string& prefix,
                           int64_t endTime) = 0;
    // Recording by hand and snapshots of a view. Starting and stopping do not wait for the disk:
    // 0 means the request is on its way, and the outcome comes back as a notice (Started, or
    // Failed with the reason; Stopped).
    virtual int startRecording(int view, const std::string& folder, const std::string& prefix) = 0;
    virtual void stopRecording(int view) = 0;
    virtual int snapshot(int view, const std::string& folder, const std::string& prefix) = 0;
};

struct ClientServices {
    EndpointService* endpoint = nullptr;
    MediaService* media = nullptr;
    AudioService* audio = nullptr;
    GroupService* group = nullptr;
    ResolverService* resolver = nullptr;
    RecorderService* recorder = nullptr;
};

}  // namespace orv::client
