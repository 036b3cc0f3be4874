// Peer-to-peer call set-up: the called side announces its media addresses in an UPDATE of the
// early dialog, the caller sends address probes from its media sockets to open its NAT bindings,
// learns its public media addresses from the replies and answers with them.
//
// Worker thread only, under g_sip.lock (the hooks below are called from the call layer).
#pragma once

#include <cstdint>
#include <string>

#include "core/stack_state.h"

// Marker line that starts every peer-to-peer text in an UPDATE body.
inline constexpr const char* kP2PMarker = "<*=?>\r\n";
inline constexpr uint32_t kP2PSendFailed = 0x7FFFFF;
inline constexpr uint32_t kP2PRoundMs = 1000;
inline constexpr int kP2PMaxRounds = 4;
inline constexpr size_t kP2PMaxHost = 68;

// ---- texts ----
struct P2PAnnouncement {
  std::string status;  // "fin" for a usable announcement
  std::string audioAddr;
  uint16_t audioPort = 0, videoPort = 0;
  std::string videoAddr;  // "" when written "~"
  uint16_t audioPort2 = 0, videoPort2 = 0;
};
struct P2PResult {
  std::string status;  // "fin" or "err"
  std::string audioAddr;
  uint16_t audioPort = 0;
  std::string videoAddr;  // "" when written "~"
  uint16_t videoPort = 0;
};
std::string P2PFormatAnnouncement(const P2PAnnouncement& a);
std::string P2PFormatResult(const P2PResult& r);
std::string P2PFormatFailure();
// Parse the text that follows "uas = " / "uac = " anywhere in the body. Fields are bounded
// (no field longer than an address, ports 0..65535); false when the text is missing or bad.
// A result may be just the status ("err").
bool P2PParseAnnouncement(const std::string& body, P2PAnnouncement* out);
bool P2PParseResult(const std::string& body, P2PResult* out);

// Request-URI parameters "p2p_dst" and "qma" read from a request line ("INVITE uri SIP/2.0").
struct P2PUriParams {
  bool present = false;  // "p2p_dst" was there and usable
  std::string host;
  uint16_t port = 5060;
  int qma = 0;  // 0 = absent
};
P2PUriParams P2PReadUriParams(const std::string& requestLine);

// ---- hooks of the call layer ----
// A new INVITE: creates the called side's record when the request URI has "p2p_dst".
void SipP2PFromInvite(SipCall* c, const SipMessage& msg);
// A new INVITE of a registered instance whose Via names its source and that came without
// Record-Route, but whose Contact names another address: Contact and SDP are taken to the
// source address.
void SipNatRewriteInvite(SipCall* c, SipMessage& msg, const TransInfo& from);
// A response to our INVITE without Record-Route whose Contact names a private address other than
// the one it came from (a peer behind NAT, called at its router's address): the dialog's requests
// (ACK, MESSAGE, BYE) go where the response came from.
void SipNatRewriteResponse(SipCall* c, SipMessage& rsp, const TransInfo& from);
// Called side, after the INVITE was accepted into "SIP_INCOMING": 183 and the announcement.
void SipP2PAnswerInvite(SipCall* c, const SipMessage& invite);
// An UPDATE whose body starts with the marker: handled (and answered) here; true when taken.
bool SipP2PUpdate(SipCall* c, SipMessage& msg);
// Caller, once per tick in "SIP_INVITING": the probe step.
void SipP2PTask(SipCall* c);
// Caller, on the 2xx to the INVITE: the local SDP takes the public addresses (state 6 only).
void SipP2PRewriteLocalSdp(SipCall* c);
// Our INVITE, its CANCEL and the ACK of a failure carry "p2p_dst" and "qma" in the request URI.
void SipP2PDecorateRequest(const SipCall* c, const SipMessage& msg, std::string& text);
