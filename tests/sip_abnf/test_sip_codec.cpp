/*
 * Runs the SIP codec in both directions: corpus messages and short handwritten texts are parsed
 * into SipMessage records, their fields are compared, and records are encoded and often parsed
 * again. Tests that expect success chain the helpers parsed and encode, which check the result
 * code themselves; tests that expect a failure or look at framing call parse, which hands the
 * result and the consumed byte count back. The table-driven tests start from a valid message or
 * record and change one spot per row, so a refusal can be traced to that spot. The last tests
 * cover URIs, lookup tables, generated identifiers and copying.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <cstring>
#include <string>

#include "abnf/sip_codec.h"
#include "corpus.h"

namespace {

// Passes pointer and length, so the parser gets the exact size of the text. The count goes through
// a local, which lets callers that don't care about framing leave consumed out.
int parse(const std::string& text, SipMessage& m, size_t* consumed = nullptr) {
  size_t c = 0;
  int r = SipParsePacket(text.data(), text.size(), m, c);
  if (consumed) *consumed = c;
  return r;
}

// Uses EXPECT because gtest's ASSERT macros can't return from a function with a result; after a
// failure the test goes on with whatever the record holds. Only SIP_PARSE_OK passes, so a message
// with another body type, which gives SIP_PARSE_OK_OTHER_BODY, has to go through parse.
SipMessage parsed(const std::string& text) {
  SipMessage m;
  EXPECT_EQ(parse(text, m), SIP_PARSE_OK) << text;
  return m;
}

std::string encode(const SipMessage& m, bool shortNames = false) {
  std::string out;
  EXPECT_EQ(SipEncodePacket(SipEncodeOptions{shortNames}, m, out), 0);
  return out;
}

// The record without what only reflects the wire position (received text, computed lengths).
SipMessage comparable(SipMessage m) {
  m.raw.clear();
  m.bodyOffset = m.bodyLength = 0;
  // The encoder writes these two headers from the body even if the list has no entry for them, so
  // a reparsed record may hold entries that the first one lacked.
  std::erase_if(m.headers, [](const SipHeader& h) {
    return h.id == SIP_HDR_CONTENT_LENGTH || h.id == SIP_HDR_CONTENT_TYPE;
  });
  return m;
}

// Changes the first occurrence only. A pattern that isn't found fails the test, so a table row
// can't silently run on the unchanged message.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  size_t p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

// One corpus message and the result that both parses must give. The text is only pointed to, so
// the corpus string must outlive the case; gtest uses name as the suffix of the test name, so it
// must be unique and alphanumeric.
struct RoundTripCase {
  const char* name;
  const std::string* text;
  int result;
};

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Text -> record -> text -> record gives the same record, and encoding is stable.
TEST_P(RoundTrip, RecordSurvivesEncodeAndParse) {
  const auto& tc = GetParam();
  SipMessage first;
  size_t consumed = 0;
  ASSERT_EQ(parse(*tc.text, first, &consumed), tc.result);
  // The whole text must be used up; a smaller count would leave bytes to be read as the next
  // message.
  EXPECT_EQ(consumed, tc.text->size());
  EXPECT_EQ(SipCheckPacket(first), 0);
  for (bool shortNames : {false, true}) {
    std::string text = encode(first, shortNames);
    SipMessage second;
    ASSERT_EQ(parse(text, second, &consumed), tc.result) << text;
    EXPECT_EQ(consumed, text.size());
    EXPECT_EQ(comparable(second), comparable(first)) << text;
    // Compared with the encoder's own text and not with the corpus, because encoding uses a fixed
    // header order; a second pass over that output must change nothing.
    EXPECT_EQ(encode(second, shortNames), text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RoundTrip,
    testing::Values(RoundTripCase{"InviteSdp", &corpus::kInviteSdp, SIP_PARSE_OK},
                    RoundTripCase{"OkSdp", &corpus::kOkSdp, SIP_PARSE_OK},
                    RoundTripCase{"Message", &corpus::kMessage, SIP_PARSE_OK},
                    RoundTripCase{"Notify", &corpus::kNotify, SIP_PARSE_OK_OTHER_BODY},
                    RoundTripCase{"Challenge", &corpus::kChallenge, SIP_PARSE_OK},
                    RoundTripCase{"RegisterAuth", &corpus::kRegisterAuth, SIP_PARSE_OK},
                    RoundTripCase{"CompactFolded", &corpus::kCompactFolded, SIP_PARSE_OK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SipParse, InviteFields) {
  SipMessage m = parsed(corpus::kInviteSdp);
  // For a request, code is the method number combined with SIP_REQUEST_FLAG; a response keeps a
  // value derived from its status, such as 0x200, in the same field.
  EXPECT_EQ(m.code, SIP_REQUEST_FLAG | SIP_INVITE);
  EXPECT_EQ(m.requestUri.user, "1001");
  EXPECT_EQ(m.requestUri.host, "192.168.1.20");
  EXPECT_EQ(m.requestUri.port, 5060);
  // Stops the test here if either header is absent, since the lines below dereference both.
  ASSERT_TRUE(m.from && m.to);
  EXPECT_EQ(m.from->displayName, "Front door");
  EXPECT_TRUE(m.from->quoted);
  EXPECT_EQ(m.from->tag, "8f3e-2ab1");
  EXPECT_TRUE(m.to->tag.empty());
  EXPECT_EQ(m.callId, "18-4d2f10-13c4@192.168.1.10");
  ASSERT_TRUE(m.cseq);
  EXPECT_EQ(m.cseq->seq, 1u);
  EXPECT_EQ(m.cseq->method, SIP_INVITE);
  ASSERT_EQ(m.via.size(), 1u);
  EXPECT_EQ(m.via[0].transport, "UDP");
  EXPECT_EQ(m.via[0].port, 5060);
  EXPECT_EQ(m.via[0].branch, "z9hG4bK13c41d2a01");
  EXPECT_TRUE(m.via[0].rport);
  // Presence and value of rport are kept apart: here the flag is set and the value is -1, while
  // the 200 response further down yields 5060.
  EXPECT_EQ(m.via[0].rportValue, -1);
  ASSERT_EQ(m.contact.size(), 1u);
  EXPECT_EQ(m.contact[0].addr.uri.transport, "udp");
  const SipHeader* allow = SipFindHeader(m, SIP_HDR_ALLOW);
  ASSERT_TRUE(allow);
  // std::get throws if the header holds another alternative, so this checks the stored type as
  // well as the number of tokens.
  EXPECT_EQ(std::get<SipTokenList>(allow->value).size(), 9u);
  const SipHeader* se = SipFindHeader(m, SIP_HDR_SESSION_EXPIRES);
  ASSERT_TRUE(se);
  EXPECT_EQ(std::get<SipSessionExpires>(se->value), (SipSessionExpires{1800, SIP_REFRESHER_UAC}));
  EXPECT_EQ(std::get<std::string>(SipFindHeader(m, SIP_HDR_USER_AGENT)->value), "Orvane");
  ASSERT_TRUE(m.sdp);
  ASSERT_EQ(m.sdp->media.size(), 2u);
  EXPECT_EQ(m.sdp->media[0].telEventPt, 101);
  EXPECT_EQ(m.sdp->media[0].telEventFmtp, "0-15");
  EXPECT_EQ(m.sdp->media[1].bandwidth, 512000u);
  EXPECT_EQ(m.sdp->media[1].direction, SDP_DIR_RECVONLY);
  EXPECT_EQ(m.sdp->media[1].insideAddress, "192.168.1.10");
  EXPECT_EQ(m.sdp->media[1].insidePort, 6752);
  // bodyOffset counts from the start of the message, so offset plus length must land exactly on
  // the end of the text.
  EXPECT_EQ(m.bodyOffset + m.bodyLength, corpus::kInviteSdp.size());
  EXPECT_EQ(m.raw, corpus::kInviteSdp);
}

TEST(SipParse, ResponseAndRouteFields) {
  SipMessage m = parsed(corpus::kOkSdp);
  // Written in hex on purpose: code holds the internal form 0x200, while statusCode holds the
  // decimal 200.
  EXPECT_EQ(m.code, 0x200);
  EXPECT_EQ(m.statusCode, 200);
  EXPECT_EQ(m.statusLine, "SIP/2.0 200 OK");
  EXPECT_EQ(m.via[0].rportValue, 5060);
  EXPECT_EQ(m.via[0].received, "10.0.0.7");
  EXPECT_EQ(m.to->tag, "as6d2f1b");
  EXPECT_EQ(m.contact[0].expires, 3600);
  const auto& rr = std::get<SipNameAddrList>(SipFindHeader(m, SIP_HDR_RECORD_ROUTE)->value);
  ASSERT_EQ(rr.size(), 2u);
  EXPECT_TRUE(rr[0].uri.lr);
  EXPECT_EQ(rr[1].uri.transport, "tcp");
  EXPECT_EQ(m.sdp->media[1].rtcpPort, 9081);
  EXPECT_EQ(m.sdp->media[0].rtcpPort, 7079);
}

TEST(SipParse, DigestChallengeAndCredentials) {
  SipMessage c = parsed(corpus::kChallenge);
  EXPECT_EQ(c.code, 0x401);
  const auto& ch = std::get<SipAuth>(SipFindHeader(c, SIP_HDR_WWW_AUTHENTICATE)->value);
  EXPECT_EQ(ch.scheme, "Digest");
  EXPECT_EQ(ch.realm, "sip.example.net");
  EXPECT_EQ(ch.nonce, "5f1e2d3c4b5a");
  EXPECT_EQ(ch.opaque, "op42");
  EXPECT_EQ(ch.algorithm, "MD5");
  // The quoted list is split at its comma into two entries. Credentials use the same vector with a
  // single entry, as checked below.
  EXPECT_EQ(ch.qop, (std::vector<std::string>{"auth", "auth-int"}));
  EXPECT_EQ(ch.stale, 0);

  SipMessage r = parsed(corpus::kRegisterAuth);
  const auto& cr = std::get<SipAuth>(SipFindHeader(r, SIP_HDR_AUTHORIZATION)->value);
  EXPECT_EQ(cr.username, "2001");
  EXPECT_EQ(cr.uri, "sip:sip.example.net");
  EXPECT_EQ(cr.response, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(cr.cnonce, "0a4f113b");
  EXPECT_EQ(cr.qop, std::vector<std::string>{"auth"});
  EXPECT_EQ(cr.nc, "00000001");
  EXPECT_EQ(r.contact[0].q, "0.9");
  // Credentials carry qop and nc unquoted, a challenge quotes its qop list.
  std::string text = encode(r);
  // The search covers both parameters in one piece, so it also fixes their order and the comma
  // without a space between them.
  EXPECT_NE(text.find("Authorization: Digest username=\"2001\",realm=\"sip.example.net\""), std::string::npos) << text;
  EXPECT_NE(text.find("qop=auth,nc=00000001"), std::string::npos) << text;
  EXPECT_NE(encode(c).find("qop=\"auth,auth-int\""), std::string::npos);
}

TEST(SipParse, CompactFormsAndFoldedLines) {
  SipMessage m = parsed(corpus::kCompactFolded);
  EXPECT_EQ(m.code, SIP_REQUEST_FLAG | SIP_SUBSCRIBE);
  EXPECT_EQ(m.via[0].branch, "z9hG4bK99");
  EXPECT_EQ(m.from->displayName, "Camera");
  // The record remembers that the name came without quotes; the INVITE test sees the flag set for
  // "Front door".
  EXPECT_FALSE(m.from->quoted);
  EXPECT_EQ(m.callId, "1b-2-13c4@192.168.1.10");
  // Short header names are looked up by the same ids as long ones, so the rest of the program
  // needn't know which form arrived.
  EXPECT_EQ(std::get<SipEvent>(SipFindHeader(m, SIP_HDR_EVENT)->value).package, "eps");
  EXPECT_EQ(std::get<SipTokenList>(SipFindHeader(m, SIP_HDR_ALLOW_EVENTS)->value),
            (SipTokenList{"eps", "presence"}));
  EXPECT_EQ(std::get<SipTokenList>(SipFindHeader(m, SIP_HDR_SUPPORTED)->value), SipTokenList{"timer"});
}

TEST(SipEncode, HeaderOrderNamesAndFixedValues) {
  SipMessage m = parsed(corpus::kInviteSdp);
  // The values set here and on the next line must not reach the wire: the expected text has
  // en;q=0.8 instead of de, and a blank value instead of gzip.
  SipAddHeader(m, SIP_HDR_ACCEPT_LANGUAGE).value = SipTokenList{"de"};
  SipAddHeader(m, SIP_HDR_ACCEPT_ENCODING).value = SipTokenList{"gzip"};
  std::string full = encode(m);
  // Start line, then Call-ID, From, To, CSeq, Via, Contact, the list, Content-Type, Content-Length.
  const char* order[] = {"INVITE sip:1001@192.168.1.20:5060 SIP/2.0\r\n", "\r\nCall-ID: ", "\r\nFrom: ",
                         "\r\nTo: ", "\r\nCSeq: 1 INVITE", "\r\nVia: SIP/2.0/UDP", "\r\nContact: ",
                         "\r\nMax-Forwards: 70", "\r\nAllow: ", "\r\nAccept-Language: en;q=0.8\r\n",
                         "\r\nAccept-Encoding:  \r\n", "\r\nContent-Type: application/sdp",
                         "\r\nContent-Length: 391\r\n\r\nv=0"};
  // Each search starts at the previous match, so a header that is present but stands too early
  // isn't found and the order is proved.
  size_t pos = 0;
  for (const char* piece : order) {
    size_t p = full.find(piece, pos);
    ASSERT_NE(p, std::string::npos) << piece << "\n" << full;
    // Moves to the start of the match, not past it. The start line piece ends with the same \r\n
    // that opens "\r\nCall-ID: ", so skipping the whole match would make the next search miss.
    pos = p;
  }
  EXPECT_EQ(full.find("From: \"Front door\" <sip:2001@192.168.1.10>;tag=8f3e-2ab1\r\n") != std::string::npos, true);

  std::string shortText = encode(m, true);
  // CSeq and Max-Forwards are in this list under their long names because SIP defines no compact
  // form for them.
  for (const char* piece : {"\r\nf: ", "\r\nt: ", "\r\ni: ", "\r\nv: ", "\r\nm: ", "\r\nk: ", "\r\nx: ",
                            "\r\nc: application/sdp", "\r\nl: 391", "\r\nCSeq: ", "\r\nMax-Forwards: "})
    EXPECT_NE(shortText.find(piece), std::string::npos) << piece;
  EXPECT_EQ(shortText.find("From:"), std::string::npos);
}

TEST(SipEncode, CharBufferTerminatesAndRefusesSmallBuffers) {
  SipMessage m = parsed(corpus::kMessage);
  char buf[2048];
  // len works both ways: it goes in as the size of the buffer and comes back as the length of the
  // text without the zero byte.
  size_t len = sizeof buf;
  ASSERT_EQ(SipEncodePacket(SipEncodeOptions{}, m, buf, len), 0);
  EXPECT_EQ(std::strlen(buf), len);
  EXPECT_EQ(std::string(buf, len), encode(m));
  size_t small = len;  // no room for the zero byte
  // The text alone would fit exactly, but the terminator needs one byte more, so the call fails
  // and sets the length to 0.
  EXPECT_EQ(SipEncodePacket(SipEncodeOptions{}, m, buf, small), -1);
  EXPECT_EQ(small, 0u);
}

// The edits put in characters that have a meaning in the grammar: a CRLF would start a new header
// line, and a tag of a;b would read back as tag a with a parameter b. The encoder must return -1
// for these, and also for a request without a URI.
TEST(SipEncode, RefusesTextThatWouldBreakTheMessage) {
  SipMessage base = parsed(corpus::kMessage);
  std::string out;
  struct Case {
    const char* what;
    void (*edit)(SipMessage&);
  } cases[] = {
      {"display name with CRLF", [](SipMessage& m) { m.from->displayName = "x\r\nVia: SIP/2.0/UDP evil"; }},
      {"Call-ID with a space", [](SipMessage& m) { m.callId = "a b"; }},
      {"user agent with CRLF", [](SipMessage& m) { SipAddHeader(m, SIP_HDR_USER_AGENT).value = std::string("a\r\nX: y"); }},
      {"extension name with colon", [](SipMessage& m) {
         auto& h = SipAddHeader(m, SIP_HDR_EXTENSION);
         h.name = "X:Y";
         h.value = std::string("v");
       }},
      {"host with a slash", [](SipMessage& m) { m.requestUri.host = "a/b"; }},
      {"tag with semicolon", [](SipMessage& m) { m.to->tag = "a;b"; }},
      {"empty request URI", [](SipMessage& m) { m.requestUri = SipUri{}; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one bad value from causing the refusal of the next.
    SipMessage m = base;
    c.edit(m);
    EXPECT_EQ(SipEncodePacket(SipEncodeOptions{}, m, out), -1) << c.what << "\n" << out;
  }
  // A quoted display name with quotes and backslashes is escaped, not refused.
  SipMessage m = base;
  // The name is a "b" \c in plain characters; on the wire each quote and the backslash get a
  // backslash in front, inside one outer pair of quotes.
  m.from->displayName = "a \"b\" \\c";
  ASSERT_EQ(SipEncodePacket(SipEncodeOptions{}, m, out), 0);
  EXPECT_NE(out.find("From: \"a \\\"b\\\" \\\\c\" <sip:2001"), std::string::npos) << out;
}

TEST(SipEncode, BodiesGetTheirContentType) {
  SipMessage m = parsed(corpus::kMessage);
  // With the header gone, the type has to come from the kind of body: textBody gives text/plain,
  // and the length 18 is the size of "QD7210.Query.color".
  std::erase_if(m.headers, [](const SipHeader& h) { return h.id == SIP_HDR_CONTENT_TYPE; });
  EXPECT_NE(encode(m).find("Content-Type: text/plain\r\nContent-Length: 18\r\n\r\nQD7210.Query.color"),
            std::string::npos);
  m.textBody.reset();
  // Here the type is taken from the record, parameter included, and 14 is the size of "SIP/2.0 200
  // OK".
  m.otherBody = SipOtherBody{"message/sipfrag;version=2.0", "SIP/2.0 200 OK"};
  std::string t = encode(m);
  EXPECT_NE(t.find("Content-Type: message/sipfrag;version=2.0\r\nContent-Length: 14\r\n\r\nSIP/2.0 200 OK"),
            std::string::npos)
      << t;
  m.otherBody.reset();
  // Without a body the length is still written as 0, which tells a receiver on a stream that the
  // message ends at the empty line.
  EXPECT_NE(encode(m).find("Content-Length: 0\r\n\r\n"), std::string::npos);
}

TEST(SipParse, StatusCodes) {
  // The internal code has the class in its upper digit and a position within the class in the low
  // byte, not the decimal digits: 420 becomes 0x410 and 491 becomes 0x41D. Unknown codes fall back
  // to position 0 of their class. In class 6 only code falls back: 699 gives 0x600 but keeps
  // status 699, while 499 gives 0x400 and status 400.
  struct Case {
    const char* line;
    uint16_t code;
    uint16_t status;
    const char* statusLine;
  } cases[] = {
      {"SIP/2.0 180 Ringing", 0x101, 180, "SIP/2.0 180 Ringing"},
      {"SIP/2.0 302 Moved", 0x302, 302, "SIP/2.0 302 Moved"},
      {"SIP/2.0 380 Alternative", 0x305, 380, "SIP/2.0 380 Alternative"},
      {"SIP/2.0 420 Bad Extension", 0x410, 420, "SIP/2.0 420 Bad Extension"},
      {"SIP/2.0 491 Request Pending", 0x41D, 491, "SIP/2.0 491 Request Pending"},
      {"SIP/2.0 606 Nope", 0x603, 606, "SIP/2.0 606 Nope"},
      {"SIP/2.0 699 Whatever", 0x600, 699, "SIP/2.0 699 Whatever"},
      // Unknown codes of classes 1 to 5 count as the x00 of their class (RFC 3261 8.1.3.2).
      {"SIP/2.0 499 Odd", 0x400, 400, "SIP/2.0 499 Odd"},
      {"SIP/2.0 199 Early", 0x100, 100, "SIP/2.0 199 Early"},
      {"SIP/2.0 200 ", 0x200, 200, "SIP/2.0 200 "},
  };
  // Begins with the line end that the start lines in the table lack.
  const std::string rest =
      "\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
      "Call-ID: c\r\nCSeq: 1 INVITE\r\n\r\n";
  for (const auto& c : cases) {
    SipMessage m = parsed(c.line + rest);
    EXPECT_EQ(m.code, c.code) << c.line;
    EXPECT_EQ(m.statusCode, c.status) << c.line;
    // The received line stays as it was even when the status is mapped, so 499 can still be read
    // here while statusCode says 400.
    EXPECT_EQ(m.statusLine, c.statusLine);
  }
  // A status must have exactly three digits and lie from 100 to 699; the rows fail just below,
  // just above, and with one digit too many or too few.
  for (const char* bad : {"SIP/2.0 099 Low", "SIP/2.0 700 High", "SIP/2.0 2000 Long", "SIP/2.0 20 Short"}) {
    SipMessage m;
    EXPECT_EQ(parse(bad + rest, m), SIP_PARSE_BAD_START_LINE) << bad;
  }
}

TEST(SipParse, MessageFramingAndBodies) {
  // Stops before the empty line, so each case can add its own body headers and then end the header
  // section itself.
  const std::string head =
      "MESSAGE sip:a@h SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\n"
      "To: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 MESSAGE\r\n";
  SipMessage m;
  size_t consumed;

  // text/plain without Content-Length: the rest of the datagram is the body.
  ASSERT_EQ(parse(head + "Content-Type: text/plain\r\n\r\nhello there", m, &consumed), SIP_PARSE_OK);
  EXPECT_EQ(*m.textBody, "hello there");

  // Content-Length 0 without Content-Type: the message ends at the empty line.
  std::string two = head + "Content-Length: 0\r\n\r\n" + corpus::kMessage;
  ASSERT_EQ(parse(two, m, &consumed), SIP_PARSE_OK);
  // The record still held "hello there" from the call before, so this also shows that parsing into
  // a used record drops its old body.
  EXPECT_FALSE(m.textBody);
  // Starts where the first parse stopped, the way a stream reader would step through its buffer.
  ASSERT_EQ(parse(two.substr(consumed), m, &consumed), SIP_PARSE_OK);
  EXPECT_EQ(*m.textBody, "QD7210.Query.color");

  // Content-Length 0 with a Content-Type still ends the message (the next one on a TCP stream
  // is not swallowed).
  two = head + "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n" + corpus::kMessage;
  ASSERT_EQ(parse(two, m, &consumed), SIP_PARSE_OK);
  EXPECT_EQ(consumed, two.size() - corpus::kMessage.size());

  // Content-Length counts bytes; what follows belongs to the next message.
  ASSERT_EQ(parse(head + "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\nabcdef", m, &consumed), SIP_PARSE_OK);
  EXPECT_EQ(*m.textBody, "abc");

  // Incomplete input: wait for more.
  EXPECT_EQ(parse(head, m, &consumed), SIP_PARSE_HEADERS_INCOMPLETE);
  EXPECT_EQ(parse("MESSAGE sip:a@h SIP/2.0", m, &consumed), SIP_PARSE_HEADERS_INCOMPLETE);
  // The headers are complete but only 3 of 10 body bytes are there. The result is
  // SIP_PARSE_SDP_SHORT although the body is plain text, so this code means any short body and not
  // just SDP.
  EXPECT_EQ(parse(head + "Content-Type: text/plain\r\nContent-Length: 10\r\n\r\nabc", m, &consumed),
            SIP_PARSE_SDP_SHORT);
  // Nothing is consumed on short input, so the caller can keep its buffer, append more bytes and
  // parse again from the start.
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(parse(corpus::kInviteSdp.substr(0, corpus::kInviteSdp.size() - 5), m, &consumed), SIP_PARSE_SDP_SHORT);

  // Bad start line: skip to the next line.
  ASSERT_EQ(parse("HELLO WORLD\r\n" + corpus::kMessage, m, &consumed), SIP_PARSE_BAD_START_LINE);
  // 11 characters of "HELLO WORLD" plus the line end make 13, so the valid message behind it can
  // be parsed next.
  EXPECT_EQ(consumed, 13u);
  // Bad header: skip to the line after it.
  std::string badHeader = "MESSAGE sip:a@h SIP/2.0\r\nCSeq: x MESSAGE\r\nTo: <sip:b@h>\r\n\r\n";
  ASSERT_EQ(parse(badHeader, m, &consumed), SIP_PARSE_BAD_HEADERS);
  EXPECT_EQ(consumed, std::strlen("MESSAGE sip:a@h SIP/2.0\r\nCSeq: x MESSAGE\r\n"));

  // A body that claims to be SDP but is not.
  std::string badSdp = head + "Content-Type: application/SDP\r\nContent-Length: 8\r\n\r\nv=0\r\nxyz";
  // Content-Length 8 matches "v=0\r\nxyz", so the framing is sound and the whole message is
  // consumed, unlike after a bad header. The type is written application/SDP, which must still be
  // recognised as SDP.
  ASSERT_EQ(parse(badSdp, m, &consumed), SIP_PARSE_BAD_SDP);
  EXPECT_EQ(consumed, badSdp.size());

  // Other body types.
  ASSERT_EQ(parse(head + "Content-Type: multipart/related;boundary=x\r\nContent-Length: 2\r\n\r\nab", m), SIP_PARSE_OK_OTHER_BODY);
  EXPECT_EQ(m.otherBody->contentType, "multipart/related;boundary=x");
  EXPECT_EQ(m.otherBody->text, "ab");
}

TEST(SipParse, HeaderEdgeCases) {
  const std::string start = "NOTIFY sip:a@h SIP/2.0\r\nCall-ID: c\r\nCSeq: 1 NOTIFY\r\n";
  SipMessage m;

  m = parsed(start +
             "Via: SIP/2.0/UDP h1:5060;branch=z9hG4bK1;received=::1;maddr=224.2.0.1;ttl=16;hidden, "
             "SIP/2.0/TCP [2001:db8::1]:5061;branch=z9hG4bK2\r\n"
             "Via: SIP/2.0/UDP h3\r\n"
             "From: sip:a@h;tag=x;foo=bar\r\nTo: \"Mr. \\\"B\\\"\" <sip:b:pw@h;lr;ttl=4;maddr=m;method=INVITE;user=phone;odd=1?Subject=x>\r\n"
             "Contact: *\r\n"
             "Retry-After: 120 (in a meeting) ;duration=3600\r\n"
             "Warning: 307 isi.edu \"Session parameter 'foo' not understood\", 301 [::1]:5060 \"x\"\r\n"
             "RAck: 776656 1 INVITE\r\nRSeq: 988789\r\n"
             "Replaces: 98732@sip.example.com;from-tag=r33th4x0r;to-tag=ff87ff;early-only;odd=1\r\n"
             "Event: eps.motion;id=17;x=y\r\n"
             "Subscription-State: terminated;reason=noresource;retry-after=30\r\n"
             "Refer-To: <sip:c@h?Replaces=abc>\r\nReferred-By: sip:r@h\r\n"
             "Date: Sat, 13 Nov 2010 23:29:00 GMT\r\n"
             "P-N-UAType: ip\r\nQuest: anything at all\r\n"
             "X-Custom:   some value  \r\n"
             "Min-SE: 90\r\nSIP-ETag: dx200xyz\r\nTimestamp: 54.3 0.5\r\n\r\n");
  // The first Via line carries two entries separated by a comma and the second line one; all three
  // end up in one list in the order of the text.
  ASSERT_EQ(m.via.size(), 3u);
  EXPECT_EQ(m.via[0].received, "::1");
  EXPECT_EQ(m.via[0].maddr, "224.2.0.1");
  EXPECT_EQ(m.via[0].ttl, 16);
  EXPECT_TRUE(m.via[0].hidden);
  EXPECT_EQ(m.via[1].host, "[2001:db8::1]");
  EXPECT_EQ(m.via[1].port, 5061);
  EXPECT_EQ(m.via[1].transport, "TCP");
  EXPECT_EQ(m.via[2].host, "h3");
  // Without angle brackets the parameters belong to the header and not to the URI, so tag goes to
  // its own field and foo to params.
  EXPECT_FALSE(m.from->angle);
  EXPECT_EQ(m.from->tag, "x");
  EXPECT_EQ(m.from->params, (std::vector<SipParam>{{"foo", "bar"}}));
  // The backslashes before the inner quotes are removed on parsing; the encoder puts them back.
  EXPECT_EQ(m.to->displayName, "Mr. \"B\"");
  EXPECT_EQ(m.to->uri.password, "pw");
  EXPECT_TRUE(m.to->uri.lr);
  EXPECT_EQ(m.to->uri.ttl, 4);
  EXPECT_EQ(m.to->uri.maddr, "m");
  EXPECT_EQ(m.to->uri.method, "INVITE");
  EXPECT_EQ(m.to->uri.userParam, "phone");
  EXPECT_EQ(m.to->uri.headers, "Subject=x");
  ASSERT_EQ(m.contact.size(), 1u);
  EXPECT_TRUE(m.contact[0].star);
  EXPECT_EQ(std::get<SipRetryAfter>(SipFindHeader(m, SIP_HDR_RETRY_AFTER)->value),
            (SipRetryAfter{120, "in a meeting", 3600}));
  const auto& w = std::get<SipWarningList>(SipFindHeader(m, SIP_HDR_WARNING)->value);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].code, 307);
  EXPECT_EQ(w[0].agent, "isi.edu");
  EXPECT_EQ(w[1].agent, "[::1]:5060");
  EXPECT_EQ(std::get<SipRAck>(SipFindHeader(m, SIP_HDR_RACK)->value), (SipRAck{776656, 1, SIP_INVITE, "INVITE"}));
  EXPECT_EQ(std::get<uint32_t>(SipFindHeader(m, SIP_HDR_RSEQ)->value), 988789u);
  // The fields are compared in the record's order, with the to-tag before the from-tag, although
  // the text gives the from-tag first.
  EXPECT_EQ(std::get<SipReplaces>(SipFindHeader(m, SIP_HDR_REPLACES)->value),
            (SipReplaces{"98732@sip.example.com", "ff87ff", "r33th4x0r", true}));
  const auto& ev = std::get<SipEvent>(SipFindHeader(m, SIP_HDR_EVENT)->value);
  EXPECT_EQ(ev.package, "eps.motion");
  EXPECT_EQ(ev.id, "17");
  // The -1 stands for a number the header doesn't give; the 30 is its retry-after.
  EXPECT_EQ(*m.subscriptionState, (SipSubscriptionState{SIP_SUBSTATE_TERMINATED, SIP_SUBREASON_NORESOURCE, -1, 30}));
  EXPECT_EQ(std::get<SipNameAddrList>(SipFindHeader(m, SIP_HDR_REFER_TO)->value)[0].uri.headers, "Replaces=abc");
  EXPECT_EQ(std::get<std::string>(SipFindHeader(m, SIP_HDR_DATE)->value), "Sat, 13 Nov 2010 23:29:00 GMT");
  const SipHeader* x = SipFindHeader(m, SIP_HDR_EXTENSION);
  ASSERT_TRUE(x);
  // A header without an id of its own is stored as an extension and keeps its name, and the blanks
  // around its value are cut off.
  EXPECT_EQ(x->name, "X-Custom");
  EXPECT_EQ(std::get<std::string>(x->value), "some value");

  // The whole set survives a round trip.
  std::string text = encode(m);
  SipMessage again = parsed(text);
  EXPECT_EQ(comparable(again), comparable(m)) << text;
}

TEST(SipParse, MalformedHeadersAreRejected) {
  const std::string ok =
      "INVITE sip:a@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\n"
      "To: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\n\r\n";
  SipMessage m;
  // Proves the base message valid, so a failure further down comes from the replaced part.
  ASSERT_EQ(parse(ok, m), SIP_PARSE_OK);
  // The value 4294967296 is 2^32, the first that no longer fits 32 bits. The short names f and l
  // count as repeats of From and Content-Length, even when the repeated length is the same. Ports
  // 99999 and 70000 exceed 65535, and a Date in EST is refused.
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"CSeq: 1 INVITE", "CSeq: 4294967296 INVITE"},           // beyond 32 bits
      {"CSeq: 1 INVITE", "CSeq: 1"},                           // method missing
      {"Max-Forwards: 70", "Max-Forwards: 256"},               // beyond 255
      {"Max-Forwards: 70", "Max-Forwards: -1"},
      {"Call-ID: c", "Call-ID: c\r\nCall-ID: d"},              // duplicate single headers
      {"From: <sip:a@h>;tag=1", "From: <sip:a@h>;tag=1\r\nf: <sip:x@h>"},
      {"To: <sip:b@h>", "To: <sip:b@h"},                      // unbalanced <>
      {"To: <sip:b@h>", "To: \"Bob <sip:b@h>"},               // unbalanced quote
      {"To: <sip:b@h>", "To: sip:b@h?Subject=x"},             // headers without <>
      {"Via: SIP/2.0/UDP h;branch=z9hG4bK1", "Via: SIP/2.0/UDP h:99999"},
      {"Via: SIP/2.0/UDP h;branch=z9hG4bK1", "Via: SIP/2.0/UDP"},
      {"Max-Forwards: 70", "Max-Forwards: 70\r\nContent-Length: 1\r\nl: 1"},
      {"Max-Forwards: 70", "Max-Forwards: 70\r\nDate: Sat, 13 Nov 2010 23:29:00 EST"},
      {"INVITE sip:a@h SIP/2.0", "INVITE sip:a@h:70000 SIP/2.0"},
      {"Max-Forwards: 70", "Max-Forwards: 70\r\nno colon here"},
  };
  for (const auto& c : cases) {
    std::string text = replace(ok, c.from, c.to);
    // Asks only for a failure and not for a certain code, because the rows break both the start
    // line and the headers.
    EXPECT_NE(parse(text, m), SIP_PARSE_OK) << c.to;
  }
}

// The parser itself accepts messages that lack required headers or name version 1.0;
// SipCheckPacket is the step that refuses them. So the edited texts here must still parse with
// SIP_PARSE_OK before the check returns -1 and gives its reason.
TEST(SipCheck, RejectsInOrderWithReason) {
  const std::string ok =
      "INVITE sip:a@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\n"
      "To: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n\r\n";
  struct Case {
    const char* from;
    const char* to;
    const char* reason;
  } cases[] = {
      {"SIP/2.0\r\nVia", "SIP/1.0\r\nVia", "version not support"},
      {"Call-ID: c\r\n", "", "missing Call-ID header"},
      {"CSeq: 1 INVITE\r\n", "", "missing CSeq header"},
      {"From: <sip:a@h>;tag=1\r\n", "", "missing From header"},
      {"To: <sip:b@h>\r\n", "", "missing To header"},
      {"Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\n", "", "missing Via header"},
      {"CSeq: 1 INVITE", "CSeq: 1 ACK", "CSeq method mismatch"},
  };
  SipMessage m = parsed(ok);
  std::string reason;
  EXPECT_EQ(SipCheckPacket(m, &reason), 0);
  for (const auto& c : cases) {
    m = parsed(replace(ok, c.from, c.to));
    EXPECT_EQ(SipCheckPacket(m, &reason), -1) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
  // The order: a message missing everything reports the version first, then Call-ID.
  m = parsed("SIP/1.0 200 OK\r\n\r\n");
  EXPECT_EQ(SipCheckPacket(m, &reason), -1);
  EXPECT_EQ(reason, "version not support");
  m = parsed("SIP/2.0 200 OK\r\n\r\n");
  SipCheckPacket(m, &reason);
  EXPECT_EQ(reason, "missing Call-ID header");
}

TEST(SipUriCodec, Forms) {
  // Rejected numbers lie one past the limit: ttl 256 and port 65536. The scheme is accepted in
  // upper case but written in lower case.
  struct Case {
    const char* in;
    int result;
    const char* out;  // written form (nullptr: same as in)
  } cases[] = {
      {"sip:100@192.168.1.5:5062;transport=tcp", 0, nullptr},
      {"sips:alice:secret@example.com;lr", 0, nullptr},
      {"sip:[2001:db8::5]:5070", 0, nullptr},
      {"sip:a@h;foo=bar;lr", 0, "sip:a@h;lr"},  // unknown parameters are dropped
      {"tel:+1-201-555-0123;phone-context=example.com", 0, nullptr},
      {"SIP:a@h", 0, "sip:a@h"},
      {"sip:a@h;ttl=256", -1, nullptr},
      {"sip:a@h:65536", -1, nullptr},
      {"http://example.com", -1, nullptr},
      {"sip:", -1, nullptr},
      {"sip:a b@h", -1, nullptr},
  };
  for (const auto& c : cases) {
    SipUri u;
    ASSERT_EQ(SipParseUri(c.in, std::strlen(c.in), u), c.result) << c.in;
    if (c.result == 0) {
      EXPECT_EQ(SipUriToString(u), c.out ? c.out : c.in);
    }
  }
}

TEST(SipTables, MethodsAndPhrases) {
  EXPECT_STREQ(SipMethodName(SIP_INVITE), "INVITE");
  EXPECT_STREQ(SipMethodName(SIP_PUBLISH), "PUBLISH");
  // The count is one past the last method, so it has no name.
  EXPECT_EQ(SipMethodName(SIP_METHOD_COUNT), nullptr);
  EXPECT_EQ(SipMethodFromName("NOTIFY", 6), SIP_NOTIFY);
  // Method names are case-sensitive in SIP, so the lower-case form is unknown.
  EXPECT_EQ(SipMethodFromName("notify", 6), SIP_METHOD_UNKNOWN);
  EXPECT_EQ(kSipDefaultRetransmissions[SIP_INVITE], 6);
  EXPECT_EQ(kSipDefaultRetransmissions[SIP_ACK], 6);
  EXPECT_EQ(kSipDefaultRetransmissions[SIP_BYE], 10);
  EXPECT_STREQ(SipStatusPhrase(300), "Mutliple Choices");
  EXPECT_STREQ(SipStatusPhrase(481), "Call Transaction Does Not Exist");
  EXPECT_STREQ(SipStatusPhrase(606), "Not Accepetable");
  EXPECT_EQ(SipStatusPhrase(303), nullptr);
  // Being known and having a phrase are separate: 303 is a known status although its phrase is
  // null.
  EXPECT_TRUE(SipStatusKnown(303));
  EXPECT_TRUE(SipStatusKnown(412));
  EXPECT_FALSE(SipStatusKnown(499));
  EXPECT_EQ(SipCodeToStatus(0x40D), 413u);
  // Status 412 is known, yet position 12 (0x0C) of class 4 is left empty, and 0 is the answer for
  // a code without a status.
  EXPECT_EQ(SipCodeToStatus(0x40C), 0u);  // the gap left by 412
  EXPECT_EQ(SipStatusToCode(505), 0x505);
  // Encoding a response from its internal code writes the table's phrase.
  SipMessage r = parsed(corpus::kChallenge);
  // Clears the decimal status and the phrase, so the encoder has only code to work from.
  r.statusCode = 0;
  r.reasonPhrase.clear();
  r.code = 0x41D;
  // Searching backwards from position 0 can match only at the start, so this tests the first line.
  EXPECT_EQ(encode(r).rfind("SIP/2.0 491 Request Pending\r\n", 0), 0u);
}

TEST(SipIdentifiers, AreRandomHexOfTheirLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = SipGenCallId("cam.local");
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}@cam\\.local"))) << id;
    const std::string tag = SipGenTag();
    ASSERT_TRUE(std::regex_match(tag, std::regex("[0-9a-f]{16}"))) << tag;
    const std::string branch = SipGenBranch();
    ASSERT_TRUE(std::regex_match(branch, std::regex("z9hG4bK[0-9a-f]{16}"))) << branch;
    // The three kinds differ in form, so they can share one set: a duplicate could only come from
    // the same generator. 200 rounds of 3 make the 600 expected below.
    seen.insert(id);
    seen.insert(tag);
    seen.insert(branch);
  }
  EXPECT_EQ(seen.size(), 600u);  // never the same twice
}

TEST(SipCopy, DeepCopyIsEqualAndIndependent) {
  SipMessage src = parsed(corpus::kInviteSdp);
  SipMessage dst;
  SipCopyPkt(dst, src);
  EXPECT_EQ(dst, src);
  // Changes one value in From and one inside the media list; if the copy shared storage with src,
  // the checks below would see them.
  dst.from->tag = "changed";
  dst.sdp->media[0].port = 1;
  EXPECT_EQ(src.from->tag, "8f3e-2ab1");
  EXPECT_EQ(src.sdp->media[0].port, 6750);
}

}  // namespace
