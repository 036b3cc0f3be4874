// The sessions of the loaded group: one CameraSession per camera-table slot, kept for the life of
// the endpoint so that a view's observer stays attached across group changes (a new group resets
// the slot's session). Lookups by call handle and by subscription serve the stack's callbacks
// without the camera table's lock.
//
// Threads: any. The list's lock is a leaf held only to pick a session.
#pragma once
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "client/camera/session/camera_session.h"

namespace orv::camera {

class SessionList {
 public:
  static constexpr int kSlots = 16;  // as many as the camera table has

  explicit SessionList(SessionLink& link);

  // The session of slot index (null outside 0 .. kSlots-1).
  std::shared_ptr<CameraSession> at(int index) const;
  std::shared_ptr<CameraSession> byCall(int call) const;
  std::shared_ptr<CameraSession> bySubscription(uint32_t mapId) const;
  // A new camera in slot index (group change): the slot's session starts over (no call, no
  // model, no reconnect) and keeps its observers and the reconnect option.
  void reset(int index);

  // The "reconnect automatically" option for every session.
  void setAutoReconnect(bool on);
  bool autoReconnect() const;
  // Slots whose automatic call is due at nowMs (see CameraSession::reconnectDue).
  std::vector<int> dueForReconnect(int64_t nowMs);
  // The session that keeps a closing call's tunnel releases it (see
  // CameraSession::releaseClosingTunnel).
  void releaseClosingTunnel(int call);
  // Every session forgets its tunnel references, its group tunnel too (the tunnel service closed
  // every tunnel, or is about to).
  void forgetTunnels();

 private:
  SessionLink& link_;
  mutable std::mutex mu_;
  std::array<std::shared_ptr<CameraSession>, kSlots> sessions_;
  bool autoReconnect_ = false;
};

}  // namespace orv::camera
