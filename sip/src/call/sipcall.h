// The call layer: call state machine, transactions and timers, offer/answer, registration and
// subscriptions. Worker thread only, under g_sip.lock.
#pragma once

#include <string>

#include "core/stack_state.h"

void SipCallChangeStateAt(SipCall* c, int state, const char* file, int line);
#define SIP_CALL_CHANGE_STATE(c, s) SipCallChangeStateAt((c), (s), __FILE__, __LINE__)
void SipSubsChangeStateAt(SipSubscription* s, int state, const char* file, int line);
#define SIP_SUBS_CHANGE_STATE(s, st) SipSubsChangeStateAt((s), (st), __FILE__, __LINE__)

// ---- receiving ----
void SipInstRxPkt(SipInstance* inst, const TransInfo& from, SipMessage& msg);
// The call a received message belongs to, or none: a response by Call-ID and our From tag, a
// request in a dialog by Call-ID and both tags, any other request by Call-ID and the peer's tag.
SipCall* SipInstMatchCall(SipInstance* inst, const SipMessage& msg);
// Call-level queue messages; returns 1 when the message was posted again (payload kept).
int SipProcessMsgs(const SipQueueMessage& m, SipCmdPayload* payload);
// Releases the call's media, then takes the record out of its instance and frees it.
void SipCallDestruct(SipCall* call);
SipSubscription* SipFindSubscription(SipCall* call, SipHandle h);

// ---- building and sending ----
// A new in-dialog (or dialog-creating) request of the call; CSeq is taken from localCseq + 1
// (ACK and CANCEL reuse the INVITE's).
SipMessage SipBuildRequest(SipCall* c, uint8_t method);
// Sends a request or response of the call and keeps it for retransmission; 0 or negative.
int SipCallSendPkt(SipCall* c, SipMessage& msg);
struct SipRspExtra {
  const SdpSession* sdp = nullptr;
  std::vector<SipHeader> headers;
  std::optional<std::string> textBody;
  std::string contentType;
  bool withContact = false;
};
SipMessage SipBuildResponse(SipCall* c, unsigned status, const char* reason, const SipMessage& req,
                            const SipRspExtra& extra = {});
int SipSendResponse(SipCall* c, unsigned status, const char* reason, const SipMessage& req,
                    const SipRspExtra& extra = {});
// Out of any call: answers a request where it came from.
int SipSendStateless(SipInstance* inst, const TransInfo& from, const SipMessage& req,
                     unsigned status, const char* reason, const std::vector<SipHeader>& extra = {});
// Where a response to `req` received over `from` goes.
TransInfo SipResponseDest(const SipMessage& req, const TransInfo& from);
void SipCallUpdReqTransInfo(SipCall* c, const std::string& host, uint16_t port, int kind,
                            const std::string& firstChoice);
// Our Contact for the call (asks SIP_CBKMSG_NAT_INFO).
SipContact SipLocalContact(SipCall* c);

// ---- timers ----
// Retransmissions, time-outs and the per-state call task; non-zero when the call is finished.
int SipCallTask(SipCall* c, bool instanceStopping);
void SipCallDestroy(SipCall* c);

// ---- handlers ----
void SipCallProcPkt(SipCall* c, const TransInfo& from, SipMessage& msg);
int SipMsgPlace(SipCall* c, SipCmdPayload* p);
int SipMsgPlaceIM(SipCall* c, SipCmdPayload* p);
int SipMsgAccept(SipCall* c, int mode);
int SipMsgRinging(SipCall* c);
int SipMsgHangup(SipCall* c);
int SipMsgReject(SipCall* c);
int SipMsgHold(SipCall* c, bool hold);
int SipMsgReinvite(SipCall* c);
void SipCallReqTimeOut(SipCall* c, PendingRequest& p);
void SipCallAckTimeout(SipCall* c);
int SipSendBye(SipCall* c);
int SipSendCancel(SipCall* c);
void SipReportReqRsp(SipCall* c, uint8_t method, unsigned code, const std::string& text);
void SipReject(SipCall* c, unsigned code, const std::string& text);
void SipDisconnected(SipCall* c, const char* reason);

// ---- offer/answer ----
int SipMediaBuildOffer(SipCall* c);
int SipMediaBuildAnswer(SipCall* c, const SdpSession& offer);
int SipMediaApplyRemote(SipCall* c, const SdpSession& remote);
void SipMediaStop(SipCall* c);
void SipCallReleaseMedia(SipCall* c);
// The description to put in a message (version incremented when it changed since last sent).
const SdpSession* SipMediaForSend(SipCall* c);

// ---- registration and authentication ----
void SipMsgRegister(SipInstance* inst, const std::string& host, uint16_t port, long expires);
void SipMsgUnregister(SipInstance* inst);
void SipMsgReregister(SipInstance* inst);
// withCredentials: answer the challenges already answered on this registration again (a retry
// within one registration exchange, such as the one after 423).
int SipSendRegister(SipCall* c, long expires, bool withCredentials = false);
void SipRegisterTask(SipCall* c);
// 401/407 to any request: true when an authenticated retry was sent.
bool SipAnswerChallenge(SipCall* c, const SipMessage& rsp, const SipMessage& request);
// Adds credentials for the challenges the call already answered (a new request of the call).
void SipAddStoredCredentials(SipCall* c, SipMessage& req);
void SipRegisterResponse(SipCall* c, const SipMessage& rsp, PendingRequest* req);
void SipRegisterSetExpires(SipCall* c, long seconds);
// Checks the credentials of a received request against the instance's user and password.
bool SipVerifyAuthorization(SipCall* c, const SipAuth& a, const SipMessage& req);

// ---- subscriptions ----
int SipMsgPlaceSubscribe(SipCall* c, SipCmdPayload* p);
int SipMsgResubscribe(SipCall* c, SipCmdPayload* p);
int SipMsgUnsubscribe(SipCall* c, SipCmdPayload* p);
int SipMsgSendNotify(SipCall* c, SipCmdPayload* p);
void SipEventSubscribe(SipCall* c, SipMessage& msg);
void SipEventNotify(SipCall* c, SipMessage& msg);
void SipEventSubsNxx(SipCall* c, const SipMessage& rsp);
void SipSubsRequestTimeout(SipCall* c, const PendingRequest& p);
void SipSubsTask(SipCall* c);
// Names the times the call's subscriptions are due next (the worker's timer round).
void SipSubsNameDueTimes(const SipCall* c);

// ---- publication ----
int SipMsgPublish(SipCall* c, SipCmdPayload* p);
int SipMsgPublishModify(SipCall* c, SipCmdPayload* p);
int SipMsgPublishRemove(SipCall* c);
// Final response to our PUBLISH (statusCode 0: it timed out).
void SipPublishResponse(SipCall* c, const SipMessage& rsp);
void SipPublishTask(SipCall* c);
// The call record goes away (instance stopping): the publication is removed first.
void SipPublishDestroy(SipCall* c);

// ---- capability set and SDP editing ----
// The description of the instance's capability set (OPTIONS answers); false without a set.
bool SipMediaCapabilitySdp(SipCall* c, SdpSession* out);
// The set's entry for a media type, or nullptr (no set, or the type is not in it).
const SipCapMedia* SipCapabilityFor(SipInstance* inst, uint8_t mediaType);
// Whether a payload is within the set's entry (an entry without payloads allows all).
bool SipCapabilityAllows(const SipCapMedia* cm, uint8_t payloadType, const std::string& name);
// Adds (index == media count) or replaces a media of the local description, with a new stream
// from the media layer; -1 when none could be made.
int SipMediaAddLocal(SipCall* c, size_t index, uint8_t type, uint8_t direction);
// Applies the pending edits of the local description (before it is sent).
void SipMediaApplyPending(SipCall* c);
// Further command handlers (SDP editing, change stream, fax, requests, UPDATE, forwarding,
// transfer): -9 for an identifier none of them handles.
int SipProcessMoreMsgs(SipCall* c, const SipQueueMessage& m, SipCmdPayload* p);
int SipMsgXfer(SipCall* c, SipCmdPayload* p);
void SipEventReferRequest(SipCall* c, SipMessage& msg);
bool SipIsSdpEditMsg(uint32_t id);
int SipMsgSdpEdit(SipCall* c, uint32_t id, SipCmdPayload* p);
int SipMsgChangeStream(SipCall* c, SipCmdPayload* p);
int SipMsgDetectFax(SipCall* c);
// Parties, request URI, Call-ID, tag and destination of a new outgoing call record.
void SipCallSetupOutgoing(SipCall* c, const std::string& user, const std::string& host, uint16_t port);
void SipAddTextBody(SipMessage& m, const std::string& text, const std::string& contentType);
// A new INVITE to an instance with a forwarding target: redirected (302) or refused (486, from
// the target itself); true when it was answered so.
bool SipForwardIncoming(SipCall* c, const SipMessage& invite);
int SipMsgPlaceXfered(SipCall* c, SipCmdPayload* p);
int SipMsgXferedOk(SipCall* c, unsigned status);
int SipMsgXferedFail(SipCall* c, SipCmdPayload* p);
void SipReferFailed(SipCall* c, unsigned code, const std::string& statusLine);
// The 2xx to our REFER starts its subscription's period; its end without a final report fails
// the transfer.
void SipReferAccepted(SipCall* c, const SipMessage& rsp);
void SipReferExpired(SipCall* c, SipSubscription* s);
SipSubscription* SipReferSubsFor(SipCall* c, const std::string& package);
void SipReferNotified(SipCall* c, SipSubscription* s, const SipMessage& notify);
int SipCheckReplaces(SipCall* c, const SipMessage& msg);
bool SipCallIsReplaced(SipCall* c);
void SipEndReplaced(SipCall* c);
