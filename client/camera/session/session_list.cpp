/*
 * Serves lookups and group-wide operations over a fixed array of sessions that the constructor
 * fills and nothing replaces later, so no entry is null. Lookups pick a session under the lock and
 * hand out shared ownership. Methods that change sessions or ask them about reconnecting copy the
 * pointers under the lock and call the sessions after releasing it, so session code that comes
 * back into this list can't deadlock on the non-recursive mutex.
 */
#include "client/camera/session/session_list.h"

namespace orv::camera {

SessionList::SessionList(SessionLink& link) : link_(link) {
  for (int i = 0; i < kSlots; ++i) sessions_[static_cast<size_t>(i)] = std::make_shared<CameraSession>(i, link_);
}

std::shared_ptr<CameraSession> SessionList::at(int index) const {
  if (index < 0 || index >= kSlots) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  return sessions_[static_cast<size_t>(index)];
}

std::shared_ptr<CameraSession> SessionList::byCall(int call) const {
  // Handles of 0 or below match nothing, even when a session's own call() returns such a value.
  if (call <= 0) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  for (auto& s : sessions_)
    if (s->call() == call) return s;
  return nullptr;
}

std::shared_ptr<CameraSession> SessionList::bySubscription(uint32_t mapId) const {
  if (mapId == 0) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  for (auto& s : sessions_)
    if (s->subscription() == mapId) return s;
  return nullptr;
}

void SessionList::reset(int index) {
  if (index < 0 || index >= kSlots) return;
  std::shared_ptr<CameraSession> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    old = sessions_[static_cast<size_t>(index)];
  }
  old->resetForNewCamera();
}

void SessionList::setAutoReconnect(bool on) {
  std::array<std::shared_ptr<CameraSession>, kSlots> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    autoReconnect_ = on;
    // Copying the array copies only the shared pointers, so the loop below works on the same
    // sessions.
    all = sessions_;
  }
  for (auto& s : all) s->setAutoReconnect(on);
}

bool SessionList::autoReconnect() const {
  std::lock_guard<std::mutex> g(mu_);
  return autoReconnect_;
}

std::vector<int> SessionList::dueForReconnect(int64_t nowMs) {
  std::array<std::shared_ptr<CameraSession>, kSlots> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    all = sessions_;
  }
  std::vector<int> due;
  for (auto& s : all)
    if (s->reconnectDue(nowMs)) due.push_back(s->index());
  return due;
}

void SessionList::releaseClosingTunnel(int call) {
  std::array<std::shared_ptr<CameraSession>, kSlots> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    all = sessions_;
  }
  // The search ends at the first session that reports a release, and passes silently when none
  // does.
  for (auto& s : all)
    if (s->releaseClosingTunnel(call)) return;
}

void SessionList::forgetTunnels() {
  std::array<std::shared_ptr<CameraSession>, kSlots> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    all = sessions_;
  }
  for (auto& s : all) s->forgetTunnels();
}

}  // namespace orv::camera
