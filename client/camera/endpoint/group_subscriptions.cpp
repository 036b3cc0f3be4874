#include "client/camera/endpoint/group_subscriptions.h"

#include <utility>
#include <vector>

#include "platform/log.h"
#include "net/tunnel.h"

namespace orv::camera {
namespace {
constexpr int kMod = ORVLOG_MOD_APP;
}  // namespace

GroupSubscriptions::GroupSubscriptions(client::CameraTable& table, SessionList& sessions, Link link)
    : table_(table), sessions_(sessions), link_(std::move(link)) {}

int GroupSubscriptions::subscribe(int index) {
  const SipHandle inst = link_.instance();
  if (inst == 0) return SIP_ERR_STATE;
  if (index < 0 || index >= client::CameraTable::kSlots) return SIP_ERR_BAD_ARG;
  auto session = sessions_.at(index);
  CameraSubscription* holder = nullptr;
  std::string phone, host, port;
  {
    std::lock_guard<std::recursive_mutex> g(table_.lock());
    client::CameraEntry* e = table_.get(index);
    if (!e || !session) return SIP_ERR_BAD_ARG;
    {
      std::lock_guard<std::mutex> s(lock_);
      auto& slot = holders_[static_cast<size_t>(index)];
      if (!slot) slot = std::make_unique<CameraSubscription>();
      holder = slot.get();
    }
    phone = e->book.phone;
    host = e->book.ip;
    if (e->book.mode == client::kModeSipServer) {
      if (std::optional<std::string> server = link_.sipServer()) host = *server;
    }
    port = std::to_string(e->book.port);
  }
  // The caller may be the window holding the table's lock: the camera's name (a book entry may
  // give one) is looked up and the SUBSCRIBE placed on the slot's placement worker, with no lock
  // held while the name server answers.
  const uint64_t generation = generation_[static_cast<size_t>(index)].load();
  auto task = [this, index, inst, holder, session, phone, host, port, generation] {
    std::string address;
    if (const int rc = SipLookupName(host.c_str(), 2, &address, kSipNameLookupMs); rc != 0) {
      orv::logPrintf(kMod, ORVLOG_ERR, "camera %d: no address for %s (%d), not subscribed\n", index + 1, host.c_str(), rc);
      ++lookupFailures_;
      return;
    }
    // Release takes subscribing_ before it takes the holders: the holder stands while the
    // SUBSCRIBE is placed, or this slot was released and there is nothing to place.
    std::lock_guard<std::mutex> placing(subscribing_);
    {
      std::lock_guard<std::mutex> s(lock_);
      if (holders_[static_cast<size_t>(index)].get() != holder ||
          generation_[static_cast<size_t>(index)].load() != generation)
        return;
    }
    // The session knows its subscription before the SUBSCRIBE leaves: an answer that arrives
    // first is routed to it, not dropped.
    const int rc = SubsSubscribeCamera(*holder, inst, phone, address, port,
                                       [&session](uint32_t mapId) { session->setSubscription(mapId); });
    if (rc != 0) orv::logPrintf(kMod, ORVLOG_ERR, "camera %d: SUBSCRIBE not placed (%d)\n", index + 1, rc);
  };
  return link_.postPlacement(index, std::move(task)) ? 0 : SIP_ERR_STATE;
}

bool GroupSubscriptions::subscribed(int index) const {
  if (index < 0 || index >= client::CameraTable::kSlots) return false;
  std::lock_guard<std::mutex> g(lock_);
  return holders_[static_cast<size_t>(index)] != nullptr;
}

void GroupSubscriptions::release() {
  std::vector<std::pair<int, std::unique_ptr<CameraSubscription>>> holders;
  std::vector<uint32_t> tunnels;
  {
    std::lock_guard<std::recursive_mutex> g(table_.lock());
    // A tunnel still being opened for this group is dropped when it is ready.
    for (auto& generation : generation_) ++generation;
    for (int i = 0; i < client::CameraTable::kSlots; ++i)
      if (auto session = sessions_.at(i))
        if (const uint32_t tunnel = session->takeGroupTunnel()) tunnels.push_back(tunnel);
  }
  // No SUBSCRIBE is being placed for a holder while it is taken and ended.
  std::lock_guard<std::mutex> placing(subscribing_);
  {
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = 0; i < holders_.size(); ++i)
      if (holders_[i]) holders.emplace_back(static_cast<int>(i), std::move(holders_[i]));
  }
  // The subscriptions end with no lock held: a NOTIFY being handled meanwhile takes the
  // subscription service's lock and then the table's.
  for (auto& [index, holder] : holders) {
    if (auto session = sessions_.at(index)) {
      session->setSubscription(0);
      session->setReachable(false);
      session->stopReconnect();
    }
    SubsUnsubscribeCamera(*holder);
  }
  for (uint32_t t : tunnels) tunnelRelease(t);
}

bool GroupSubscriptions::openTunnelAsync(int index, std::function<void(bool)> done) {
  if (link_.instance() == 0 || link_.stopping() || index < 0 || index >= client::CameraTable::kSlots) return false;
  const uint64_t generation = generation_[static_cast<size_t>(index)].load();
  auto task = [this, index, generation, done = std::move(done)] {
    const std::optional<client::CameraEntry> snap = table_.snapshot(index);
    const auto session = sessions_.at(index);
    bool opened = false;
    if (snap && session && snap->book.mode == client::kModeHttpTunnel && session->groupTunnel() == 0 &&
        !snap->book.ip.empty()) {
      const uint32_t tunnel = connectTunnel(snap->book.ip, snap->book.httpPort);
      bool kept = false;
      if (tunnel) {
        // Under the table's lock: release() takes the group's tunnels under it too.
        std::lock_guard<std::recursive_mutex> g(table_.lock());
        client::CameraEntry* e = table_.get(index);
        kept = e && generation_[static_cast<size_t>(index)].load() == generation && e->book.ip == snap->book.ip &&
               e->book.httpPort == snap->book.httpPort && session->replaceGroupTunnel(0, tunnel);
      }
      if (tunnel && !kept) tunnelRelease(tunnel);  // the slot holds another camera now
      opened = kept;
    }
    if (done) done(opened);
  };
  return link_.postPlacement(index, std::move(task));
}

uint32_t GroupSubscriptions::connectTunnel(const std::string& ip, int httpPort) {
  uint32_t tunnel = 0;
  if (tunnelConnect(&tunnel, ip.c_str(), static_cast<uint16_t>(httpPort)) == 0) tunnel = 0;
  if (!tunnel) orv::logPrintf(kMod, ORVLOG_DEBUG, "log>Failed to execute command : tunnelclient connect\n");
  return tunnel;
}

void GroupSubscriptions::slotChanged(int index) {
  if (index >= 0 && index < client::CameraTable::kSlots) ++generation_[static_cast<size_t>(index)];
}

int GroupSubscriptions::indexOf(uint32_t mapId) const {
  auto session = sessions_.bySubscription(mapId);
  return session ? session->index() : -1;
}

// Called by the subscription service under its lock on the SIP worker: the work that needs the
// camera table goes to the endpoint's worker, and counts only if the slot still holds the
// subscription when it runs.
void GroupSubscriptions::cameraEvent(uint32_t mapId, int code) {
  const int index = indexOf(mapId);
  if (index < 0) return;
  link_.post([this, index, mapId, code] {
    if (indexOf(mapId) == index) handleEvent(index, code);
  });
}

void GroupSubscriptions::talkOwnerEvent(uint32_t mapId, const std::string& owner) {
  // Only the subscription of a loaded camera names that camera's talk-back owner.
  const int index = indexOf(mapId);
  if (index < 0) return;
  link_.post([this, index, mapId, owner] {
    if (indexOf(mapId) == index) link_.talkOwner(index, owner);
  });
}

void GroupSubscriptions::handleEvent(int index, int code) {
  bool renew = false;
  const auto session = sessions_.at(index);
  if (!session) return;
  {
    std::unique_lock<std::recursive_mutex> g(table_.lock());
    client::CameraEntry* e = table_.get(index);
    if (!e) return;
    switch (code) {
      case kSubsCreated:
        session->setReachable(true);
        break;
      case kSubsRefreshed:
        break;
      case kSubsSendFailed:
      case kSubsTimedOut:
        // A lost subscription of a tunnel camera: its tunnel's connections are renewed.
        renew = e->book.mode == client::kModeHttpTunnel && session->groupTunnel() != 0;
        session->setReachable(false);
        break;
      case kSubsEnded:
      case kSubsRefused:
        session->setReachable(false);
        break;
      case kSubsAttentionOver:
        link_.attentionOver(session->call());
        break;
      case kSubsAttention: {
        session->setReachable(true);
        const int call = session->call();
        link_.attention(index, call);
        // A camera whose session the window has not started (no media open): it is called now.
        if (call <= 0 && !e->mediaOpen) link_.connectForAttention(index);
        break;
      }
      default:
        break;
    }
  }
  link_.lampsChanged();
  if (renew) renewTunnel(index);
}

// A new tunnel for the camera of entry index: the group's reference is dropped and taken again,
// so that a node nobody else holds is opened afresh (new GET and POST connections). Runs on the
// endpoint's worker, without any lock while it connects.
void GroupSubscriptions::renewTunnel(int index) {
  std::optional<client::CameraEntry> e = table_.snapshot(index);
  const auto session = sessions_.at(index);
  const uint32_t old = session ? session->groupTunnel() : 0;
  if (!e || e->book.mode != client::kModeHttpTunnel || old == 0) return;
  tunnelRelease(old);
  const uint32_t fresh = connectTunnel(e->book.ip, e->book.httpPort);
  if (fresh) ++tunnelRenewals_;
  std::lock_guard<std::recursive_mutex> g(table_.lock());
  client::CameraEntry* now = table_.get(index);
  if (now && now->book.ip == e->book.ip && session->replaceGroupTunnel(old, fresh)) {
    // The session holds the fresh tunnel (none when it could not be opened).
  } else if (fresh) {
    tunnelRelease(fresh);  // the group changed meanwhile
  }
}

}  // namespace orv::camera
