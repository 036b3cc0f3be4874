// Public interface of the SIP stack: process-wide set-up, instances, calls, callbacks.
//
// Threads: every function here may be called from any application thread. Functions that act
// on the network only pack a SipQueueMessage and post it to the queue "/mqSip"; the stack worker
// thread executes it on a later tick. All callbacks run on the worker thread with the stack lock
// held: a callback may call these functions (they only post) but must never wait for the worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Handles are small numbers (0 = none); they stay valid until the worker destroys the object.
using SipHandle = uint32_t;

// Return codes of every API function.
enum SipResult : int {
  SIP_OK = 0,
  SIP_ERR_NOMEM = -1,
  SIP_ERR_QUEUE_OPEN = -3,   // queue could not be opened for sending
  SIP_ERR_QUEUE_FULL = -6,   // the queue refused the message
  SIP_ERR_BAD_ARG = -7,      // bad argument or address conflict
  SIP_ERR_CREATE = -8,       // thread or queue creation failed
  SIP_ERR_UNKNOWN_MSG = -9,  // unknown message identifier
  SIP_ERR_STATE = -11,       // wrong state or unknown handle
  SIP_ERR_TABLE_FULL = -18,  // a table was full / not in the table
  SIP_ERR_NAME_UNKNOWN = -30, // SipLookupName: the name server does not know the name
  SIP_ERR_NAME_TIMEOUT = -31, // SipLookupName: no answer within the time given
  SIP_ERR_PORT_IN_USE = -98, // SipInstanceStart: another socket holds the local UDP address
};

// Verdicts the application may return for SIP_CBKMSG_INCOMING besides 0 (accept).
enum : int {
  SIP_INCOMING_LATER = -15,      // the application answers later
  SIP_INCOMING_CHALLENGE = -19,  // answer 401 with a digest challenge
};
// Verdict for SIP_CBKMSG_TRANSFER that accepts a REFER. 0 (an application that does not
// transfer) answers 503, anything else 486.
enum : int { SIP_TRANSFER_ACCEPT = 1 };

// Callback message types.
enum SipCbkMsg : int {
  SIP_CBKMSG_INCOMING = 0,
  SIP_CBKMSG_INCOMING_AFTER = 1,
  SIP_CBKMSG_RINGING = 2,
  SIP_CBKMSG_CONNECTED = 3,
  SIP_CBKMSG_REINVITE = 4,
  SIP_CBKMSG_DISCONNECTED = 5,
  SIP_CBKMSG_REINVITE_FOLLOWUP1 = 6,
  SIP_CBKMSG_REINVITE_FOLLOWUP2 = 7,
  SIP_CBKMSG_INCOMING_REPLACES = 8,
  SIP_CBKMSG_TRANSFERRED_READY = 9,
  SIP_CBKMSG_TRANSFER = 10,
  SIP_CBKMSG_TRANSFERRED_AFTER = 11,
  SIP_CBKMSG_TRANSFERRED_SUCCESS = 12,
  SIP_CBKMSG_TRANSFERRED_FAIL = 13,
  SIP_CBKMSG_REJECT = 14,
  SIP_CBKMSG_NAT_INFO = 15,
  SIP_CBKMSG_SIP_INFO = 16,
  SIP_CBKMSG_SIP_MESSAGE = 17,
  SIP_CBKMSG_SIP_OPTIONS = 18,
  SIP_CBKMSG_SIP_NOTIFY = 19,
  SIP_CBKMSG_SIP_PRACK = 20,
  SIP_CBKMSG_STREAM_CHANGED = 22,
  SIP_CBKMSG_IM_RSP = 23,  // 23..28: final response to a request outside the INVITE machine
  SIP_CBKMSG_OPTIONS_RSP = 24,
  SIP_CBKMSG_INFO_RSP = 25,
  SIP_CBKMSG_NOTIFY_RSP = 26,
  SIP_CBKMSG_UPDATE_RSP = 27,
  SIP_CBKMSG_OTHER_RSP = 28,
  SIP_CBKMSG_MEDIA_CREATE = 29,
  SIP_CBKMSG_MEDIA_DESTROY = 30,
  SIP_CBKMSG_MEDIA_QUERY_CAP = 31,
  SIP_CBKMSG_MEDIA_SET_CAP = 32,
  SIP_CBKMSG_MEDIA_UPDATE_COMPLETED = 33,
  SIP_CBKMSG_MEDIA_SDP_DESTROY = 34,
  SIP_CBKMSG_MEDIA_GET_CAP = 35,
  SIP_CBKMSG_MEDIA_GET_CAP2 = 36,
  SIP_CBKMSG_MEDIA_UPDATE_REMOTE_TRANSPORT = 37,
  SIP_CBKMSG_MEDIA_UPDATE_LOCAL_TRANSPORT = 38,
  SIP_CBKMSG_MEDIA_STATUS = 39,
  SIP_CBKMSG_MEDIA_SET_TEL_EVENT = 41,
  SIP_CBKMSG_MEDIA_TRANSPORT_QUERY = 42,
  SIP_CBKMSG_MEDIA_GET_DERIVED_TRANS = 43,
  SIP_CBKMSG_REGISTER_SUCCESS = 44,
  SIP_CBKMSG_REGISTER_FAILED = 45,
  SIP_CBKMSG_UNREGISTER_SUCCESS = 46,
  SIP_CBKMSG_UNREGISTER_FAILED = 47,
  SIP_CBKMSG_SUBSCRIPTION = 48,
};

// Queue message identifiers (word 0 of a SipQueueMessage).
enum SipQMsg : uint32_t {
  SIP_QMSG_INST_START = 0,
  SIP_QMSG_INST_REGISTER = 1,
  SIP_QMSG_INST_UNREGISTER = 2,
  SIP_QMSG_INST_REREGISTER = 3,
  SIP_QMSG_INST_STOP = 4,
  SIP_QMSG_INST_DESTROY_ALL = 5,
  SIP_QMSG_INST_FORWARD = 6,
  SIP_QMSG_INST_SEND_UDP = 7,
  SIP_QMSG_CALL_PLACE = 8,
  SIP_QMSG_CALL_XFER = 9,
  SIP_QMSG_CALL_FORWARD = 10,
  SIP_QMSG_CALL_RINGING = 11,
  SIP_QMSG_CALL_ACCEPT = 12,
  SIP_QMSG_CALL_HOLD = 15,
  SIP_QMSG_CALL_RETRIEVE = 16,
  SIP_QMSG_CALL_HANGUP = 17,
  SIP_QMSG_CALL_REJECT = 18,
  SIP_QMSG_CALL_PLACE_XFERED = 20,
  SIP_QMSG_CALL_XFERED_OK1 = 21,
  SIP_QMSG_CALL_XFERED_OK2 = 22,
  SIP_QMSG_CALL_XFERED_FAIL = 23,
  SIP_QMSG_CALL_CHANGE_STREAM = 25,
  SIP_QMSG_CALL_MIDCALL_REQ = 26,
  SIP_QMSG_CALL_RESPONSE = 27,
  SIP_QMSG_CALL_UPDATE = 28,
  SIP_QMSG_CALL_IM = 29,
  SIP_QMSG_SUBS_PLACE = 30,
  SIP_QMSG_SUBS_UNSUBSCRIBE = 31,
  SIP_QMSG_SUBS_RESUBSCRIBE = 32,
  SIP_QMSG_SUBS_PLACE_EX = 33,
  SIP_QMSG_SUBS_NOTIFY = 34,
  SIP_QMSG_CALL_REQUEST = 35,
  SIP_QMSG_CALL_DETECT_FAX = 36,
  SIP_QMSG_SDP_MEDIA_DIRECTION = 37,
  SIP_QMSG_SDP_SESS_CLINE = 38,
  SIP_QMSG_SDP_MEDIA_CLINE = 39,
  SIP_QMSG_SDP_MEDIA_PORT = 40,
  SIP_QMSG_SDP_MEDIA_PT = 41,
  SIP_QMSG_SDP_MEDIA_PTIME = 42,
  SIP_QMSG_SDP_MEDIA_BANDWIDTH = 43,
  SIP_QMSG_SDP_MEDIA_MAXPRATE = 44,
  SIP_QMSG_SDP_REMOVE_MEDIA = 45,
  SIP_QMSG_SDP_ADD_MEDIA = 46,
  SIP_QMSG_CALL_REINVITE = 47,
  SIP_QMSG_CALL_PUBLISH = 48,
  SIP_QMSG_CALL_PUBLISH_MODIFY = 49,
  SIP_QMSG_CALL_PUBLISH_REMOVE = 50,
};

// The fixed 68-byte record carried through "/mqSip": word 0 identifier, word 1 instance,
// word 2 call, words 3..16 payload. A payload object, when present, is a heap record owned by
// the message (freed by the worker after the handler ran).
struct SipQueueMessage {
  uint32_t word[17];
};
static_assert(sizeof(SipQueueMessage) == 68, "queue records are 68 bytes");

// Application callback: instance, call, user data, message type (SipCbkMsg), payload record.
using SipCallbackFn = int (*)(SipHandle inst, SipHandle call, void* userData, int msgType,
                              void* payload);
// Receiver of datagrams that are not SIP (STUN replies and the like). Address in host order.
using SipRawHandlerFn = void (*)(void* userData, const uint8_t* data, size_t len, uint32_t ipv4,
                                 uint16_t port);

// ---- Callback payload records ----

struct SipIncomingInfo {  // SIP_CBKMSG_INCOMING / _REPLACES
  std::string displayName, user, host, calledUri;
  bool authenticated = false;  // the INVITE carried valid credentials for our challenge
};
struct SipRelatedCallInfo {  // RINGING, CONNECTED, DISCONNECTED
  SipHandle relatedCall = 0;  // the call this one replaces in a transfer, or 0
  uint32_t word1 = 0;
  std::string reason;  // DISCONNECTED: "Bye", "Cancel", "Timeout", ...
};
struct SipRejectInfo {  // SIP_CBKMSG_REJECT
  std::string reason;  // e.g. "SIP/2.0 597 check network"
  uint16_t code = 0;
  SipHandle relatedCall = 0;
  uint32_t word2 = 0;
};
struct SipNatInfo {  // SIP_CBKMSG_NAT_INFO: the application fills ip and port
  std::string ip;
  uint16_t port = 0;
};
struct SipTextInfo {  // SIP_INFO, SIP MESSAGE, OPTIONS, NOTIFY: the application may set code/reason
  std::string body;
  size_t length = 0;
  std::string contentType;
  int responseCode = 200;
  std::string reason;
};
struct SipReqRspInfo {  // 23..28
  std::string method;
  uint16_t code = 0;
  std::string message;
};
enum SipSubsEventKind : int {
  SIP_SUBS_EV_CREATED = 0,
  SIP_SUBS_EV_SUBSCRIBED = 1,
  SIP_SUBS_EV_NOTIFIED = 2,
  SIP_SUBS_EV_REFRESHED = 3,
  SIP_SUBS_EV_TERMINATED = 4,
  SIP_SUBS_EV_TIMEOUT = 5,
  SIP_SUBS_EV_REQUEST = 6,  // a SUBSCRIBE reached us as notifier: set responseCode
};
struct SipSubsEventInfo {  // SIP_CBKMSG_SUBSCRIPTION
  SipHandle subscription = 0;
  int event = 0;  // SipSubsEventKind
  uint16_t code = 0;
  std::string package, eventId, reason, body, contentType;
  int64_t retryAfter = -1;   // seconds, -1 none
  int64_t secondsLeft = -1;  // seconds left of the current period, -1 none
  void* userData = nullptr;
  int responseCode = 200;  // answer for SIP_SUBS_EV_REQUEST
};

// ---- Protocol configuration ----

struct SipProtocolConfig {
  int defaultRouting = 0;        // route a host-less MESSAGE through the server
  uint16_t sessionInterval = 0;  // seconds
  uint16_t minSE = 90;           // Min-SE sent in 422
  uint16_t family = 2;           // 2 IPv4, 23 IPv6 (0 -> 2)
  uint8_t maxAuthRetries = 3;    // 0 -> 3
  int shortHeaderNames = 0;      // compact header forms
  int uaTypeHeader = 0;          // "P-N-UAType: ip" on 180/183
  int inviteWithoutSdp = 0;      // INVITE carries no offer
};

// ---- Protocol level ----
int SipProtocolInit();
int SipProtocolSetConfig(const SipProtocolConfig& cfg);
int SipProtocolSetUserAgent(const char* ua);
int SipProtocolSetRFC2833Payload(int pt);
int SipProtocolSetPrack(int enabled);
int SipProtocolSetRport(int enabled, int retransmitStepSeconds);
int SipProtocolSetInviteExpires(uint16_t seconds);
int SipProtocolSetSessionExpires(uint16_t seconds);
int SipProtocolSetRawHandler(SipRawHandlerFn fn);
// Maximum retransmission count (0..31) of a method by name; -18 for a method not in the table.
int SipProtocolSetMethodRetrans(const char* method, int count);
int SipProtocolStart();
int SipProtocolTerminate();  // requests termination; the worker winds everything down
// Waits (from an application thread) until the worker has ended; for orderly shutdown.
void SipProtocolJoin();
// Address and port (host order) of the local tunnel relay: datagrams from there carry "Forz".
int SipProtocolSetTunnelRelay(uint32_t ipv4, uint16_t port);

// ---- Instance level ----
int SipInstConstruct(SipHandle* inst, void* userData, SipCallbackFn callback);
int SipInstanceSetNATFlag(SipHandle inst, int media, int ice);
int SipInstanceSetLocalIP(SipHandle inst, const char* host, int family);
int SipInstanceSetLocalPort(SipHandle inst, uint16_t port);
int SipInstanceSetRemoteIP(SipHandle inst, const char* host);
int SipInstanceSetRemotePort(SipHandle inst, uint16_t port);
int SipInstanceSetTransProt(SipHandle inst, int prot);  // 0 UDP, 1 TCP
int SipInstanceSetDomainName(SipHandle inst, const char* name);
int SipInstanceSetProxyHostName(SipHandle inst, const char* name);
int SipInstanceSetUserName(SipHandle inst, const char* user);
int SipInstanceSetDisplayName(SipHandle inst, const char* display);
int SipInstanceSetAuthentication(SipHandle inst, const char* user, const char* password);
int SipInstanceSetRelay(SipHandle inst, uint32_t addr, uint32_t port);
// Event packages accepted for SUBSCRIBE (Allow-Events); accept type may be empty.
int SipInstanceAddEventPackage(SipHandle inst, const char* package, int enabled,
                               const char* eventType, const char* acceptType);
int SipInstanceStart(SipHandle inst);
int SipInstanceSetRegister(SipHandle inst, const char* registrar, uint16_t port, long expires);
int SipInstanceSetUnregister(SipHandle inst);
int SipInstanceReregister(SipHandle inst);
int SipInstanceStop(SipHandle inst);
int SipInstanceSendUdp(SipHandle inst, const void* data, size_t len, const char* host,
                       uint16_t port);
int SipInstanceIsRegistered(SipHandle inst);

// Address helpers. The stack takes numeric addresses only: its worker never waits for a name
// server, and its API (called by the window's threads) does not either. A host name (a SIP server,
// a camera's book entry) is turned into an address once by the application, on a thread of its
// own that may wait, with SipLookupName: the numeric text of the first address of the family
// (2 IPv4, 23 IPv6) within timeoutMs, else SIP_ERR_NAME_UNKNOWN or SIP_ERR_NAME_TIMEOUT. A numeric
// host is answered at once. Any thread but the stack's worker; the caller waits up to timeoutMs.
constexpr int kSipNameLookupMs = 5000;
int SipLookupName(const char* host, int family, std::string* out, int timeoutMs);
// SipLookupName with kSipNameLookupMs; 0 or -1.
int GetHostAddr(int family, std::string* out, const char* host);
int GetLocalHost(std::string* out);

// ---- Call level ----
// Places an INVITE to sip:user@host:port (port 0: the instance's remote port). A new call
// record is constructed and its handle returned before the worker sees the message.
int SipCallPlaceSIPUrl(SipHandle inst, SipHandle* call, const char* user, const char* host,
                       uint16_t port);
// Places an INVITE to a phone number through the instance's server (remote IP and port).
int SipCallPlace(SipHandle inst, SipHandle* call, const char* user);
int SipCallAccept(SipHandle inst, SipHandle call);
int SipCallAcceptEx(SipHandle inst, SipHandle call, int sdpMode);  // 0xE0 normal, 0x0E no SDP
int SipCallRinging(SipHandle inst, SipHandle call);
int SipCallReject(SipHandle inst, SipHandle call);
int SipCallHangup(SipHandle inst, SipHandle call);
int SipCallHold(SipHandle inst, SipHandle call);
int SipCallRetrieve(SipHandle inst, SipHandle call);
int SipCallReinvite(SipHandle inst, SipHandle call);
// Sends a MESSAGE with a text body. With *call != 0 it goes inside that call's dialog; else a
// short-lived call record is constructed (returned in *call) for user@host:port.
int SipCallPlaceIM(SipHandle inst, SipHandle* call, const char* user, const char* host,
                   uint16_t port, const char* text, const char* contentType);

// ---- Peer-to-peer set-up ----
// A call to a camera behind NAT: the INVITE carries "p2p_dst" and "qma", the camera announces
// its media addresses in the early dialog, and the stack sends address probes from the two media
// sockets to open the NAT bindings and learn their public addresses before the call goes on.
struct SipP2PParams {
  std::string dstHost;     // the destination host written into "p2p_dst" (at most 68 characters)
  uint16_t dstPort = 5060;
  int audioSocket = -1;    // media sockets of the call's streams (UDP, IPv4); -1 = none
  int videoSocket = -1;
  bool behindNat = false;  // we are behind address translation
  bool foreign = false;    // the camera is not on our own network
  int qma = 1;             // 1, or 2 for the "qma" mode
};
// Places an INVITE like SipCallPlaceSIPUrl with a peer-to-peer record (caller role). The
// sockets stay the caller's; the stack only sends probes from them and reads their replies
// while the call is being set up.
int SipCallPlaceP2P(SipHandle inst, SipHandle* call, const char* user, const char* host,
                    uint16_t port, const SipP2PParams& p2p);
// Probe even when a call is neither behind NAT nor foreign (process-wide, off by default).
int SipProtocolSetP2PProbing(int on);
struct SipP2PInfo {
  int state = 0;  // 1/2 called side waiting, 4 caller waiting, 5 probing, 6 finished, 7 failed
  bool behindNat = false, foreign = false;
  std::string peerAudioAddr, peerVideoAddr;
  uint16_t peerAudioPort = 0, peerVideoPort = 0;
  std::string publicAudioAddr, publicVideoAddr;
  uint16_t publicAudioPort = 0, publicVideoPort = 0;
  uint32_t probeRounds = 0;
};
// The peer-to-peer record of a call: -11 when the call does not exist or has none. Waits for
// the current worker tick to end.
int SipCallGetP2PInfo(SipHandle call, SipP2PInfo* out);

// ---- Subscriptions ----
struct SipSubscribeParams {
  std::string package;  // e.g. "eps"
  std::string eventId;
  void* userData = nullptr;
  uint32_t expires = 3600;
  std::string contentType, body;
  std::string user, host;
  uint16_t port = 0;
  int autoRefresh = 0;
  uint32_t refreshMargin = 0;  // seconds
};
int SipCallPlaceSubscribe(SipHandle inst, SipHandle* call, SipHandle* subscription,
                          const SipSubscribeParams& params);
int SipCallResubscribe(SipHandle inst, SipHandle call, SipHandle subscription, uint32_t expires);
int SipCallUnsubscribe(SipHandle inst, SipHandle call, SipHandle subscription);
// Sends a NOTIFY on a notifier subscription. state: "active", "pending" or "terminated".
int SipCallSendNotify(SipHandle inst, SipHandle call, SipHandle subscription, const char* state,
                      const char* reason, uint32_t expires, const char* contentType,
                      const char* body);

// State of a call record ("SIP_IDLE" = 0 ... "SIP_TERMINATING" = 21), or -11 when the call no
// longer exists. Waits for the current worker tick to end.
int SipCallGetState(SipHandle call);

// ---- Call records seen from the application ----
// These take the stack lock: from an application thread they wait for the current tick; from a
// callback (worker thread, lock already held) they run at once.
struct SdpSession;
// Routes the call's requests through HTTP tunnel `tunnel` (0: the network again). Meant for the
// SIP_CBKMSG_NAT_INFO question of a call being placed, before its first request leaves.
int SipCallSetTunnel(SipHandle call, uint32_t tunnel);
// Tunnel of the call (0 = none), or -11 for an unknown call.
int SipCallGetTunnel(SipHandle call, uint32_t* tunnel);
// Copies the peer's current session description; -11 for an unknown call or one without any.
int SipCallGetRemoteSdp(SipHandle call, SdpSession* out);
// Source address and port (the packet's, not what its Via claims) of the last request received
// on the call, e.g. of a MESSAGE outside any dialog; -11 for an unknown call or none received.
int SipCallGetSender(SipHandle call, std::string* ip, uint16_t* port);
// User part of the peer's From (the sender's of a request outside any dialog, e.g. a MESSAGE);
// -11 for an unknown call.
int SipCallGetRemoteUser(SipHandle call, std::string* user);

// The Accept type ("type/subtype", "" = none) to put in our SUBSCRIBE for an event package;
// called on the worker with the instance's user data. Set before the instance starts.
using SipAcceptTypeFn = std::string (*)(void* userData, const std::string& package);
int SipInstanceSetAcceptTypeFn(SipHandle inst, SipAcceptTypeFn fn);

// ---- Further call commands ----
// Sends a request of `method` (INFO, MESSAGE, OPTIONS ...) with an optional text body inside a
// connected call; its final response comes back as callback 23..28.
int SipCallMidCallRequest(SipHandle inst, SipHandle call, const char* method, const char* body,
                          const char* contentType);
// Like SipCallMidCallRequest on any existing call record, or, with *call == 0, on a new record
// for user@host:port (a request outside any dialog).
int SipCallRequest(SipHandle inst, SipHandle* call, const char* method, const char* user,
                   const char* host, uint16_t port, const char* body, const char* contentType);
// Answers the INVITE of an incoming call still being decided with `code` (101..699): a
// provisional answer keeps it waiting, a final one other than 2xx ends it.
int SipCallRespond(SipHandle inst, SipHandle call, int code, const char* reason);
// Sends UPDATE with the call's current description (connected or early dialog).
int SipCallUpdate(SipHandle inst, SipHandle call);
// Redirects an incoming call still being decided to `target` ("sip:user@host[:port]") with 302.
int SipCallForward(SipHandle inst, SipHandle call, const char* target);
// From now on new INVITEs to the instance are redirected with 302 to `target` ("" stops it);
// an INVITE from the target itself is answered 486.
int SipInstanceSetForward(SipHandle inst, const char* target);
// Subscribes to `params.package` inside the existing dialog of `call`.
int SipCallSubscribeInDialog(SipHandle inst, SipHandle call, SipHandle* subscription,
                             const SipSubscribeParams& params);
// Replaces media `media` of the call's description by a new one of `mediaType` and re-offers.
int SipCallChangeStream(SipHandle inst, SipHandle call, int media, int mediaType);
// Adds T.38 fax media (image/udptl) to the call's description and re-offers, unless present.
int SipCallDetectFax(SipHandle inst, SipHandle call);

// ---- Publication (PUBLISH, RFC 3903) ----
struct SipPublishParams {
  std::string package;      // event package, e.g. "presence" (a token)
  std::string contentType;  // "type/subtype" of the body
  std::string body;         // the event state (an initial publication needs one)
  uint32_t expires = 3600;  // seconds, 1 or more
  // Target: host "" publishes to the instance's server (its remote address and port) for
  // user@domain of the instance; otherwise to user@host:port.
  std::string user, host;
  uint16_t port = 0;
};
// Publishes on a new call record. The call stays "publishing" (14) while a PUBLISH is out and
// "published" (15) while the server holds the state; the publication is refreshed (SIP-If-Match,
// no body) at half the granted expiry. Every final response, a time-out (408) included, comes
// back as SIP_CBKMSG_OTHER_RSP with method "PUBLISH"; a failure other than a refused
// modification ends the call record.
int SipCallPublish(SipHandle inst, SipHandle* call, const SipPublishParams& params);
// Replaces the published state by a new body (sent once an outstanding PUBLISH is answered).
int SipCallPublishModify(SipHandle inst, SipHandle call, const char* contentType, const char* body);
// Removes the publication (Expires 0); the call record ends with the answer.
int SipCallPublishRemove(SipHandle inst, SipHandle call);
// Entity tag the server gave the publication ("" before the first 2xx); -11 for an unknown call
// or one that does not publish.
int SipCallGetPublishETag(SipHandle call, std::string* etag);

// ---- Transfer (REFER, RFC 3515) ----
// Asks the peer of a connected call to call `target` ("sip:user@host[:port]"). The progress
// comes back as SIP_CBKMSG_TRANSFERRED_SUCCESS / _FAIL (from the peer's NOTIFYs).
int SipCallTransfer(SipHandle inst, SipHandle call, const char* target);
// The transferee's side, after SIP_CBKMSG_TRANSFER was accepted for `referredCall`: places the
// new call to the target that the REFER named (in SipTransferInfo). Replaces parameters
// (call id, tags, early-only) may be given for an attended transfer (empty callId: none).
struct SipReplacesParams {
  std::string callId, toTag, fromTag;
  bool earlyOnly = false;
};
int SipCallPlaceXfered(SipHandle inst, SipHandle referredCall, SipHandle* newCall,
                       const char* user, const char* host, uint16_t port,
                       const SipReplacesParams* replaces);
// Progress of the new call, reported to the transferor with NOTIFY (sipfrag): ringing (21),
// connected (22, ends the referred call), failed with a status code (23).
int SipCallPlaceXferedRinging(SipHandle inst, SipHandle referredCall);
int SipCallPlaceXferedOk(SipHandle inst, SipHandle referredCall);
int SipCallPlaceXferedFail(SipHandle inst, SipHandle referredCall, int code, const char* reason);

// Payload of SIP_CBKMSG_TRANSFER (a REFER arrived on a connected call): return
// SIP_TRANSFER_ACCEPT to accept it, then place the new call with SipCallPlaceXfered.
struct SipTransferInfo {
  std::string referTo;      // the Refer-To URI as text
  std::string user, host;   // of the target
  uint16_t port = 0;
  std::string referredBy;   // Referred-By URI, "" when absent
  SipReplacesParams replaces;  // from the Refer-To's "Replaces" header parameter, if any
};
// Payload of SIP_CBKMSG_TRANSFERRED_SUCCESS / _FAIL: the sipfrag status the transferee reported.
struct SipTransferResult {
  uint16_t code = 0;
  std::string statusLine;
};
