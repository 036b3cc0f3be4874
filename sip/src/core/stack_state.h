// The stack's core: the records of instances, calls, subscriptions and transactions, the
// process-wide state g_sip, the handle registries and the worker's queue. The call layer (call/)
// and the API with its worker (main/) sit on top of it; it includes neither.
//
// Threads: the records belong to the worker thread; every access outside it holds g_sip.lock.
// The registries of handles have their own small mutex so that API threads can construct
// records without waiting for a pass of the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "abnf/sip_codec.h"
#include "abnf/sip_msg.h"
#include "sip/stack_api.h"
#include "sip/media_callbacks.h"
#include "trans/transport_p.h"

struct SipInstance;
struct SipCall;

// Call states.
enum SipCallState : int {
  SIP_IDLE = 0,
  SIP_INCOMING = 1,
  SIP_INVITING = 2,
  SIP_CONNECTED = 3,
  SIP_DISCONNECTING = 4,
  SIP_REINVITING = 5,
  SIP_STATE6 = 6,
  SIP_REGISTER_STATE = 7,
  SIP_REGISTERING = 8,
  SIP_REGISTERED = 9,
  SIP_UNREGISTERING = 10,
  SIP_FORWARD_QUERY = 11,
  SIP_FORWARD_ADD = 12,
  SIP_FORWARD_REMOVE = 13,
  SIP_PUBLISHING = 14,
  SIP_PUBLISHED = 15,
  SIP_TRANSFERING = 16,
  SIP_TRANSFERED = 17,
  SIP_BEING_XFERED = 18,
  SIP_SRV_REGISTERED = 19,
  SIP_SRV_FORWARDING = 20,
  SIP_TERMINATING = 21,
};
const char* SipCallStateName(int state);

enum SipSubsState : int {
  SUBS_IDLE = 0,
  SUBS_NOTIFYING = 1,
  SUBS_SUBSCRIBING = 2,
  SUBS_RESUBSCRIBING = 3,
  SUBS_SUBSCRIBED = 4,
  SUBS_UNSUBSCRIBING = 5,
  SUBS_TERMINATING = 6,
};
const char* SipSubsStateName(int state);

struct SipEventPackage {
  std::string name;
  bool enabled = true;
  std::vector<std::pair<std::string, std::string>> types;  // {event type, accept type}
};

// A request we sent, awaiting its final response.
struct PendingRequest {
  SipMessage msg;
  std::string text;
  TransInfo trans;
  uint32_t firstTick = 0;
  int count = 1;
  int maxCount = 10;
  uint32_t dueAfter = 500;
  uint32_t step = 500;
  bool earlyRefresh = false;
  uint32_t lastRefresh = 0;
  bool proceeding = false;  // INVITE answered provisionally: no more re-sends, no time-out
};

// A response we sent, kept for retransmission and for answering repeated requests.
struct KeptResponse {
  SipMessage msg;
  std::string text;
  TransInfo trans;
  uint32_t firstTick = 0;
  int count = 1;
  int maxCount = 11;
  uint32_t dueAfter = 500;
  uint32_t step = 500;
  uint32_t rseq = 0;  // reliable provisional awaiting PRACK
};

struct SipSubscription {
  SipHandle handle = 0;
  SipCall* call = nullptr;
  std::string package, eventId;
  bool subscriber = true;
  int subsState = SUBS_IDLE;
  uint32_t requestedExpires = 0, grantedExpires = 0;
  uint32_t startTick = 0;
  uint32_t refreshMargin = 0;
  bool autoRefresh = false, refreshing = false;
  std::string contentType, body;
  uint8_t nextMethod = SIP_SUBSCRIBE;
  int openNotifies = 0;
  void* userData = nullptr;
  uint32_t endTick = 0;  // when it entered UNSUBSCRIBING / TERMINATING
};

struct SipChallenge {
  bool present = false;
  SipAuth auth;
};

// Peer-to-peer set-up record of a call (call/p2p.cpp): the announcement, the address probes and
// the public media addresses they reveal.
struct SipP2P {
  // 1 or 2 called side waiting for the caller's result, 4 caller waiting for the announcement,
  // 5 caller probing, 6 caller finished, 7 caller failed.
  uint8_t p2pState = 0;
  bool behindNat = false;  // the INVITE's Via did not name the address it came from
  bool foreign = false;    // "p2p_dst" differs from our own address and port
  bool qmaMode = false;    // "qma" = 2
  bool resultSeen = false; // called side: the caller's result has been handled
  int audioSocket = -1, videoSocket = -1;  // caller: the media sockets of the call's streams
  uint32_t probeDue = 0;
  uint32_t probeRounds = 0;  // 0x7FFFFF: a probe could not be sent
  std::string peerAudioAddr, peerVideoAddr;  // from the announcement (or the caller's result)
  uint16_t peerAudioPort = 0, peerVideoPort = 0;
  uint16_t peerAudioPort2 = 0, peerVideoPort2 = 0;  // the ports repeated for a foreign call
  std::string publicAudioAddr, publicVideoAddr;  // caller: learnt from the probe replies
  uint16_t publicAudioPort = 0, publicVideoPort = 0;
  std::string dstHost;  // up to 68 characters
  uint16_t dstPort = 5060;
};

// Publication of event state (RFC 3903) carried by a call record (call/publish.cpp).
struct SipPublication {
  std::string package, contentType, body;
  uint32_t expires = 3600;   // asked for (raised by a 423's Min-Expires)
  uint32_t granted = 0;      // from the last 2xx
  std::string etag;          // SIP-ETag of the last 2xx ("" = none yet)
  uint32_t refreshDue = 0;
  int op = 0;                // what the outstanding PUBLISH does (SipPublishOp)
  int queued = 0;            // a modification or removal asked for while one was outstanding
  std::string queuedType, queuedBody;
  std::string prevType, prevBody;  // what a modification replaced (kept if it is refused)
  bool restarted = false;          // a 412 already started the publication afresh
  bool minExpiresRetried = false;  // a 423 already raised the expiry
};

struct SipCall {
  SipHandle handle = 0;
  SipInstance* inst = nullptr;
  int state = SIP_IDLE;
  int family = 2;
  TransInfo reqTrans, rxTrans, inviteTrans;
  TransInfo rxSource;  // where the last request really came from (not its Via)
  SipNameAddr localParty, remoteParty;
  SipUri requestUri;
  std::string callId;
  uint32_t localCseq = 0;
  uint8_t localCseqMethod = SIP_INVITE;
  uint32_t inviteCseq = 0;
  uint32_t remoteCseq = 0;
  bool haveRemoteCseq = false;
  std::optional<SipUri> remoteTarget;
  std::vector<SipNameAddr> routeSet;

  // Offer/answer.
  std::optional<SdpSession> localSdp, remoteSdp, sentSdp;
  int offerState = 0;  // 0 none, 1 we offered, 2 we owe the answer
  bool answerInAck = false;
  std::vector<uint32_t> streams;  // media stream handle per local media (0 = none)

  bool reliable = false;
  uint32_t lastRseq = 0;
  bool peerAllowsUpdate = false;
  uint32_t sessionInterval = 0;
  int refresher = 0;  // SipRefresher

  uint32_t stateTick = 0, inviteTick = 0;
  uint16_t noAnswerSeconds = 0;

  std::vector<PendingRequest> pendingRequests;
  std::vector<KeptResponse> sentResponses;
  std::optional<SipMessage> rxInvite;    // the INVITE we are answering
  std::optional<SipMessage> lastRxRequest;
  std::optional<SipMessage> ourInvite;   // our last INVITE (CANCEL, ACK are built from it)
  std::string inviteBranch;
  std::vector<std::string> processedResponses;  // "cseq/method/status" already handled
  std::string lastAckText;                       // to answer a repeated 2xx to our INVITE
  TransInfo lastAckTrans;

  uint32_t tunnel = 0;
  bool viaNamesSource = false, noRecordRoute = false;
  bool shortLived = false;  // MESSAGE/OPTIONS/NOTIFY/REGISTER record

  // Registration.
  long expires = 0;
  uint32_t refreshDue = 0;
  bool registered = false;
  SipChallenge wwwChallenge, proxyChallenge;
  uint8_t authAttempts = 0;
  uint32_t nonceCount = 0;
  std::string regHost;
  uint16_t regPort = 0;

  std::vector<std::unique_ptr<SipSubscription>> subs;

  SipHandle relatedCall = 0;
  // Transfer: the REFER we received (transferee) and its "refer" notifier, or our REFER's
  // subscriber record (transferor).
  std::optional<SipMessage> referRequest;
  SipHandle referSubs = 0;
  bool replacesOther = false;  // this call replaces relatedCall (INVITE with Replaces)
  SipHandle xferCall = 0;      // transferee: the new call placed for the REFER
  std::vector<SipHeader> inviteExtraHeaders;  // Replaces, Referred-By of a transferred call
  bool authenticated = false;  // the peer's INVITE carried valid credentials

  std::unique_ptr<SipP2P> p2p;  // peer-to-peer set-up, or none
  std::unique_ptr<SipPublication> pub;  // publication, or none
  bool indexed = false;  // listed in its instance's callsById under callId
};

struct SipInstance : public TransportSink {
  SipHandle handle = 0;
  int state = 0;
  void* userData = nullptr;
  SipCallbackFn callback = nullptr;
  std::vector<SipCall*> calls;
  // The listed calls by Call-ID, so that matching a message costs the same with 10 or 100,000
  // calls (short-lived records live 32 s to answer repeats).
  std::unordered_multimap<std::string, SipCall*> callsById;
  std::vector<std::unique_ptr<Transport>> transports;
  // The IPv4 UDP transport, bound by SipInstanceStart on the caller's thread so that a port in
  // use is its error; the worker takes it over when it starts the instance.
  std::unique_ptr<Transport> preboundUdp;
  SipCall* currentCall = nullptr;  // the registration call
  std::string localHost, localIp, localIp6, remoteHost, remoteIp;
  uint16_t localPort = 5060, remotePort = 5060;
  std::string domainName, proxyHostName, userName, displayName, authUser, authPassword;
  int natMediaFlag = 0, iceFlag = 0;
  uint32_t relayAddr = 0, relayPort = 0;
  int useTcp = 0;
  Transport* udpTransport = nullptr;
  Transport* udp6Transport = nullptr;
  int registered = 0;
  std::vector<SipEventPackage> packages;
  std::optional<SipCapabilitySet> capability;  // SipInstanceSetCapability
  std::string forwardTarget;  // "sip:..." new INVITEs are redirected to (302), "" = none
  SipAcceptTypeFn acceptTypeFn = nullptr;  // Accept of our SUBSCRIBE per package
  // Nonces of our own 401 challenges (value, tick issued): credentials must answer one of them,
  // recently and once.
  std::vector<std::pair<std::string, uint32_t>> issuedNonces;

  size_t onTransportData(Transport& t, const TransInfo& from, const char* data,
                         size_t len) override;
  void onNewConnection(std::unique_ptr<Transport> t) override;
};

// Payload records of queue messages (heap objects owned by the message).
struct SipCmdPayload {
  std::string user, host, text, contentType, reason, state;
  uint16_t port = 0;
  long expires = 0;
  int mode = 0;
  SipHandle subscription = 0;
  SipSubscribeParams subs;
  uint32_t number = 0;
  // Transfer, SDP editing and further requests.
  std::string method;                // request of messages 26 and 35
  bool newRecord = false;            // 35: the call record was made for this message
  uint8_t mediaType = 0, direction = 0;
  uint32_t bandwidth = 0;
  uint32_t number2 = 0;
  std::vector<SdpPayload> payloads;  // 41
  std::optional<SipReplaces> replaces;  // 20
  SipHandle related = 0;             // 20: the call whose transfer this is
};

struct SipStackState {
  int state = 0;
  uint32_t t1 = 500, t2 = 4000;
  int maxForwards = 70;
  int ipTos = 4;
  std::string userAgent;
  uint8_t rfc2833Payload = 101;
  int prackEnabled = 0;
  int rportEnabled = 0;
  uint32_t retransmitStep = 0;  // ms
  uint16_t inviteExpires = 0;
  uint16_t sessionExpires = 0;
  SipProtocolConfig config;
  uint8_t retrans[SIP_METHOD_COUNT] = {};
  std::vector<SipInstance*> instances;
  int rxQueue = -1, txQueue = -1;
  std::recursive_mutex lock;
  SipRawHandlerFn rawHandler = nullptr;
  // The worker thread; a program that ends without SipProtocolTerminate/SipProtocolJoin still
  // winds the stack down instead of aborting on a joinable thread.
  struct Worker {
    std::thread thread;
    ~Worker();
  } worker;
  bool manual = false;  // driven tick by tick (SipProcessTick) instead of by the thread
  // Wakes the worker: written after every post to the queue and by the termination request.
  std::atomic<int> wakeFd{-1};
  // Commands that wait for their call (a transfer during a re-INVITE) and the commands of that
  // call queued behind them; worker only. Tried again at every wake, ahead of the queue.
  std::deque<SipQueueMessage> deferred;
};

extern SipStackState g_sip;

// Handle registries (their own mutex; the records themselves belong to the worker).
SipInstance* SipFindInstance(SipHandle h);
SipCall* SipFindCall(SipHandle h);
// Registers a new instance under a new handle and keeps it; returns the handle.
SipHandle SipInstRegister(std::unique_ptr<SipInstance> inst);
SipCall* SipCallConstruct(SipInstance* inst);
SipHandle SipNewSubscriptionHandle();
// Lists a call of its instance (calls and, once it has a Call-ID, callsById).
void SipInstAddCall(SipInstance* inst, SipCall* c);
// Indexes a listed call by its Call-ID once it has one (no-op when done or without an ID).
void SipInstIndexCall(SipCall* c);
// Takes a listed call out of its instance's index by Call-ID.
void SipInstUnindexCall(SipCall* c);
// Takes a call record out of its instance's index and out of the registry and frees it (the
// call layer's SipCallDestruct releases its media first).
void SipCallForget(SipCall* call);
// Frees an instance record and the call records constructed for it that were never listed
// (its listed calls are destructed by the caller first).
void SipInstForget(SipInstance* inst);

// Posting to "/mqSip". Takes ownership of payload (freed on failure). Returns 0, -3 or -6.
int SipPost(uint32_t id, SipHandle inst, SipHandle call, SipCmdPayload* payload,
            unsigned priority = 0);
// Wakes the worker (a post does it itself).
void SipWakeWorker();
// The payload record a queue message carries.
SipCmdPayload* SipWorkerPayload(const SipQueueMessage& m);
// Keeps a command for a later wake (payload and all): the handler returns 1 after this.
void SipWorkerDefer(const SipQueueMessage& m);
// Calls the application's callback of the instance; worker thread, under g_sip.lock.
int SipInstCallback(SipInstance* inst, SipCall* call, int type, void* payload);
// Resolves host (numeric text only, never a name server) for the family; 0 on success.
int SipResolveHost(const std::string& host, int family, std::string* out);
// The first address getaddrinfo gives for host, as text; numericOnly never asks a name server.
bool SipAddressOf(const std::string& host, int family, bool numericOnly, std::string* out);
