// Real-world messages used by the codec tests and the benchmark.
#pragma once

#include <string>

namespace corpus {

// Holds SIP messages as they stand on the wire, CR LF line ends included, for tests to parse,
// encode again and compare. Several belong together: kOkSdp answers kInviteSdp, kMessage continues
// that dialog, and kRegisterAuth is the retry after kChallenge, so their shared tags, Call-IDs and
// nonce have to change in step. Each Content-Length is the exact byte count of its body, 391 in
// this INVITE, and must be counted again after an edit. corpusAndTorture() does not include
// kCompactFolded.
inline const std::string kInviteSdp =
    "INVITE sip:1001@192.168.1.20:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5060;branch=z9hG4bK13c41d2a01;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Front door\" <sip:2001@192.168.1.10>;tag=8f3e-2ab1\r\n"
    "To: <sip:1001@192.168.1.20>\r\n"
    "Call-ID: 18-4d2f10-13c4@192.168.1.10\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:2001@192.168.1.10:5060;transport=udp>\r\n"
    "Allow: INVITE, ACK, BYE, CANCEL, MESSAGE, INFO, NOTIFY, SUBSCRIBE, OPTIONS\r\n"
    "Supported: timer, replaces\r\n"
    "Session-Expires: 1800;refresher=uac\r\n"
    "User-Agent: Orvane\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 391\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 12345 1 IN IP4 192.168.1.10\r\n"
    "s=-\r\n"
    "c=IN IP4 192.168.1.10\r\n"
    "t=0 0\r\n"
    "m=audio 6750 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n"
    "m=video 6752 RTP/AVP 96 34\r\n"
    "b=TIAS:512000\r\n"
    "a=rtpmap:96 MP4V-ES/90000\r\n"
    "a=rtpmap:34 H263/90000\r\n"
    "a=fmtp:96 profile-level-id=1\r\n"
    "a=recvonly\r\n"
    "a=inside-nat:192.168.1.10 6752\r\n";

// Repeats the INVITE's branch, Call-ID, From tag and CSeq, and adds the To tag that completes the
// dialog. One Record-Route line holds two routes with their parameters inside the angle brackets,
// while the Contact's expires stands outside them. The video is sendonly against the offer's
// recvonly, and a=rtcp names 9081 where port 9078 would imply 9079.
inline const std::string kOkSdp =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5060;branch=z9hG4bK13c41d2a01;rport=5060;received=10.0.0.7\r\n"
    "Record-Route: <sip:10.0.0.1;lr>, <sip:10.0.0.2;lr;transport=tcp>\r\n"
    "From: \"Front door\" <sip:2001@192.168.1.10>;tag=8f3e-2ab1\r\n"
    "To: <sip:1001@192.168.1.20>;tag=as6d2f1b\r\n"
    "Call-ID: 18-4d2f10-13c4@192.168.1.10\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:1001@192.168.1.20:5060>;expires=3600\r\n"
    "Server: QD7210 camera\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 215\r\n"
    "\r\n"
    "v=0\r\n"
    "o=camera 8000 8001 IN IP4 192.168.1.20\r\n"
    "s=-\r\n"
    "c=IN IP4 192.168.1.20\r\n"
    "t=0 0\r\n"
    "m=audio 7078 RTP/AVP 8\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=sendrecv\r\n"
    "m=video 9078 RTP/AVP 96\r\n"
    "a=rtpmap:96 MP4V-ES/90000\r\n"
    "a=sendonly\r\n"
    "a=rtcp:9081\r\n";

// Has the Call-ID and both tags of the call above, with CSeq 2, but goes over TCP. The body has no
// line end, so only the Content-Length of 18 tells where it stops.
inline const std::string kMessage =
    "MESSAGE sip:1001@192.168.1.20 SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 192.168.1.10:5060;branch=z9hG4bK13c41d2a77\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:2001@192.168.1.10>;tag=8f3e-2ab1\r\n"
    "To: <sip:1001@192.168.1.20>;tag=as6d2f1b\r\n"
    "Call-ID: 18-4d2f10-13c4@192.168.1.10\r\n"
    "CSeq: 2 MESSAGE\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 18\r\n"
    "\r\n"
    "QD7210.Query.color";

// Belongs to a dialog of its own, with other tags and another Call-ID. The body is 39 bytes of
// XML, again without a final line end.
inline const std::string kNotify =
    "NOTIFY sip:2001@192.168.1.10:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.20:5060;branch=z9hG4bK77aa01\r\n"
    "From: <sip:1001@192.168.1.20>;tag=c0ffee\r\n"
    "To: <sip:2001@192.168.1.10>;tag=8f3e-9911\r\n"
    "Call-ID: 1a-77-13c4@192.168.1.10\r\n"
    "CSeq: 7 NOTIFY\r\n"
    "Max-Forwards: 70\r\n"
    "Event: eps;id=4\r\n"
    "Subscription-State: active;expires=3480\r\n"
    "Contact: <sip:1001@192.168.1.20>\r\n"
    "Content-Type: application/eps+xml\r\n"
    "Content-Length: 39\r\n"
    "\r\n"
    "<eps><motion area=\"1\">on</motion></eps>";

// The qop list is quoted and has a comma inside, so splitting the parameters at commas must pass
// over quoted strings; algorithm and stale are bare tokens.
inline const std::string kChallenge =
    "SIP/2.0 401 Unauthorized\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5060;branch=z9hG4bK55aa;rport=5060;received=192.168.1.10\r\n"
    "From: <sip:2001@sip.example.net>;tag=77ff01\r\n"
    "To: <sip:2001@sip.example.net>;tag=a6b7c8\r\n"
    "Call-ID: 19-99-13c4@192.168.1.10\r\n"
    "CSeq: 1 REGISTER\r\n"
    "WWW-Authenticate: Digest realm=\"sip.example.net\", nonce=\"5f1e2d3c4b5a\", "
    "opaque=\"op42\", algorithm=MD5, qop=\"auth,auth-int\", stale=FALSE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Keeps the Call-ID and From tag of the challenge, but takes CSeq 2 and a new branch because it is
// a new transaction. Realm, nonce and opaque come back unchanged. Here qop is a single unquoted
// value picked from the two offered, and its presence requires cnonce and nc, the latter as eight
// hex digits.
inline const std::string kRegisterAuth =
    "REGISTER sip:sip.example.net SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5060;branch=z9hG4bK55ab;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:2001@sip.example.net>;tag=77ff01\r\n"
    "To: <sip:2001@sip.example.net>\r\n"
    "Call-ID: 19-99-13c4@192.168.1.10\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Contact: <sip:2001@192.168.1.10:5060>;expires=3600;q=0.9\r\n"
    "Authorization: Digest username=\"2001\", realm=\"sip.example.net\", nonce=\"5f1e2d3c4b5a\", "
    "uri=\"sip:sip.example.net\", response=\"0123456789abcdef0123456789abcdef\", algorithm=MD5, "
    "cnonce=\"0a4f113b\", opaque=\"op42\", qop=auth, nc=00000001\r\n"
    "Expires: 3600\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Compact header names and folded lines.
inline const std::string kCompactFolded =
    "SUBSCRIBE sip:1001@192.168.1.20 SIP/2.0\r\n"
    "v: SIP/2.0/UDP 192.168.1.10:5060\r\n"
    " ;branch=z9hG4bK99\r\n"
    "f: Camera\r\n"
    "\t<sip:2001@192.168.1.10>;tag=1-2\r\n"
    "t: <sip:1001@192.168.1.20>\r\n"
    "i: 1b-2-13c4@192.168.1.10\r\n"
    "CSeq: 3 SUBSCRIBE\r\n"
    "m: <sip:2001@192.168.1.10>\r\n"
    "o: eps\r\n"
    "u: eps, presence\r\n"
    "k: timer\r\n"
    "Expires: 3600\r\n"
    "l: 0\r\n"
    "\r\n";

}  // namespace corpus
