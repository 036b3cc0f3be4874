/*
 * Moves the one talk-back stream between cameras and keeps talkIndex_ in step with it. A user's
 * toggle checks the camera, ends the stream of whichever camera had it, then sends the start
 * command and calls start; ownerChanged reaches the same start and stop from the camera's side.
 * The private start and stop do not take switchLock_ themselves: their callers hold it already,
 * and as it is not recursive, locking it again in them would deadlock.
 */
#include "client/camera/endpoint/talk_switch.h"

#include <utility>

#include "client/camera/command/camera_command.h"
#include "media/talkback.h"
#include "net/tunnel.h"

namespace orv::camera {

TalkSwitch::TalkSwitch(client::CameraTable& table, media::MediaDirectory& media, SessionList& sessions, Link link)
    : table_(table), media_(media), sessions_(sessions), link_(std::move(link)) {}

void TalkSwitch::setDevices(media::TalkBack* talk, media::AudioCapture* capture) {
  talk_ = talk;
  capture_ = capture;
}

// A missing media session yields fallback. toggle passes 0, which its codec test then refuses,
// while start passes 8 so that the sender is still given a payload type.
uint8_t TalkSwitch::payloadType(int index, uint8_t fallback) const {
  std::lock_guard<std::recursive_mutex> m(media_.tableLock());
  const media::MediaSession* s = media_.session(index);
  return s ? s->talkBackPayloadType : fallback;
}

void TalkSwitch::stop() {
  if (capture_) capture_->disable();
  if (talk_) talk_->stop();
  talkIndex_ = kNone;
}

void TalkSwitch::stopFor(int index) {
  std::lock_guard<std::mutex> owner(switchLock_);
  if (talk_ && talkIndex_ == index) stop();
}

void TalkSwitch::stopAny() {
  std::lock_guard<std::mutex> owner(switchLock_);
  if (talk_ && talkIndex_ >= 0) stop();
}

void TalkSwitch::start(int index) {
  std::lock_guard<std::recursive_mutex> g(table_.lock());
  client::CameraEntry* e = table_.get(index);
  if (!e || !talk_) return;
  const uint8_t pt = payloadType(index, 8);
  if (capture_) {
    capture_->resetReference();
    capture_->enable();
  }
  const auto session = sessions_.at(index);
  talk_->start(static_cast<uintptr_t>(session ? session->call() : 0), pt,
               media::tunnelTalkBackSender(
                   media_, [this](uintptr_t call) { return link_.tunnelOf(call); },
                   [](uint32_t tunnel, uint16_t dst, uint16_t src, uint8_t* frame, int len) {
                     return tunnelPushMedia(tunnel, dst, src, frame, len);
                   },
                   [this](uintptr_t call) { link_.tunnelFailed(call); }));
  talkIndex_ = index;
}

int TalkSwitch::toggle(int index) {
  // The whole switch (which camera talks, the capture and the sender) under one lock: an owner
  // event or a call's end on another thread waits for it, and never acts on a state it tested
  // before this changed it.
  std::lock_guard<std::mutex> owner(switchLock_);
  if (!talk_) return -1;
  int call = 0, other = kNone, otherCall = 0;
  {
    std::lock_guard<std::recursive_mutex> g(table_.lock());
    auto session = sessions_.at(index);
    call = session ? session->call() : 0;
    if (!table_.get(index) || call <= 0) return -1;
    const uint8_t pt = payloadType(index, 0);
    if ((pt != 8 && pt != 18) || session->commandPending()) return -1;
    if (talkIndex_ >= 0) {
      other = talkIndex_;
      if (auto o = sessions_.at(other)) otherCall = o->call();
      link_.sendCommand(other, kEndAudio);
    }
  }
  // The talk threads take the table's lock themselves: stop them without holding it.
  if (other >= 0) {
    stop();
    link_.talkState(other, otherCall, false);
    if (auto s = sessions_.at(other)) s->setTalking(false);
    // With camera 2 talking, toggle(2) ends here as a plain switch-off, while toggle(5) goes on to
    // start camera 5 after camera 2 has stopped.
    if (other == index) return 0;
  }
  if (link_.sendCommand(index, kStartAudio)) {
    start(index);
    link_.talkState(index, call, true);
    if (auto s = sessions_.at(index)) s->setTalking(true);
  }
  return 0;
}

void TalkSwitch::ownerChanged(int index, const std::string& owner) {
  std::lock_guard<std::mutex> switching(switchLock_);
  const auto session = sessions_.at(index);
  if (!session || !table_.get(index)) return;
  const int call = session->call();
  link_.attentionOver(call);
  // "1001@host" gives "1001"; without an '@', find returns npos and the whole text is the user. An
  // empty owner gives an empty user, which never counts as ours.
  const std::string user = owner.substr(0, owner.find('@'));
  const std::string own = link_.userName();
  const bool ours = !user.empty() && user == own;
  link_.talkState(index, call, ours);
  if (call > 0) session->setTalking(ours);
  if (!talk_) return;
  // Starting needs an idle switch, so an owner event that repeats our name does not restart a
  // running stream. Another owner stops the stream only when it belongs to this camera.
  if (ours && talkIndex_ < 0 && call > 0) start(index);
  else if (!ours && talkIndex_ == index) stop();
}

}  // namespace orv::camera
