// The event subscriptions of the loaded group and the HTTP tunnels they ride on: one "eps"
// subscription per camera slot, from subscribe to release; the group's tunnel of each mode-0
// camera (kept by the camera's session, CameraSession::groupTunnel), opened without any lock held while it connects and
// renewed when the camera's subscription is lost; and the stack's subscription reports turned
// into session updates and attention calls. An event counts only when it comes in the
// subscription that the slot's session holds (a report of a camera that left the group, or of no
// loaded camera, changes nothing).
//
// The endpoint owns the class and gives it a Link: its stack instance, its worker and placement
// workers, the application's attention calls, and where a talk-back owner goes. The subscriptions
// themselves go through the subscription service (subs_eps.h), the tunnels through net/tunnel.h.
//
// Threads:
// - subscribe, subscribed, release and slotChanged run on the application (GUI) thread, which
//   may hold the camera table's lock while it subscribes. subscribe only makes the slot's holder
//   and hands the rest to the slot's placement worker: the camera's host name is looked up there
//   (no lock held, bounded by kSipNameLookupMs) and the SUBSCRIBE placed under subscribing_. A
//   holder stands from subscribe to release; release ends the holders under subscribing_, so it
//   never races a SUBSCRIBE being placed, and a placement that comes after it finds no holder.
// - openTunnelAsync is asked on the application thread; the connect runs on the slot's placement
//   worker (Link::postPlacement) and done is called there.
// - cameraEvent and talkOwnerEvent run on the SIP worker under the subscription service's lock:
//   they only find the slot and hand the work to the endpoint's worker (Link::post), which
//   handles the event (taking the camera table's lock) and renews a tunnel (connecting with no
//   lock held).
// - indexOf and tunnelRenewals: any thread.
// Locks: subscribing_ is held (placement worker, or release on the GUI thread with no other lock)
// while the subscription service places or ends a subscription; it is taken with no lock held and
// the SIP worker never takes it. lock_ (the holders) is a leaf: it is taken inside the camera table's lock or alone, held
// only to read or change the holders, never while the Link, the subscription service, a session
// or the tunnel service is called. The camera table's lock is held to give a session its
// group tunnel or take it (so a release and an opening tunnel never cross) and while an event updates the session and calls the application's attention
// functions (which must not block), never while a tunnel connects.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/camera/eps/subs_eps.h"
#include "client/camera/session/session_list.h"
#include "client/camera/core/camera_table.h"
#include "sip/stack_api.h"

namespace orv::camera {

class GroupSubscriptions {
 public:
  // What the owner (the endpoint) does for the class.
  struct Link {
    // The running stack instance; 0 while the endpoint is not started.
    std::function<SipHandle()> instance;
    // True once the endpoint is stopping: no tunnel is opened any more.
    std::function<bool()> stopping;
    // The SIP server a camera reached through it is subscribed at; nullopt without one.
    std::function<std::optional<std::string>()> sipServer;
    // Runs task on the endpoint's worker; false when it has stopped.
    std::function<bool(std::function<void()> task)> post;
    // Runs task on the placement worker of slot index; false when it has stopped.
    std::function<bool(int index, std::function<void()> task)> postPlacement;
    // The application: a camera calls for attention (call: its session's call, 0 without one),
    // its attention is over, a camera without a session is to be called, the lamps changed.
    std::function<void(int index, int call)> attention;
    std::function<void(int call)> attentionOver;
    std::function<void(int index)> connectForAttention;
    std::function<void()> lampsChanged;
    // The talk-back owner the camera of slot index names (endpoint's worker).
    std::function<void(int index, const std::string& owner)> talkOwner;
  };

  GroupSubscriptions(client::CameraTable& table, SessionList& sessions, Link link);
  GroupSubscriptions(const GroupSubscriptions&) = delete;
  GroupSubscriptions& operator=(const GroupSubscriptions&) = delete;

  // Subscribes to the events of the camera of entry index: 0 when the SUBSCRIBE is handed to the
  // slot's placement worker, else SIP_ERR_STATE without a stack (or with its workers stopped),
  // SIP_ERR_BAD_ARG without the entry. Never waits for the network or a name server. The slot's
  // session learns the subscription before the SUBSCRIBE leaves (its answer may come first); a
  // camera whose name does not resolve is not subscribed (logged, counted in lookupFailures).
  int subscribe(int index);
  // Slot index has its subscription (asked for, perhaps not yet granted) until release.
  bool subscribed(int index) const;
  // The group leaves: every subscription ends (its session is unreachable and stops
  // reconnecting), every group tunnel is released, and a tunnel still being opened is dropped
  // when it is ready.
  void release();
  // Opens the group's tunnel of a mode-0 camera (entry index) on its placement worker; its session
  // keeps it only if the slot still holds that camera. done(true when the session got the tunnel)
  // runs on that worker. False (done not called) when the endpoint is not started or stopping.
  bool openTunnelAsync(int index, std::function<void(bool)> done = {});
  // Slot index holds another camera from now on: a tunnel opened for the one before is not kept.
  void slotChanged(int index);

  // The slot whose session holds subscription mapId; -1 when none does.
  int indexOf(uint32_t mapId) const;
  // A report of subscription mapId (SubsEventCode), and the talk-back owner it names (SIP worker).
  void cameraEvent(uint32_t mapId, int code);
  void talkOwnerEvent(uint32_t mapId, const std::string& owner);

  // Group tunnels opened afresh after a lost subscription.
  uint32_t tunnelRenewals() const { return tunnelRenewals_; }
  // Subscriptions not placed because the camera's host name did not resolve.
  uint32_t lookupFailures() const { return lookupFailures_; }

 private:
  void handleEvent(int index, int code);
  void renewTunnel(int index);
  // Opens a tunnel to the camera's web port (waits on the network; no lock held); 0 on failure.
  static uint32_t connectTunnel(const std::string& ip, int httpPort);

  client::CameraTable& table_;
  SessionList& sessions_;
  Link link_;
  std::mutex subscribing_;   // a subscription being placed or ended (see Locks)
  mutable std::mutex lock_;  // leaf: guards holders_
  std::array<std::unique_ptr<CameraSubscription>, client::CameraTable::kSlots> holders_;
  // Per slot: bumped when the slot is given another camera or the group is released, so that a
  // tunnel opened for the camera before is not kept for the one after.
  std::array<std::atomic<uint64_t>, client::CameraTable::kSlots> generation_{};
  std::atomic<uint32_t> tunnelRenewals_{0};
  std::atomic<uint32_t> lookupFailures_{0};
};

}  // namespace orv::camera
