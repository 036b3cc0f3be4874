// Event subscriptions of the client: the generic wrapper SIP_SUBS, the "eps" package's SUBS_EPS,
// the process-wide subscription map and package table, and the service that subscribes the
// cameras of the loaded group and turns the stack's reports into camera events.
//
// Threads: reports and body requests come on the SIP worker; creation and release run on the
// GUI thread. One recursive EPS lock guards every EpsInfo, the marks and the sequence counters;
// the map has its own lock, taken only inside map operations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <functional>
#include <string>

#include "client/camera/eps/eps_info.h"
#include "sip/stack_api.h"

namespace orv::camera {

// Camera subscription event codes.
enum SubsEventCode : int {
  kSubsCreated = 0,
  kSubsRefreshed = 1,
  kSubsEnded = 2,
  kSubsAttentionOver = 3,
  kSubsAttention = 4,
  kSubsSendFailed = 5,   // ended with 597
  kSubsRefused = 6,      // ended with 489, 400 or 403
  kSubsTimedOut = 7,     // ended with 408
};

// Where the service reports (the camera endpoint's callbacks). Called on the SIP worker with the
// EPS lock held.
class SubsEventSink {
 public:
  virtual ~SubsEventSink() = default;
  virtual void cameraSubscriptionEvent(uint32_t mapId, int code) = 0;
  virtual void talkOwnerEvent(uint32_t mapId, const std::string& owner) = 0;
};

struct SubsAddress {
  std::string user, host;
  uint16_t port = 5060;
};

class SIP_SUBS {
 public:
  enum Role { kSubscriber = 1, kNotifier = 2 };

  SIP_SUBS(SipHandle inst, const std::string& package, Role role);
  virtual ~SIP_SUBS();
  SIP_SUBS(const SIP_SUBS&) = delete;
  SIP_SUBS& operator=(const SIP_SUBS&) = delete;

  // Places the SUBSCRIBE (subscriber): 0, 7 when a handle exists, 4 without a map id, or the
  // stack's error. With both refresh flags set the stack refreshes the subscription by itself.
  virtual int create(const SubsAddress& addr, const std::string& eventId, uint32_t expires, int autoRefresh,
                     int autoRefreshEnabled, uint32_t refreshMargin);
  // Unsubscribes (subscriber): 7 without a handle.
  virtual int destroy();
  // 7 when not subscribed or when notifier.
  virtual int refresh(uint32_t expires);
  // A report of the stack for this subscription (state part).
  virtual void onReport(const SipSubsEventInfo& info);
  // Notifier side of the package.
  virtual int sendNotify(const char* state);
  virtual int terminate();
  virtual int accept(const SipSubsEventInfo& request) = 0;
  virtual void setInfo(const EpsInfo& info) = 0;
  // Writes the content type and body; returns the body length (0: no body).
  virtual size_t buildBody(char* contentType, size_t ctSize, char* body, size_t bodySize) = 0;
  virtual const EpsInfo& info() const = 0;

  uint32_t mapId() const { return mapId_; }
  SipHandle handle() const { return handle_; }
  SipHandle call() const { return call_; }
  bool active() const { return active_; }
  uint32_t grantedExpires() const { return granted_; }
  const std::string& package() const { return package_; }
  void clearHandle() { handle_ = 0; call_ = 0; active_ = false; }

 protected:
  SipHandle inst_;
  SipHandle handle_ = 0;
  SipHandle call_ = 0;
  Role role_;
  std::string package_;
  SubsAddress remote_;
  uint32_t expires_ = 60;
  int autoRefresh_ = 0, autoRefreshEnabled_ = 0;
  bool active_ = false;
  uint32_t granted_ = 0;
  uint32_t mapId_ = 0;
};

class SUBS_EPS : public SIP_SUBS {
 public:
  explicit SUBS_EPS(SipHandle inst, Role role = kSubscriber);
  ~SUBS_EPS() override;

  int accept(const SipSubsEventInfo& request) override;
  void setInfo(const EpsInfo& info) override;
  size_t buildBody(char* contentType, size_t ctSize, char* body, size_t bodySize) override;
  const EpsInfo& info() const override { return info_; }

  int createSubscriber(const SubsAddress& addr, const std::string& eventId, uint32_t expires,
                       uint32_t refreshMargin);
  int refreshStored() { return refresh(expires_); }
  int sendNotifyBody() { return sendNotify("active"); }
  int terminateBody() { return terminate(); }
  void setInfoRecord(const EpsInfo& info) { setInfo(info); }

  // Decodes a NOTIFY body (application/eps) and raises the events of its marks.
  void handleReport(const SipSubsEventInfo& info, SubsEventSink* sink);

  EpsInfo& mutableInfo() { return info_; }
  const EpsIdentity& identity() const { return identity_; }
  unsigned bodiesBuilt() const { return bodies_; }

 private:
  EpsInfo info_;
  EpsIdentity identity_;
  unsigned bodies_ = 0;
};

// One per camera table entry.
struct CameraSubscription {
  SUBS_EPS* subs = nullptr;
  SipHandle inst = 0;
  uint32_t mapId = 0;
  SipHandle handle = 0;
};

// The process-wide recursive EPS lock.
std::recursive_mutex& EpsLock();

// Map id to object (nullptr when none); map operations take the map's own lock.
SIP_SUBS* MapToObj(uint32_t mapId);
size_t SubsMapSize();

// Package table: 0, 3 when the name is present, 4 when full (20 entries).
int SubsRegisterPackage(const std::string& package, const std::string& acceptType);
// Accept type of a package ("" when unknown).
std::string SubsAcceptType(const std::string& package);
void SubsResetPackages();  // tests

// Service start: registers "eps" / "application/eps" and tells the instance about the package.
int SubsServiceStart(SipHandle inst, SubsEventSink* sink);
// Body provider: writes the body of the object with that map id; length 0 when none.
size_t SubsBodyProvider(uint32_t mapId, char* contentType, size_t ctSize, char* body, size_t bodySize);

// A camera's event subscription asks for this many seconds and the stack renews it this many
// seconds before it lapses. A renewal due at the expiry itself never goes out: the stack ends a
// subscription whose time is up before it would renew it, and the camera drops it at that moment.
inline constexpr uint32_t kCameraSubscriptionSeconds = 20;
inline constexpr uint32_t kCameraSubscriptionRefreshMargin = 5;

// Subscribes a camera (phone, IP and port texts); 0, else the stack's error. beforeSend gets the
// subscription's map id before the SUBSCRIBE goes out (its answer may come first).
int SubsSubscribeCamera(CameraSubscription& holder, SipHandle inst, const std::string& phone,
                        const std::string& ip, const std::string& port,
                        const std::function<void(uint32_t mapId)>& beforeSend = {});
void SubsUnsubscribeCamera(CameraSubscription& holder);

// A SIP_CBKMSG_SUBSCRIPTION report: -18 for another package or an unknown map id, else 0.
int SubsReport(const SipSubsEventInfo& info, SubsEventSink* sink);

// The map id a stack subscription carries as user data.
inline void* SubsUserData(uint32_t mapId) { return reinterpret_cast<void*>(static_cast<uintptr_t>(mapId)); }
inline uint32_t SubsMapIdOf(void* userData) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userData)); }

}  // namespace orv::camera
