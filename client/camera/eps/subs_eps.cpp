/*
 * Runs "eps" subscriptions on top of the SIP stack and turns the stack's reports into sink events.
 * An object enters a process-wide map on construction, and its map ID travels as the stack's user
 * data; SubsReport and SubsBodyProvider find the object again by that ID. A report is decoded into
 * the object's EpsInfo, updates the subscription state, and then raises events from the marks the
 * decoder set. EpsLock guards the camera state and the deletion of subscription objects; the ID
 * map and the package list have small locks of their own. The package must be registered through
 * SubsServiceStart to have an accept type.
 */
#include "client/camera/eps/subs_eps.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "platform/log.h"

namespace orv::camera {
namespace {

constexpr int kMod = ORVLOG_MOD_APP;

// Callbacks carry an ID from this map and not a pointer, so a report that arrives after its object
// was deleted finds nothing instead of reaching freed memory.
struct SubsMap {
  std::mutex lock;
  std::map<uint32_t, SIP_SUBS*> objects;
  uint32_t next = 1;
};
SubsMap& subsMap() {
  static SubsMap m;
  return m;
}

uint32_t mapEnter(SIP_SUBS* obj) {
  SubsMap& m = subsMap();
  std::lock_guard<std::mutex> g(m.lock);
  uint32_t id = m.next++;
  // After 4294967295 the counter wraps to 0, which is skipped: create treats a map ID of 0 as an
  // object that is not in the map.
  if (m.next == 0) m.next = 1;
  m.objects[id] = obj;
  return id;
}

void mapRemove(uint32_t id) {
  SubsMap& m = subsMap();
  std::lock_guard<std::mutex> g(m.lock);
  m.objects.erase(id);
}

struct PackageEntry {
  std::string name, acceptType;
};
constexpr size_t kMaxPackages = 20;
std::mutex g_packageLock;
std::vector<PackageEntry> g_packages;

}  // namespace

// Recursive because the lock is taken again on the same thread: SubsReport holds it when it calls
// handleReport, which locks it too.
std::recursive_mutex& EpsLock() {
  static std::recursive_mutex m;
  return m;
}

// The map's lock covers the lookup, not the object's lifetime. SubsReport therefore holds EpsLock,
// under which subscriptions are deleted, from the lookup to the end of its use.
SIP_SUBS* MapToObj(uint32_t mapId) {
  SubsMap& m = subsMap();
  std::lock_guard<std::mutex> g(m.lock);
  auto it = m.objects.find(mapId);
  return it == m.objects.end() ? nullptr : it->second;
}

size_t SubsMapSize() {
  SubsMap& m = subsMap();
  std::lock_guard<std::mutex> g(m.lock);
  return m.objects.size();
}

// Returns 0 when added, 3 when the name is already there (its first accept type stays) and 4 when
// the list is full. The duplicate test comes first, so a known name gives 3 even with a full list.
int SubsRegisterPackage(const std::string& package, const std::string& acceptType) {
  std::lock_guard<std::mutex> g(g_packageLock);
  for (const auto& p : g_packages)
    if (p.name == package) return 3;
  if (g_packages.size() >= kMaxPackages) return 4;
  g_packages.push_back({package, acceptType});
  return 0;
}

std::string SubsAcceptType(const std::string& package) {
  std::lock_guard<std::mutex> g(g_packageLock);
  for (const auto& p : g_packages)
    if (p.name == package) return p.acceptType;
  return {};
}

void SubsResetPackages() {
  std::lock_guard<std::mutex> g(g_packageLock);
  g_packages.clear();
}

// ---- SIP_SUBS ----

SIP_SUBS::SIP_SUBS(SipHandle inst, const std::string& package, Role role)
    : inst_(inst), role_(role), package_(package) {
  mapId_ = mapEnter(this);
  orv::logPrintf(kMod, ORVLOG_DEBUG, "\nDBG>SIP_SUBS: Construct Subscription (%s)\n", package_.c_str());
}

SIP_SUBS::~SIP_SUBS() {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "\nDBG>SIP_SUBS: Destruct Subscription (%s)\n", package_.c_str());
  mapRemove(mapId_);
}

int SIP_SUBS::create(const SubsAddress& addr, const std::string& eventId, uint32_t expires, int autoRefresh,
                     int autoRefreshEnabled, uint32_t refreshMargin) {
  // An object carries one subscription at a time; a handle still set must be cleared by destroy or
  // by an ending report before create works again.
  if (handle_ != 0) return 7;
  if (mapId_ == 0) return 4;
  if (role_ != kSubscriber) return 7;
  orv::logPrintf(kMod, ORVLOG_DEBUG, "\nDBG>SIP_SUBS: Create Subscription (%s)\n", package_.c_str());
  SipSubscribeParams p;
  p.package = package_;
  p.eventId = eventId;
  p.userData = SubsUserData(mapId_);
  p.expires = expires ? expires : 60;
  p.user = addr.user;
  p.host = addr.host;
  p.port = addr.port;
  // Automatic refresh is asked of the stack only when both flags are set; the two are stored
  // separately below.
  p.autoRefresh = autoRefresh && autoRefreshEnabled ? 1 : 0;
  p.refreshMargin = refreshMargin;
  SipHandle call = 0, sub = 0;
  int rc = SipCallPlaceSubscribe(inst_, &call, &sub, p);
  if (rc != 0) return rc;
  // The members are written only after the stack accepted the request, so a failed create leaves
  // handle_ at 0 and may be tried again.
  expires_ = p.expires;
  autoRefresh_ = autoRefresh;
  autoRefreshEnabled_ = autoRefreshEnabled;
  remote_ = addr;
  handle_ = sub;
  call_ = call;
  return 0;
}

int SIP_SUBS::destroy() {
  if (handle_ == 0) return 7;
  orv::logPrintf(kMod, ORVLOG_DEBUG, "\nDBG>SIP_SUBS: Destroy Subscription (%s)\n", package_.c_str());
  // A subscriber unsubscribes, a notifier sends a last "terminated" notice. The handle is cleared
  // whatever rc says, so a second destroy returns 7 and sends nothing.
  int rc = role_ == kSubscriber ? SipCallUnsubscribe(inst_, call_, handle_) : terminate();
  clearHandle();
  return rc;
}

int SIP_SUBS::refresh(uint32_t expires) {
  if (handle_ == 0 || role_ != kSubscriber) return 7;
  return SipCallResubscribe(inst_, call_, handle_, expires);
}

void SIP_SUBS::onReport(const SipSubsEventInfo& info) {
  switch (info.event) {
    case SIP_SUBS_EV_CREATED:
    case SIP_SUBS_EV_SUBSCRIBED:
      active_ = true;
      // A negative secondsLeft means no time was reported; the previously granted value then
      // stays.
      if (info.secondsLeft >= 0) granted_ = static_cast<uint32_t>(info.secondsLeft);
      orv::logPrintf(kMod, ORVLOG_DEBUG, "\nDBG>Subscriber Rx SUBS_CREATED Event, Expires=%lu\n",
             static_cast<unsigned long>(granted_));
      break;
    case SIP_SUBS_EV_REFRESHED:
      if (info.secondsLeft >= 0) granted_ = static_cast<uint32_t>(info.secondsLeft);
      break;
    case SIP_SUBS_EV_TERMINATED:
    case SIP_SUBS_EV_TIMEOUT:
      clearHandle();  // the stack's record is gone
      break;
    default:
      break;
  }
}

int SIP_SUBS::sendNotify(const char* state) {
  if (handle_ == 0 || role_ != kNotifier) return 7;
  char ct[64];
  std::vector<char> body(4096);
  size_t n = buildBody(ct, sizeof ct, body.data(), body.size());
  std::string text(body.data(), n);
  // With no body the content type is passed empty as well, so ct is not read when buildBody
  // returned before filling it.
  return SipCallSendNotify(inst_, call_, handle_, state, "", expires_, n ? ct : "", text.c_str());
}

int SIP_SUBS::terminate() {
  if (handle_ == 0 || role_ != kNotifier) return 7;
  int rc = sendNotify("terminated");
  clearHandle();
  return rc;
}

// ---- SUBS_EPS ----

SUBS_EPS::SUBS_EPS(SipHandle inst, Role role) : SIP_SUBS(inst, "eps", role) {}

SUBS_EPS::~SUBS_EPS() { orv::logPrintf(kMod, ORVLOG_DEBUG, "SUBS_EPS::~SUBS_EPS()\n"); }

int SUBS_EPS::accept(const SipSubsEventInfo& request) {
  if (strcasecmp(request.package.c_str(), "eps") != 0) return 7;
  handle_ = request.subscription;
  active_ = true;
  return 0;
}

void SUBS_EPS::setInfo(const EpsInfo& info) {
  std::lock_guard<std::recursive_mutex> g(EpsLock());
  info_ = info;
}

// Fills the caller's buffers with the type and the encoded state, and returns the length without
// the closing zero; 0 means no body. The first body carries the full codec and cc state whatever
// was marked, giving the other side a complete starting point, while sys fields go out only if
// marked.
size_t SUBS_EPS::buildBody(char* contentType, size_t ctSize, char* body, size_t bodySize) {
  if (bodySize < 38 || !contentType || ctSize == 0) return 0;
  std::snprintf(contentType, ctSize, "%s", "application/eps");
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> g(EpsLock());
    const bool first = bodies_ == 0;
    if (first) {
      info_.mark[kEpsCodec] = kEpsMarkAllCodec;
      info_.mark[kEpsCc] = kEpsMarkAllCc;
    }
    EPS_EncodeInfo(info_, text);
    // The forced marks are dropped again, so later bodies carry codec and cc fields only if
    // setInfo brings new marks.
    if (first) {
      info_.mark[kEpsCodec] = 0;
      info_.mark[kEpsCc] = 0;
    }
    ++bodies_;
  }
  if (text.empty()) {
    orv::logPrintf(kMod, ORVLOG_DEBUG, "SUBS_EPS:: EPS_EncodeInfo ret <= 0. (%d,%s)\n", __LINE__, __FILE__);
    return 0;
  }
  // A body that does not fit is not sent cut short.
  if (text.size() >= bodySize) return 0;
  // The test above keeps one byte for the closing zero: in a 4096-byte buffer a text of 4095 fits
  // and one of 4096 is refused.
  std::memcpy(body, text.data(), text.size());
  body[text.size()] = '\0';
  return text.size();
}

int SUBS_EPS::createSubscriber(const SubsAddress& addr, const std::string& eventId, uint32_t expires,
                               uint32_t refreshMargin) {
  return create(addr, eventId, expires, /*autoRefresh=*/1, /*autoRefreshEnabled=*/1, refreshMargin);
}

// Decodes the body first, then updates the subscription state, then tells the sink, so info_ and
// the handle are already current when an event goes out. The sink is called with EpsLock held: it
// must not wait for a thread that needs this lock. A null sink drops the events but not the
// decoding.
void SUBS_EPS::handleReport(const SipSubsEventInfo& rep, SubsEventSink* sink) {
  std::lock_guard<std::recursive_mutex> g(EpsLock());
  if (!rep.body.empty() && strcasecmp(rep.contentType.c_str(), "application/eps") == 0)
    EPS_DecodeInfo(rep.body, info_, &identity_);
  onReport(rep);

  const uint32_t id = mapId();
  switch (rep.event) {
    case SIP_SUBS_EV_CREATED:
    case SIP_SUBS_EV_SUBSCRIBED:
      orv::logPrintf(kMod, ORVLOG_DEBUG, "DBG> subscriber: SUBS_CREATED\n");
      if (sink) sink->cameraSubscriptionEvent(id, kSubsCreated);
      break;
    case SIP_SUBS_EV_REFRESHED:
      if (sink) sink->cameraSubscriptionEvent(id, kSubsRefreshed);
      break;
    case SIP_SUBS_EV_TERMINATED:
    case SIP_SUBS_EV_TIMEOUT: {
      // Any status not listed stays a plain end: 403 gives kSubsRefused, 408 gives kSubsTimedOut,
      // and 481 gives kSubsEnded.
      int code = kSubsEnded;
      if (rep.code == 597) code = kSubsSendFailed;
      else if (rep.code == 489 || rep.code == 400 || rep.code == 403) code = kSubsRefused;
      else if (rep.code == 408) code = kSubsTimedOut;
      if (sink) sink->cameraSubscriptionEvent(id, code);
      break;
    }
    default:
      break;
  }

  bool any = false;
  if (info_.mark[kEpsCodec]) {
    any = true;
    orv::logPrintf(kMod, ORVLOG_DEBUG, "DBG> Codec Event: \n%s", EpsDescribeCodec(info_).c_str());
  }
  if (info_.mark[kEpsSys]) {
    any = true;
    orv::logPrintf(kMod, ORVLOG_DEBUG, "DBG> System Event: \n");
    const uint32_t m = info_.mark[kEpsSys];
    // Both fields must be present: "sys: 3;.DI=1;.co_s=0" raises kSubsAttention, while ".co_s=0"
    // alone raises nothing. Values of .co_s other than 0 and 2 raise no event.
    if ((m & kEpsSysDi) && (m & kEpsSysAttention) && sink) {
      if (info_.attention == 0) sink->cameraSubscriptionEvent(id, kSubsAttention);
      else if (info_.attention == 2) sink->cameraSubscriptionEvent(id, kSubsAttentionOver);
    }
    if (m & kEpsSysReboot) orv::logPrintf(kMod, ORVLOG_DEBUG, "\t\tReboot = %s\n", info_.rebootUser.c_str());
  }
  if (info_.mark[kEpsCc]) {
    any = true;
    orv::logPrintf(kMod, ORVLOG_DEBUG, "DBG> CC Event: \n%s", EpsDescribeCc(info_).c_str());
    // Reported only when the owner's text changed. A change to an empty text is passed on too and
    // tells the sink that nobody owns the talk-back.
    if ((info_.mark[kEpsCc] & kEpsCcAUser) && sink) sink->talkOwnerEvent(id, info_.aUser);
  }
  if (any) {
    orv::logPrintf(kMod, ORVLOG_DEBUG, "ep model:%s\n", identity_.model.c_str());
    orv::logPrintf(kMod, ORVLOG_DEBUG, "ep H/W version:%s\n", identity_.hwVersion.c_str());
    orv::logPrintf(kMod, ORVLOG_DEBUG, "ep F/W version:%s\n", identity_.fwVersion.c_str());
    // The decoder only adds marks, so without this reset the next report, even one without a body,
    // would raise the same attention and owner events again.
    info_.mark[0] = info_.mark[1] = info_.mark[2] = 0;
  }
}

// ---- service ----

int SubsServiceStart(SipHandle inst, SubsEventSink*) {
  int rc = SubsRegisterPackage("eps", "application/eps");
  // 3 means the package is already registered, as on a second start in the same process, and is no
  // reason to stop.
  if (rc != 0 && rc != 3) return rc;
  return SipInstanceAddEventPackage(inst, "eps", 1, "", SubsAcceptType("eps").c_str());
}

size_t SubsBodyProvider(uint32_t mapId, char* contentType, size_t ctSize, char* body, size_t bodySize) {
  SIP_SUBS* obj = MapToObj(mapId);
  if (!obj) {
    orv::logPrintf(kMod, ORVLOG_DEBUG, "\nSubs:MapToObj() return err\n");
    return 0;
  }
  return obj->buildBody(contentType, ctSize, body, bodySize);
}

int SubsSubscribeCamera(CameraSubscription& holder, SipHandle inst, const std::string& phone,
                        const std::string& ip, const std::string& port,
                        const std::function<void(uint32_t mapId)>& beforeSend) {
  // Deleting the old object takes its ID out of the map, so a late report for it makes SubsReport
  // return -18 and does not touch the new subscription.
  if (holder.subs) {
    std::lock_guard<std::recursive_mutex> g(EpsLock());
    delete holder.subs;
    holder.subs = nullptr;
  }
  holder.inst = inst;
  holder.handle = 0;
  auto* s = new SUBS_EPS(inst);
  {
    std::lock_guard<std::recursive_mutex> g(EpsLock());
    holder.subs = s;
    holder.mapId = s->mapId();
  }
  // The answer may come back on the SIP worker before createSubscriber returns.
  if (beforeSend) beforeSend(holder.mapId);
  SubsAddress addr;
  addr.user = phone;
  addr.host = ip;
  long p = std::strtol(port.c_str(), nullptr, 10);
  // "5070" gives 5070; an empty text, "abc", "0" or "70000" gives 5060, the standard SIP port.
  addr.port = p > 0 && p < 65536 ? static_cast<uint16_t>(p) : 5060;
  int rc = s->createSubscriber(addr, "", kCameraSubscriptionSeconds, kCameraSubscriptionRefreshMargin);
  // On failure handle stays 0 but the object and its map ID remain in holder, until
  // SubsUnsubscribeCamera or the next subscribe deletes the object.
  if (rc == 0) holder.handle = s->handle();
  return rc;
}

void SubsUnsubscribeCamera(CameraSubscription& holder) {
  std::lock_guard<std::recursive_mutex> g(EpsLock());
  if (holder.subs) {
    // destroy needs the live handle, so it comes before the delete. The lock is held over both,
    // which keeps SubsReport from using the object meanwhile.
    holder.subs->destroy();
    delete holder.subs;
    holder.subs = nullptr;
  }
  holder.handle = 0;
  holder.mapId = 0;
}

int SubsReport(const SipSubsEventInfo& info, SubsEventSink* sink) {
  if (strcasecmp(info.package.c_str(), "eps") != 0) return -18;
  std::lock_guard<std::recursive_mutex> g(EpsLock());
  // An unknown ID gives a null pointer, which dynamic_cast passes through; an object of another
  // class also becomes null. Both return -18, the same value as a report for a different package.
  auto* obj = dynamic_cast<SUBS_EPS*>(MapToObj(SubsMapIdOf(info.userData)));
  if (!obj) return -18;
  obj->handleReport(info, sink);
  return 0;
}

}  // namespace orv::camera
