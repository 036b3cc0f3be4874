// The encoder's plans (fixed texts between a node's children, remembered per shape of node and
// replayed) must write exactly what the plain walk writes: on the corpus, on shapes whose path
// depends on the children's rules, on leaves that fail their check after a plan was made, and
// when the plans overflow their bounds and start afresh.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sip/abnf.h"
#include "sip/sdp_records.h"
#include "abnf/sip_codec.h"
#include "abnf/sip_rules.h"
#include "corpus.h"
#include "messages.h"

namespace {

// One long-lived encoder with plans against a fresh plain walk; both must agree on the result
// and the text. Returns whether the tree was written.
bool expectSameEncode(abnf::Encoder& planned, const abnf::Grammar& g, const abnf::Tree& t, const std::string& label) {
  abnf::Encoder plain(g);
  plain.setShortcuts(false);
  std::string a = "prefix|", b = "prefix|";
  bool okA = planned.encode(t, 0, a);
  bool okB = plain.encode(t, 0, b);
  EXPECT_FALSE(planned.exhausted()) << label;
  EXPECT_EQ(okA, okB) << label;
  EXPECT_EQ(a, b) << label;  // on failure both keep the text before
  return okA;
}

TEST(AbnfEncoderPlans, CorpusHeadersAndBodiesAsThePlainWalk) {
  const SipRules& R = SipRules::get();
  abnf::Encoder planned(R.g);
  abnf::Decoder dec(R.g);
  size_t written = 0;
  // Two passes: the first makes the plans, the second replays them.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& msg : testmsg::corpusAndTorture()) {
      auto lines = testmsg::headerLines(msg);
      for (size_t i = 0; i < lines.size(); ++i) {
        abnf::Tree t;
        uint32_t rule = i == 0 ? (msg.rfind("SIP/", 0) == 0 ? R.statusLine : R.requestLine) : R.messageHeader;
        if (dec.match(rule, lines[i].data(), lines[i].size(), t) <= 0 || t.nodes.empty()) continue;
        if (expectSameEncode(planned, R.g, t, lines[i])) ++written;
      }
    }
  }
  EXPECT_GT(written, 400u);
  EXPECT_GT(planned.planCount(), 50u);

  const SdpRules& S = SdpRules::get();
  abnf::Encoder sdpPlanned(S.g);
  abnf::Decoder sdpDec(S.g);
  for (int pass = 0; pass < 2; ++pass)
    for (const std::string* msg : {&corpus::kInviteSdp, &corpus::kOkSdp}) {
      std::string body = msg->substr(msg->find("\r\n\r\n") + 4);
      abnf::Tree t;
      ASSERT_GT(sdpDec.match(S.session, body.data(), body.size(), t, true), 0);
      EXPECT_TRUE(expectSameEncode(sdpPlanned, S.g, t, "sdp"));
    }
}

TEST(AbnfEncoderPlans, MessagesEncodeTheSameTextEveryTime) {
  // The codec keeps one encoder per thread: the first encoding of each message (plans made)
  // and later ones (plans replayed, mixed with other messages' shapes) are the same text.
  std::vector<SipMessage> ms;
  std::vector<std::string> first;
  for (const auto& text : testmsg::corpusAndTorture()) {
    SipMessage m;
    size_t c = 0;
    int r = SipParsePacket(text.data(), text.size(), m, c);
    if (r != SIP_PARSE_OK && r != SIP_PARSE_OK_OTHER_BODY) continue;
    std::string out;
    if (SipEncodePacket(SipEncodeOptions{}, m, out) != 0) continue;
    ms.push_back(std::move(m));
    first.push_back(out);
  }
  ASSERT_GE(ms.size(), 6u);
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < ms.size(); ++i) {
      std::string out;
      ASSERT_EQ(SipEncodePacket(SipEncodeOptions{}, ms[i], out), 0);
      EXPECT_EQ(out, first[i]);
    }
}

TEST(AbnfEncoderPlans, ThreadsEncodingAtTheSameTimeWriteTheSameTexts) {
  // Each thread has its own encoders and plans over the shared grammars.
  std::vector<SipMessage> ms;
  std::vector<std::string> expect;
  for (const std::string* text : {&corpus::kInviteSdp, &corpus::kOkSdp, &corpus::kMessage, &corpus::kNotify,
                                  &corpus::kChallenge, &corpus::kRegisterAuth}) {
    SipMessage m;
    size_t c = 0;
    int r = SipParsePacket(text->data(), text->size(), m, c);
    ASSERT_TRUE(r == SIP_PARSE_OK || r == SIP_PARSE_OK_OTHER_BODY) << r;
    std::string out;
    ASSERT_EQ(SipEncodePacket(SipEncodeOptions{}, m, out), 0);
    ms.push_back(std::move(m));
    expect.push_back(out);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::string out;
      for (int round = 0; round < 200; ++round) {
        size_t i = size_t(round + t) % ms.size();
        if (SipEncodePacket(SipEncodeOptions{}, ms[i], out) != 0 || out != expect[i]) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(AbnfEncoderPlans, LeavesFailingAfterAPlanWasMadeFailAsInThePlainWalk) {
  const SipRules& R = SipRules::get();
  abnf::Encoder planned(R.g);
  // A From header with a display name, a URI and a tag: the same shape with good texts (the
  // plan is made, then replayed) and with a bad text in each leaf in turn.
  struct Leaves {
    const char *display, *scheme, *user, *host, *tagName, *tag;
  };
  const Leaves good = {"\"Bob\"", "sip", "bob", "example.com", "tag", "a1b2"};
  std::vector<Leaves> cases = {good,
                               {"\"Bo\r\nb\"", "sip", "bob", "example.com", "tag", "a1b2"},
                               {"\"Bob\"", "si p", "bob", "example.com", "tag", "a1b2"},
                               {"\"Bob\"", "sip", "bob@x", "example.com", "tag", "a1b2"},
                               {"\"Bob\"", "sip", "bob", "exa mple.com", "tag", "a1b2"},
                               {"\"Bob\"", "sip", "bob", "example.com", "ta;g", "a1b2"},
                               {"\"Bob\"", "sip", "bob", "example.com", "tag", "a1\r\nVia: x"},
                               {"\"Bob\"", "sip", "bob", "example.com", "tag", ""},
                               good};
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      abnf::Tree t;
      abnf::TreeBuilder b(t);
      b.open(R.header[SIP_HDR_FROM]);
      b.leaf(R.hsep, " ");
      b.open(R.naValue);
      b.leaf(R.quotedDisplay, c.display);
      b.leaf(R.lsep, " ");
      b.open(R.sipUri);
      b.leaf(R.uriScheme, c.scheme);
      b.leaf(R.user, c.user);
      b.leaf(R.host, c.host);
      b.close();
      b.open(R.genericParam);
      b.leaf(R.gpname, c.tagName);
      b.leaf(R.gpvalue, c.tag);
      b.close();
      b.close();
      b.close();
      std::string label = std::string(c.display) + "|" + c.scheme + "|" + c.user + "|" + c.host + "|" + c.tagName + "|" + c.tag;
      bool ok = expectSameEncode(planned, R.g, t, label);
      bool isGood = &c == &cases.front() || &c == &cases.back();
      EXPECT_EQ(ok, isGood) << label;
    }
  // The good shape was planned: the header, its value, the URI and the parameter.
  EXPECT_GE(planned.planCount(), 4u);
}

// A grammar whose separators depend on which children a node has: a first element without a
// comma, optional parts chosen by the next child's rule, choices between captured rules, a
// leaf without text written by walking its rule, and a nested list.
const char* kShapes = R"(
@top = [head ":"] item *("," item) [";" (flag / tail)] [nested]
@item = name ["=" val] / "<" val ">"
@name = 1*%x61-7A
@val = 1*%x30-39
@head = "h" 0*2%x30-39
@flag = "f" / "g"
@tail = "t" 1*%x30-39
@nested = "[" [item *("|" item)] "]"
)";

TEST(AbnfEncoderPlans, ShapesChosenByTheChildrenAsThePlainWalk) {
  abnf::Grammar g({kShapes});
  const uint32_t top = g.rule("top"), item = g.rule("item"), name = g.rule("name"), val = g.rule("val"),
                 head = g.rule("head"), flag = g.rule("flag"), tail = g.rule("tail"), nested = g.rule("nested");
  abnf::Encoder planned(g);
  uint32_t x = 12345;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  // Leaf texts, mostly good, some that fail their rule.
  auto nameText = [&]() -> std::string_view {
    static const char* t[] = {"ab", "z", "abc", "a1", ""};
    return t[next() % 5];
  };
  auto valText = [&]() -> std::string_view {
    static const char* t[] = {"1", "42", "007", "4x", ""};
    return t[next() % 5];
  };
  auto addItem = [&](abnf::TreeBuilder& b) {
    b.open(item);
    switch (next() % 3) {
      case 0: b.leaf(name, nameText()); break;
      case 1:
        b.leaf(name, nameText());
        b.leaf(val, valText());
        break;
      default: b.leaf(val, valText()); break;
    }
    b.close();
  };
  size_t written = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    abnf::Tree t;
    abnf::TreeBuilder b(t);
    b.open(top);
    if (next() % 3 == 0) b.leaf(head, next() % 4 ? "h1" : "h123");
    int items = int(next() % 4) + (next() % 8 == 0 ? 0 : 1);  // sometimes none: no match
    for (int k = 0; k < items; ++k) addItem(b);
    switch (next() % 4) {
      case 0: b.leaf(flag); break;  // written by walking its rule
      case 1: b.leaf(tail, next() % 5 ? "t9" : "t"); break;
      default: break;
    }
    if (next() % 3 == 0) {
      b.open(nested);
      int n = int(next() % 3);
      for (int k = 0; k < n; ++k) addItem(b);
      b.close();
    }
    if (next() % 16 == 0) b.leaf(flag);  // a child in the wrong place
    b.close();
    if (expectSameEncode(planned, g, t, "tree " + std::to_string(i))) ++written;
    else ++refused;
  }
  EXPECT_GT(written, 500u);
  EXPECT_GT(refused, 500u);
}

TEST(AbnfEncoderPlans, BoundedPlansStartAfreshWhenFull) {
  // More shapes than an encoder keeps plans for (every sequence of 13 choices of two rules):
  // each is written right, before and after the plans start afresh.
  abnf::Grammar g({"@top = *(a / b)\n@a = \"a\"\n@b = \"b\" 1*%x30-39\n"});
  const uint32_t top = g.rule("top"), a = g.rule("a"), bRule = g.rule("b");
  abnf::Encoder planned(g);
  size_t most = 0;
  for (uint32_t round = 0; round < 2; ++round)
    for (uint32_t bits = 0; bits < (1u << 13); bits += 1 + round * 6) {
      abnf::Tree t;
      abnf::TreeBuilder b(t);
      std::string expect = "<";
      b.open(top);
      for (int k = 0; k < 13; ++k)
        if (bits >> k & 1) {
          b.leaf(bRule, "b7");
          expect += "b7";
        } else {
          b.leaf(a);
          expect += "a";
        }
      b.close();
      std::string out = "<";
      ASSERT_TRUE(planned.encode(t, 0, out));
      ASSERT_EQ(out, expect);
      most = std::max(most, planned.planCount());
    }
  EXPECT_LT(planned.planCount(), most);  // it filled up and started again
  EXPECT_LE(most, 2048u);
}

TEST(AbnfEncoderPlans, DeepTreesFailAtTheSameDepthAsTheWalk) {
  // Replayed plans count the nesting the walk would have: a tree too deep for the walk is
  // refused with plans as without (planned on a shallow tree first), one just shallow enough
  // is written by both.
  abnf::Grammar g({"@n = \"(\" [n] \")\"\n"});
  const uint32_t n = g.rule("n");
  auto nest = [&](int depth) {
    abnf::Tree t;
    abnf::TreeBuilder b(t);
    for (int k = 0; k < depth; ++k) b.open(n);
    for (int k = 0; k < depth; ++k) b.close();
    return t;
  };
  abnf::Encoder planned(g), unplanned(g);
  unplanned.setPlans(false);
  std::string out;
  ASSERT_TRUE(planned.encode(nest(3), 0, out));
  ASSERT_GT(planned.planCount(), 0u);
  int deepestOk = 0;
  for (int depth = 1; depth <= 1600; depth += depth < 400 ? 50 : 1) {
    abnf::Tree t = nest(depth);
    std::string a, b;
    bool okA = planned.encode(t, 0, a), okB = unplanned.encode(t, 0, b);
    ASSERT_EQ(okA, okB) << depth;
    ASSERT_EQ(a, b) << depth;
    if (okA) deepestOk = depth;
  }
  EXPECT_GT(deepestOk, 300);   // the walk's bound was reached ...
  EXPECT_LT(deepestOk, 1000);  // ... within the range tried
}

}  // namespace
