// RFC 4475 torture messages: the valid ones parse and pass the check, the malformed ones are
// refused by the parser or by the check, and none of them crashes anything.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "abnf/sip_codec.h"

namespace {

std::string load(const std::string& name) {
  std::ifstream f(std::string(ORV_SHARED_DIR) + "/testdata/rfc4475/" + name + ".dat", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  // Some files lost the empty line that ends their headers.
  if (s.find("\r\n\r\n") == std::string::npos) s += "\r\n";
  return s;
}

enum Expect { kAccept, kReject };

struct Case {
  const char* file;
  Expect expect;
};

// Accepted: well-formed (some with unusual but legal syntax, or semantic problems that are the
// application's to judge). Rejected: malformed.
const Case kCases[] = {
    {"wsinv", kAccept},      {"intmeth", kAccept},    {"esc01", kAccept},      {"escnull", kAccept},
    {"esc02", kAccept},      {"lwsdisp", kAccept},    {"longreq", kAccept},    {"dblreq", kAccept},
    {"semiuri", kAccept},    {"transports", kAccept}, {"mpart01", kAccept},    {"unreason", kAccept},
    {"noreason", kAccept},   {"badbranch", kAccept},  {"unkscm", kAccept},     {"novelsc", kAccept},
    {"unksm2", kAccept},     {"bext01", kAccept},     {"invut", kAccept},      {"regaut01", kAccept},
    {"bcast", kAccept},      {"zeromf", kAccept},     {"cparam01", kAccept},   {"cparam02", kAccept},
    {"regescrt", kAccept},   {"sdp01", kAccept},      {"inv2543", kAccept},
    {"badinv01", kReject},   {"clerr", kReject},      {"ncl", kReject},        {"scalar02", kReject},
    {"scalarlg", kReject},   {"quotbal", kReject},    {"ltgtruri", kReject},   {"lwsruri", kReject},
    {"lwsstart", kReject},   {"trws", kReject},       {"escruri", kReject},    {"baddate", kReject},
    {"regbadct", kReject},   {"badaspec", kReject},   {"baddn", kReject},      {"badvers", kReject},
    {"mismatch01", kReject}, {"mismatch02", kReject}, {"bigcode", kReject},    {"mcl01", kReject},
    {"multi01", kReject},    {"insuf", kReject},      {"test", kReject},
};

class Torture : public testing::TestWithParam<Case> {};

TEST_P(Torture, Classified) {
  const Case& c = GetParam();
  std::string text = load(c.file);
  ASSERT_FALSE(text.size() < 10) << c.file;
  SipMessage m;
  size_t consumed = 0;
  int r = SipParsePacket(text.data(), text.size(), m, consumed);
  EXPECT_LE(consumed, text.size());
  bool parsedOk = r == SIP_PARSE_OK || r == SIP_PARSE_OK_OTHER_BODY;
  std::string reason;
  bool accepted = parsedOk && SipCheckPacket(m, &reason) == 0;
  if (c.expect == kAccept) {
    EXPECT_TRUE(accepted) << c.file << " result " << r << " " << reason;
    // What is accepted can be written again and reads back the same (URIs of unknown schemes
    // are not kept, so those messages cannot be written).
    std::string again;
    bool allUris = !m.requestUri.empty() && !m.from->uri.empty() && !m.to->uri.empty();
    for (const auto& ct : m.contact) allUris = allUris && (ct.star || !ct.addr.uri.empty());
    if (accepted && allUris) {
      ASSERT_EQ(SipEncodePacket(SipEncodeOptions{}, m, again), 0) << c.file;
      SipMessage m2;
      size_t c2;
      int r2 = SipParsePacket(again.data(), again.size(), m2, c2);
      EXPECT_EQ(r2, r) << again;
      EXPECT_EQ(m2.callId, m.callId);
      EXPECT_EQ(m2.via, m.via);
      EXPECT_EQ(m2.contact, m.contact);
    }
  } else {
    EXPECT_FALSE(accepted) << c.file << " was accepted";
  }
  // Every prefix is handled without reading past it.
  for (size_t n = 0; n < text.size(); n += 7) {
    std::string prefix = text.substr(0, n);
    SipMessage p;
    size_t pc = 0;
    SipParsePacket(prefix.data(), prefix.size(), p, pc);
    EXPECT_LE(pc, n);
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc4475, Torture, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.file); });

TEST(Rfc4475Details, Specifics) {
  SipMessage m;
  size_t consumed;
  // Unknown Request-URI scheme: accepted with an empty request URI.
  std::string t = load("unkscm");
  ASSERT_EQ(SipParsePacket(t.data(), t.size(), m, consumed), SIP_PARSE_OK);
  EXPECT_TRUE(m.requestUri.empty());
  // Escaped characters stay as received, including an escaped NUL.
  t = load("escnull");
  ASSERT_EQ(SipParsePacket(t.data(), t.size(), m, consumed), SIP_PARSE_OK);
  EXPECT_EQ(m.to->uri.user, "null-%00-null");
  // Two requests in one buffer: the first ends at its Content-Length, the second follows.
  t = load("dblreq");
  ASSERT_EQ(SipParsePacket(t.data(), t.size(), m, consumed), SIP_PARSE_OK);
  EXPECT_EQ(m.method(), SIP_REGISTER);
  ASSERT_LT(consumed, t.size());
  std::string rest = t.substr(consumed);  // starts with an empty line, skipped as a keep-alive
  ASSERT_EQ(rest.rfind("\r\nINVITE", 0), 0u);
  // Its SDP has a malformed line ("m =video"): the whole message is skipped.
  ASSERT_EQ(SipParsePacket(rest.data(), rest.size(), m, consumed), SIP_PARSE_BAD_SDP);
  EXPECT_EQ(m.method(), SIP_INVITE);
  EXPECT_EQ(consumed, rest.find("\r\n\r\n", 2) + 4 + 150);  // its Content-Length
  // Multipart body: another body type, kept whole.
  t = load("mpart01");
  ASSERT_EQ(SipParsePacket(t.data(), t.size(), m, consumed), SIP_PARSE_OK_OTHER_BODY);
  EXPECT_EQ(m.otherBody->contentType.rfind("multipart/mixed", 0), 0u);
  // A long request with many headers and a huge Via list.
  t = load("longreq");
  ASSERT_EQ(SipParsePacket(t.data(), t.size(), m, consumed), SIP_PARSE_OK);
  EXPECT_GT(m.via.size(), 30u);
}

}  // namespace
