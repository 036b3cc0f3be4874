// The STUN keep-alive reader: which datagrams on the SIP socket may change the mapped address.
#include "client/camera/endpoint/stun_keepalive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "net/stun.h"
#include "unit_fixtures.h"

namespace orv::camera {
namespace {

// Requests from makeRequest() are decoded with the codec to learn their transaction id, and
// answers built around that id are fed to read() with a source address and the server's address.
// The verdict then goes through applyMapping(), which reports whether the stored mapping changed.
// One reader serves a whole test, so each step depends on the request that earlier steps left open
// or used up.
constexpr uint32_t kServer = 0x7F000102;  // 127.0.1.2
constexpr uint16_t kServerPort = 3478;

TEST(StunKeepAlive, RequestIdsAreUnpredictable) {
  // The codec's own generator yields 15 bits per 32-bit word: the top byte of every word is 0.
  StunKeepAlive ka;
  std::set<std::vector<uint8_t>> ids;
  bool topBytesSeen = false;
  for (int i = 0; i < 8; ++i) {
    const std::vector<uint8_t> req = ka.makeRequest();
    StunMessage m;
    ASSERT_TRUE(stunDecode(req.data(), req.size(), m));
    EXPECT_EQ(m.msgType, STUN_BINDING_REQUEST);
    EXPECT_EQ(stunTestOf(m), STUN_TEST_1);
    EXPECT_TRUE(ka.inFlight());
    ids.insert(std::vector<uint8_t>(m.id, m.id + sizeof m.id));
    // Bytes 3, 7, 11 and 15 are the high bytes of the little-endian words. One nonzero byte among
    // the 32 seen over eight requests is enough, since a random byte may itself be 0.
    for (int w = 0; w < 4; ++w) topBytesSeen = topBytesSeen || m.id[w * 4 + 3] != 0;
  }
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_TRUE(topBytesSeen);
}

TEST(StunKeepAlive, OnlyTheAnswerInFlightChangesTheMapping) {
  StunKeepAlive ka;
  const std::vector<uint8_t> req = ka.makeRequest();
  StunMessage sent;
  ASSERT_TRUE(stunDecode(req.data(), req.size(), sent));
  uint8_t other[16];
  std::memcpy(other, sent.id, sizeof other);
  // XOR with a nonzero value always alters the byte, so this id differs from the sent one in its
  // last byte only and a comparison of just a prefix would accept it.
  other[15] ^= 0x5A;

  using V = StunKeepAlive::Verdict;
  struct Case {
    const char* what;
    std::vector<uint8_t> dgram;
    uint32_t ip;
    uint16_t port;
    V verdict;
    bool changes;
  };
  const Case cases[] = {
      {"from another port", unittest::stunAnswer(sent.id, STUN_BINDING_RESPONSE, 0x7F000166, 4100), kServer, 3479, V::NotAnswer, false},
      {"from another host", unittest::stunAnswer(sent.id, STUN_BINDING_RESPONSE, 0x7F000166, 4100), kServer + 1, kServerPort, V::NotAnswer, false},
      {"a request, not an answer", unittest::stunAnswer(sent.id, STUN_BINDING_REQUEST, 0x7F000166, 4100), kServer, kServerPort, V::NotAnswer, false},
      {"not STUN", std::vector<uint8_t>{'a', 'l', 'i', 'v', 'e'}, kServer, kServerPort, V::NotAnswer, false},
      {"another transaction", unittest::stunAnswer(other, STUN_BINDING_RESPONSE, 0x7F000166, 4100), kServer, kServerPort, V::Unmatched, false},
      {"the answer", unittest::stunAnswer(sent.id, STUN_BINDING_RESPONSE, 0x7F00010A, 4100), kServer, kServerPort, V::Taken, true},
      {"the answer replayed", unittest::stunAnswer(sent.id, STUN_BINDING_RESPONSE, 0x7F000166, 4100), kServer, kServerPort, V::Unmatched, false},
  };
  uint32_t mappedIp = 0x7F000109;
  uint16_t mappedPort = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = ka.read(c.dgram.data(), c.dgram.size(), c.ip, c.port, kServer, kServerPort);
    EXPECT_EQ(r.verdict, c.verdict);
    // Called for rejected datagrams too, so applyMapping() itself has to leave the mapping alone
    // for them.
    EXPECT_EQ(StunKeepAlive::applyMapping(r, mappedIp, mappedPort), c.changes);
  }
  EXPECT_EQ(mappedIp, 0x7F00010Au);
  EXPECT_EQ(mappedPort, 4100);

  // A taken answer that carries the address already known, or none, changes nothing.
  for (uint32_t ip : {0x7F00010Au, 0u}) {
    // The previous answer closed its request, so each round needs a new one, with its own id, to
    // reach Taken.
    const std::vector<uint8_t> again = ka.makeRequest();
    ASSERT_TRUE(stunDecode(again.data(), again.size(), sent));
    const auto dgram = unittest::stunAnswer(sent.id, STUN_BINDING_RESPONSE, ip, 4100);
    const auto r = ka.read(dgram.data(), dgram.size(), kServer, kServerPort, kServer, kServerPort);
    EXPECT_EQ(r.verdict, V::Taken);
    EXPECT_FALSE(StunKeepAlive::applyMapping(r, mappedIp, mappedPort));
  }
  EXPECT_EQ(mappedIp, 0x7F00010Au);
}

}  // namespace
}  // namespace orv::camera
