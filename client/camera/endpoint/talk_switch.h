// The talk-back switch: which camera of the loaded group hears the client's microphone. The user
// toggles it per camera (a camera on A-law or G.729 only, and not while it awaits a command's
// response): the camera talking before is told "QD7210.EndAud" and stops, the chosen one is told
// "QD7210.StartAud" and starts. A camera also names its talk-back owner in its event subscription:
// when that is this client's user the sending starts (if none runs), when it is another the
// camera's sending stops. The sending itself is media::TalkBack fed by media::AudioCapture; on a
// mode-0 call it goes through the call's tunnel, and a tunnel that fails ends the call.
//
// The endpoint owns the class and gives it a Link: commands on the camera's call, the
// application's talk and attention notices, the call's tunnel and the endpoint's user name.
// Where an owner event comes from is checked before it gets here (only the subscription the
// camera's session holds names its owner: GroupSubscriptions).
//
// Threads:
// - setDevices and toggle run on the application (GUI) thread. setDevices is called while no
//   talk-back runs and no owner event is being handled (the client sets the devices once, before
//   the endpoint starts): the devices are read without a lock.
// - ownerChanged runs on the endpoint's worker; stopFor on the thread that ends a call (the SIP
//   worker, the application thread or the endpoint's worker); stopAny on the thread of the
//   endpoint's stop.
// - talking: any thread (talkIndex_ is atomic; it only reports).
// Locks: switchLock_ is the switch's one owner: toggle, ownerChanged, stopFor and stopAny each
// hold it from their test of the talking camera to the end of their act (the capture enabled or
// disabled, the sender started or stopped, talkIndex_ set), so two threads never both start the
// sending or stop it for a camera the other has just switched to. It is taken with no other lock
// held (never inside the camera table's lock: the talk-back threads being stopped under it take
// the table's lock themselves) and the talk-back threads never take it. Under it, toggle holds the
// camera table's lock (and briefly the media directory's) while it checks the camera and tells
// the camera talking before to stop, and releases that before the sending stops or starts. The
// Link calls made under switchLock_ only post or queue (commands go to the stack's queue).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "client/camera/session/session_list.h"
#include "client/camera/core/camera_table.h"
#include "media/media_session.h"

namespace orv::media {
class TalkBack;
class AudioCapture;
}  // namespace orv::media

namespace orv::camera {

class TalkSwitch {
 public:
  // What the owner (the endpoint) does for the class.
  struct Link {
    // Sends a talk-back command to the camera of entry index; true when it went out.
    std::function<bool(int index, const char* text)> sendCommand;
    // The application: talk-back of the camera on call turned on or off; its attention is over.
    std::function<void(int index, int call, bool active)> talkState;
    std::function<void(int call)> attentionOver;
    // The tunnel a call's media go through (0: none), and a call whose tunnel failed under
    // talk-back (the endpoint ends it on its worker, never on the sending thread).
    std::function<uint32_t(uintptr_t call)> tunnelOf;
    std::function<void(uintptr_t call)> tunnelFailed;
    // The client's own SIP user name (an owner "user@host" of that user is this client).
    std::function<std::string()> userName;
  };

  // talking() while no entry has talk-back.
  static constexpr int kNone = -1;

  TalkSwitch(client::CameraTable& table, media::MediaDirectory& media, SessionList& sessions, Link link);
  TalkSwitch(const TalkSwitch&) = delete;
  TalkSwitch& operator=(const TalkSwitch&) = delete;

  // The sender and the microphone (null: talk-back off).
  void setDevices(media::TalkBack* talk, media::AudioCapture* capture);
  // Switches talk-back for entry index: 0 done, -1 refused (no devices, no call, a codec without
  // talk-back, or a command pending).
  int toggle(int index);
  // The camera of entry index names its talk-back owner ("user@host", empty for none).
  void ownerChanged(int index, const std::string& owner);
  // The call of entry index ends: its sending stops.
  void stopFor(int index);
  // The endpoint stops: any sending stops.
  void stopAny();
  // The entry talk-back runs for, kNone when none.
  int talking() const { return talkIndex_; }

 private:
  void start(int index);
  void stop();
  // The talk-back payload type negotiated for entry index, else fallback (takes the media
  // directory's lock briefly).
  uint8_t payloadType(int index, uint8_t fallback) const;

  client::CameraTable& table_;
  media::MediaDirectory& media_;
  SessionList& sessions_;
  Link link_;
  media::TalkBack* talk_ = nullptr;
  media::AudioCapture* capture_ = nullptr;
  std::mutex switchLock_;  // the switch's owner (see Locks)
  std::atomic<int> talkIndex_{kNone};
};

}  // namespace orv::camera
