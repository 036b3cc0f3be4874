/*
 * These tests run the SRV resolver against a scripted server on loopback and also feed its parser
 * and query builder raw bytes. A resolver test starts a FakeDnsServer, points the resolver at it
 * with DnsInit or initWith, makes a lookup, and then inspects the result, the queries the server
 * saw and the recorded log. The server runs on its own thread, so anything its handler reads is
 * altered only through change(). The fixture swaps the host lookup and reply wait, which are
 * settings of the whole process.
 */
#include <gtest/gtest.h>

#include <barrier>

#include "dns_test_util.h"

using namespace nettest;

namespace {

class Dns : public ::testing::Test {
 protected:
  // Targets are resolved from a fixed table, and the short wait keeps the cases with unanswered
  // queries quick.
  void SetUp() override {
    DnsSetHostLookup(tableLookup);
    DnsSetReplyWait(100);
  }
  // The settings outlive the test object, so they are put back for whatever runs next.
  void TearDown() override {
    DnsSetHostLookup(nullptr);
    DnsSetReplyWait(3000);
  }
};

TEST_F(Dns, EmptyServerMakesResolverUnusable) {
  FakeDnsServer srv([](const auto& q) { return srvReply(q, {{1, 1, 3478, "stun1.lab.test"}}); });
  LogRecorder rec;
  std::string addr = srv.address();
  // One empty entry fails the whole setup, although the first server is usable. The pointers refer
  // into addr, which must stay alive for the call.
  const char* servers[] = {addr.c_str(), ""};
  EXPECT_EQ(DnsInit(2, servers, "lab.test"), -2);
  EXPECT_TRUE(rec.has("Warning - Domain Name Server not set\n"));
  // A non-zero start shows that the failing call really writes 0.
  int count = 7;
  EXPECT_EQ(DnsOpenQuery("_stun._udp.lab.test", DNS_KIND_SRV, &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(DnsResolveService(AF_INET, "_stun._udp.lab.test", nullptr, nullptr, nullptr), -2);
  EXPECT_TRUE(srv.queries().empty());
}

TEST_F(Dns, QueryFormIdsDomainAndRecursionFlag) {
  bool offerRecursion = true;
  FakeDnsServer srv([&](const auto& q) { return srvReply(q, {{1, 1, 3478, "stun1.lab.test"}}, 0, !offerRecursion); });
  ASSERT_EQ(initWith(srv.address(), "example.net"), 0);
  int err = 0;
  // Recursion is withdrawn before the first query, so the first reply already lacks the flag and
  // the second query is the one that reacts to it.
  srv.change([&] { offerRecursion = false; });
  // The short name gets the configured domain appended, while the full name in the next call goes
  // out unchanged.
  ASSERT_NE(DnsGetHostByEither(DnsServer(0), "camera", DNS_TYPE_SRV, &err), nullptr);
  ASSERT_NE(DnsGetHostByEither(DnsServer(0), "_stun._udp.example.net", DNS_TYPE_SRV, &err), nullptr);
  auto qs = srv.queries();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(questionName(qs[0]), "camera.example.net");
  EXPECT_EQ(questionName(qs[1]), "_stun._udp.example.net");
  uint16_t id0 = static_cast<uint16_t>(qs[0][0] << 8 | qs[0][1]);
  uint16_t id1 = static_cast<uint16_t>(qs[1][0] << 8 | qs[1][1]);
  // The cast keeps the comparison right when the ID wraps from 65535 to 0.
  EXPECT_EQ(static_cast<uint16_t>(id0 + 1), id1);
  // Byte 2 holds the high flag bits, with recursion desired as its lowest bit.
  EXPECT_EQ(qs[0][2], 0x01) << "first query asks for recursion";
  EXPECT_EQ(qs[1][2], 0x00) << "the server did not offer recursion";
  // QDCOUNT 1, others 0; QTYPE SRV, QCLASS IN at the end.
  EXPECT_EQ(std::vector<uint8_t>(qs[0].begin() + 4, qs[0].begin() + 12), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(qs[0].end() - 4, qs[0].end()), (std::vector<uint8_t>{0, 33, 0, 1}));
}

TEST_F(Dns, OrderingDotTargetAndTenRecords) {
  FakeDnsServer srv([](const auto& q) {
    std::vector<Srv> a = {{20, 5, 3001, "stun3.lab.test"}, {10, 1, 3002, "stun2.lab.test"},
                          {10, 9, 3003, "stun1.lab.test"}, {5, 50, 3004, "."},
                          {30, 0, 3005, "stun4.lab.test:77"}};
    // Five answers above and six here make one more than the ten that are kept.
    for (int i = 0; i < 6; ++i) a.push_back({40, 0, static_cast<uint16_t>(4000 + i), "stun4.lab.test"});
    return srvReply(q, a);  // eleven answers
  });
  ASSERT_EQ(initWith(srv.address()), 0);
  int count = 0;
  DnsQuery q = DnsOpenQuery("_stun._udp.lab.test", DNS_KIND_SRV, &count);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(count, 10);
  DnsServiceRecord recs[12];
  // The array has room for 12, yet only 10 come back. They stay in reply order, so priority 20 is
  // still first.
  EXPECT_EQ(DnsReadQuery(q.get(), recs, 12), 10);
  EXPECT_EQ(recs[0].priority, 20);
  EXPECT_EQ(recs[0].target, "stun3.lab.test");
  // Index 9 is the fifth record of the loop, i = 4, hence port 4004; 4005 was dropped.
  EXPECT_EQ(recs[9].port, 4004) << "the eleventh answer is not usable";
  DnsCloseQuery(std::move(q));

  std::string target;
  uint32_t addr = 0;
  uint16_t port = 0;
  std::vector<DnsServiceAddress> all;
  LogRecorder rec;
  // Resolving sorts by ascending priority, and within a priority the larger weight goes first:
  // 3003 (10, weight 9), 3002 (10, weight 1), 3001 (20), 3005 (30). The "." target had the lowest
  // priority, 5, but is left out, so ten records give nine addresses.
  EXPECT_EQ(DnsResolveService(AF_INET, "_stun._udp.lab.test", &target, &addr, &port, &all), 0);
  EXPECT_EQ(target, "stun1.lab.test");
  EXPECT_EQ(addr, ip("127.0.0.11"));
  EXPECT_EQ(port, 3003);
  ASSERT_EQ(all.size(), 9u) << "the '.' target is dropped";
  std::vector<uint16_t> ports;
  for (auto& a : all) ports.push_back(a.port);
  EXPECT_EQ(std::vector<uint16_t>(ports.begin(), ports.begin() + 4), (std::vector<uint16_t>{3003, 3002, 3001, 3005}));
  // The port stays 3005 from the record; the 77 in the target text is not used.
  EXPECT_EQ(all[3].target, "stun4.lab.test") << "target cut at ':'";
  // The logged number is 0 although this record's SRV priority is 10, so it is not the SRV value.
  EXPECT_TRUE(rec.has("  DNS Entry - Priority 0 - @stun1.lab.test:3003\n"));
}

TEST_F(Dns, FirstResolvableTargetWinsElseMinusThree) {
  // The first name is not in the lookup table, so the resolver has to move on to the second
  // record, and port and address must both come from that one.
  std::vector<Srv> answers = {{1, 0, 1111, "unknown.lab.test"}, {2, 0, 2222, "stun2.lab.test"}};
  FakeDnsServer srv([&](const auto& q) { return srvReply(q, answers); });
  ASSERT_EQ(initWith(srv.address()), 0);
  uint32_t addr = 0;
  uint16_t port = 0;
  EXPECT_EQ(DnsResolveService(AF_INET, "_stun._udp.lab.test", nullptr, &addr, &port), 0);
  EXPECT_EQ(port, 2222);
  EXPECT_EQ(addr, ip("127.0.0.12"));
  // The server thread reads answers inside the handler, so the replacement is made under its lock.
  srv.change([&] { answers = {{1, 0, 1111, "unknown.lab.test"}, {1, 0, 1, "."}}; });
  std::vector<DnsServiceAddress> all;
  EXPECT_EQ(DnsResolveService(AF_INET, "_stun._udp.lab.test", nullptr, &addr, &port, &all), -3);
  // The unresolvable target is still listed; only the "." entry is removed.
  EXPECT_EQ(all.size(), 1u);
}

TEST_F(Dns, ErrorRepliesAndSilence) {
  struct Case {
    const char* name;
    FakeDnsServer::Handler handler;
    int err;
    // Number of queries the server must have seen. A reply that settles the matter ends the lookup
    // after one, while silence or an unusable reply leads to three attempts.
    size_t exchanges;
    const char* logText;
  };
  Case cases[] = {
      {"RCODE 3 ends at once", [](const auto& q) { return srvReply(q, {}, 3); }, DNS_ERR_RCODE, 1,
       "DnsGetHostByEither:Response ERROR :RCODE 3 \n"},
      {"no answers", [](const auto& q) { return srvReply(q, {}); }, DNS_ERR_NO_ANSWER, 1,
       "DnsParseReply: NO ANSWER in RESPONSE \n"},
      {"silent server", [](const auto&) { return std::vector<uint8_t>{}; }, DNS_ERR_NO_VALID_REPLY, 3,
       "DnsGetHostByEither:Response ERROR: EDNSINVALIDREPLY \n"},
      {"wrong ID", [](const auto& q) {
         auto r = srvReply(q, {{1, 1, 1, "stun1.lab.test"}});
         // XOR with a non-zero value always changes the ID, so this reply cannot match its query.
         r[1] ^= 0x55;
         return r;
       },
       DNS_ERR_NO_VALID_REPLY, 3, "DnsGetHostByEither:Dns reply - invalid ID or response bit"},
      {"not a response", [](const auto& q) { return q; }, DNS_ERR_NO_VALID_REPLY, 3,
       "invalid ID or response bit"},
      {"truncated answer", [](const auto& q) {
         auto r = srvReply(q, {{1, 1, 1, "stun1.lab.test"}});
         // The record's length field still states the full size, so its data now runs past the end
         // of the packet.
         r.resize(r.size() - 5);
         return r;
       },
       DNS_ERR_PARSE, 1, "DnsGetHostByEither:Error eParseReplyType 2 \n"},
  };
  for (auto& c : cases) {
    // A new server for each case starts with an empty query list, which the exchange count relies
    // on.
    FakeDnsServer srv(c.handler);
    ASSERT_EQ(initWith(srv.address()), 0);
    LogRecorder rec;
    int err = 0;
    EXPECT_EQ(DnsGetHostByEither(DnsServer(0), "_stun._udp.lab.test", DNS_TYPE_SRV, &err), nullptr) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    // Must be checked before the DnsResolveService call below, which starts a further lookup
    // against the same server.
    EXPECT_EQ(srv.queries().size(), c.exchanges) << c.name;
    EXPECT_TRUE(rec.has(c.logText)) << c.name;
    // A failed query gives -2, unlike the -3 returned when records arrive but no target resolves.
    EXPECT_EQ(DnsResolveService(AF_INET, "_stun._udp.lab.test", nullptr, nullptr, nullptr), -2) << c.name;
  }
}

TEST_F(Dns, ResultsArePerThread) {
  FakeDnsServer srv([](const auto& q) {
    // rfind with position 0 tests for a prefix, so each thread's name gets its own port.
    uint16_t port = questionName(q).rfind("_a.", 0) == 0 ? 1000 : 2000;
    return srvReply(q, {{1, 1, port, "stun1.lab.test"}});
  });
  ASSERT_EQ(initWith(srv.address()), 0);
  // Neither thread reads its result until both lookups have finished. If the results shared one
  // storage, the later lookup would overwrite the earlier and one port would be wrong.
  std::barrier sync(2);
  uint16_t seenA = 0, seenB = 0;
  auto worker = [&](const char* name, uint16_t& seen) {
    int err = 0;
    const auto* r = DnsGetHostByEither(DnsServer(0), name, DNS_TYPE_SRV, &err);
    // Reached even when the lookup failed, so the other thread is not left waiting.
    sync.arrive_and_wait();  // both results exist now
    // A missing result leaves seen at 0, which the checks after the joins report.
    if (r && !r->empty()) seen = (*r)[0].port;
  };
  // std::thread copies its arguments, so std::ref is needed for the worker to write into the
  // test's variable.
  std::thread a(worker, "_a._udp.lab.test", std::ref(seenA));
  std::thread b(worker, "_b._udp.lab.test", std::ref(seenB));
  a.join();
  b.join();
  EXPECT_EQ(seenA, 1000);
  EXPECT_EQ(seenB, 2000);
}

struct ParseCase {
  const char* name;
  std::vector<uint8_t> bytes;
  DnsParseResult expect;
  // Null means the target text is not compared.
  const char* target;
};

// The header takes 12 bytes, so the question name is at offset 12, where the compression pointers
// aim. The question adds 7 bytes, making 19 in all.
std::vector<uint8_t> replyHead(uint16_t an) {
  // ID 1, response, QD 1, AN an; question "a" SRV IN.
  return {0, 1, 0x81, 0x80, 0, 1, static_cast<uint8_t>(an >> 8), static_cast<uint8_t>(an), 0, 0, 0, 0,
          1, 'a', 0, 0, 33, 0, 1};
}

// Appends one record whose owner name points at the question. After a bare replyHead its data
// begins at offset 31 (19 + 12), and an SRV target, following three 16-bit fields, at 37.
// rdlenDelta makes the stated length differ from the real one.
std::vector<uint8_t> withAnswer(std::vector<uint8_t> head, std::vector<uint8_t> rdata, uint16_t type = 33,
                                int rdlenDelta = 0) {
  head.insert(head.end(), {0xC0, 12, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 1});
  size_t l = rdata.size() + static_cast<size_t>(rdlenDelta);
  head.push_back(static_cast<uint8_t>(l >> 8));
  head.push_back(static_cast<uint8_t>(l));
  head.insert(head.end(), rdata.begin(), rdata.end());
  return head;
}

TEST(DnsParse, BoundedNamesAndRecords) {
  std::vector<uint8_t> longTarget = {0, 1, 0, 2, 0, 3};
  // Five labels of 63 characters with four dots would read as 319 characters, enough to pass the
  // 255 limit.
  for (int i = 0; i < 5; ++i) {
    longTarget.push_back(63);
    longTarget.insert(longTarget.end(), 63, 'x');
  }
  longTarget.push_back(0);
  // The head announces two answers, and each withAnswer call adds one.
  std::vector<uint8_t> twoAnswers = withAnswer(replyHead(2), {0, 1, 0, 2, 0, 3, 3, 'a', 'b', 'c', 0});
  twoAnswers = withAnswer(twoAnswers, {0, 1, 0, 2, 0, 4, 1, 'x', 0xC0, 12});  // "x.a"
  std::vector<uint8_t> twoAnswersCopy = twoAnswers;
  // Offsets follow from the target being at 37. There a pointer to 37 refers to itself; in the
  // ring, 'q' takes 37 and 38, the pointer at 39 leads to 41, and that one leads back to 37. 0xC1,
  // 0 aims at offset 256, beyond the packet. The last case has 8 bytes, fewer than the 12 of a
  // header. A well-formed record of another type is not malformed but counts as no answer.
  std::vector<ParseCase> cases = {
      {"plain target", withAnswer(replyHead(1), {0, 1, 0, 2, 0, 3, 3, 'a', 'b', 'c', 0}), DNS_PARSED, "abc"},
      {"root target", withAnswer(replyHead(1), {0, 1, 0, 2, 0, 3, 0}), DNS_PARSED, "."},
      {"compressed target", withAnswer(replyHead(1), {0, 1, 0, 2, 0, 3, 0xC0, 12}), DNS_PARSED, "a"},
      {"pointer chain", twoAnswersCopy, DNS_PARSED, "abc"},
      {"long target cut at 255", withAnswer(replyHead(1), longTarget), DNS_PARSED, nullptr},
      {"pointer to itself", withAnswer(replyHead(1), {0, 1, 0, 2, 0, 3, 0xC0, 37}), DNS_PARSE_MALFORMED, nullptr},
      {"ring of two pointers", withAnswer(replyHead(1), {0, 1, 0, 2, 0, 3, 1, 'q', 0xC0, 41, 0xC0, 37}),
       DNS_PARSE_MALFORMED, nullptr},
      {"pointer past end", withAnswer(replyHead(1), {0, 1, 0, 2, 0, 3, 0xC1, 0}), DNS_PARSE_MALFORMED, nullptr},
      {"label past end", withAnswer(replyHead(1), {0, 1, 0, 2, 0, 3, 9, 'a'}), DNS_PARSE_MALFORMED, nullptr},
      {"rdlength past end", withAnswer(replyHead(1), {0, 1, 0, 2, 0, 3, 0}, 33, 4), DNS_PARSE_MALFORMED, nullptr},
      {"short SRV data", withAnswer(replyHead(1), {0, 1, 0}), DNS_PARSE_MALFORMED, nullptr},
      {"answer count above records", replyHead(1), DNS_PARSE_MALFORMED, nullptr},
      {"no answer", replyHead(0), DNS_PARSE_NO_ANSWER, nullptr},
      {"only a CNAME", withAnswer(replyHead(1), {1, 'b', 0}, 5), DNS_PARSE_NO_ANSWER, nullptr},
      {"header only", {0, 1, 0x81, 0x80, 0, 0, 0, 1}, DNS_PARSE_MALFORMED, nullptr},
  };
  for (auto& c : cases) {
    std::vector<DnsSrvEntry> out;
    // Parse from an exact-size heap copy so that a read past the end is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    EXPECT_EQ(DnsParseReply(exact.get(), c.bytes.size(), DNS_TYPE_SRV, out), c.expect) << c.name;
    // The entries are inspected only after a successful parse.
    if (c.expect == DNS_PARSED) {
      ASSERT_FALSE(out.empty()) << c.name;
      EXPECT_EQ(out[0].priority, 1);
      EXPECT_EQ(out[0].weight, 2);
      if (c.target) {
        EXPECT_EQ(out[0].target, c.target) << c.name;
      }
    }
  }
  std::vector<DnsSrvEntry> out;
  ASSERT_EQ(DnsParseReply(twoAnswers.data(), twoAnswers.size(), DNS_TYPE_SRV, out), DNS_PARSED);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].target, "x.a");
  EXPECT_EQ(out[1].port, 4);
  auto longReply = withAnswer(replyHead(1), longTarget);
  // out still holds two entries from the previous parse; the long target at index 0 shows that
  // they do not stay in front of the new result.
  ASSERT_EQ(DnsParseReply(longReply.data(), longReply.size(), DNS_TYPE_SRV, out), DNS_PARSED);
  EXPECT_EQ(out[0].target.size(), 255u);
}

// An empty vector signals failure. A DNS label is limited to 63 bytes because the top two bits of
// its length byte mark a pointer, so 63 is accepted and 64 is not. An empty name and an empty
// label between dots are refused too.
TEST(DnsQueryBuild, RejectsNamesThatCannotBeEncoded) {
  EXPECT_TRUE(DnsBuildQuery(1, true, "", 33).empty());
  EXPECT_TRUE(DnsBuildQuery(1, true, "a..b", 33).empty());
  EXPECT_TRUE(DnsBuildQuery(1, true, std::string(64, 'x') + ".net", 33).empty());
  EXPECT_FALSE(DnsBuildQuery(1, true, std::string(63, 'x') + ".net", 33).empty());
}

}  // namespace
