// The grammar engine on small grammars of its own: compiling, matching, trees, encoding, bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "sip/abnf.h"
#include "abnf/sip_codec.h"

namespace {

const char* const kList = R"(
@list = item *("," SP item) [";" flag]
@item = name "=" value
@name = 1*(%x61-7A)
@value = 1*3DIGIT / %s"ON" / "off"
@flag = "final"
SP = %x20
DIGIT = %x30-39
)";

// Rule names and texts of a tree, in pre-order.
std::string dump(const abnf::Grammar& g, const abnf::Tree& t) {
  std::string s;
  for (uint32_t i = 0; i < t.nodes.size(); ++i) s += g.ruleName(t.nodes[i].rule) + "(" + std::string(t.text(i)) + ") ";
  return s;
}

TEST(AbnfEngine, DecodesIntoTreeOfCapturedRules) {
  abnf::Grammar g({kList});
  abnf::Decoder d(g);
  abnf::Tree t;
  std::string text = "a=1, bc=OFF;final";
  ASSERT_EQ(d.match(g.rule("list"), text.data(), text.size(), t, true), long(text.size()));
  EXPECT_EQ(dump(g, t),
            "list(a=1, bc=OFF;final) item(a=1) name(a) value(1) item(bc=OFF) name(bc) value(OFF) flag(final) ");
  // Siblings are linked through `end`.
  EXPECT_EQ(t.nodes[0].end, t.nodes.size());
  EXPECT_EQ(t.nodes[t.nodes[1].end].rule, g.rule("item"));
}

TEST(AbnfEngine, CaseRepetitionAndPrefixMatches) {
  abnf::Grammar g({kList});
  abnf::Decoder d(g);
  abnf::Tree t;
  struct Case {
    const char* text;
    long whole;   // match of the entire text, or -1
    long prefix;  // longest accepted prefix, or -1
  } cases[] = {
      {"a=ON", 4, 4},
      {"a=on", -1, -1},     // %s"ON" is case-sensitive
      {"a=OFF", 5, 5},      // "off" is not
      {"a=123", 5, 5},
      {"a=1234", -1, 5},    // at most three digits
      {"a=1,b=2", -1, 3},   // SP required after the comma
      {"=1", -1, -1},
      {"", -1, -1},
      {"a=1;fin", -1, 3},
  };
  for (const auto& c : cases) {
    t.clear();
    EXPECT_EQ(d.match(g.rule("list"), c.text, std::strlen(c.text), t, true), c.whole) << c.text;
    t.clear();
    EXPECT_EQ(d.match(g.rule("list"), c.text, std::strlen(c.text), t), c.prefix) << c.text;
    if (c.prefix < 0) {
      EXPECT_TRUE(t.nodes.empty()) << "a failed match leaves no nodes: " << c.text;
    }
  }
  EXPECT_TRUE(d.matches(g.rule("item"), "xyz=off"));
  EXPECT_FALSE(d.matches(g.rule("item"), "xyz=off "));
}

TEST(AbnfEngine, EncodesTreesThroughTheSameRules) {
  abnf::Grammar g({kList});
  abnf::Tree t;
  abnf::TreeBuilder b(t);
  b.open(g.rule("list"));
  b.open(g.rule("item"));
  b.leaf(g.rule("name"), "ab");
  b.leaf(g.rule("value"), "42");
  b.close();
  b.leaf(g.rule("item"), "c=off");  // a whole leaf, checked against its rule
  b.leaf(g.rule("flag"));           // literal-only rule written from the grammar
  b.close();
  abnf::Encoder e(g);
  std::string out;
  ASSERT_TRUE(e.encode(t, 0, out));
  EXPECT_EQ(out, "ab=42, c=off;final");

  // Texts that do not fit their rule, missing or surplus nodes are refused, leaving `out` as it was.
  auto refuse = [&](auto build) {
    abnf::Tree bad;
    abnf::TreeBuilder bb(bad);
    build(bb);
    std::string o = "keep";
    EXPECT_FALSE(e.encode(bad, 0, o));
    EXPECT_EQ(o, "keep");
  };
  refuse([&](abnf::TreeBuilder& bb) {
    bb.open(g.rule("item"));
    bb.leaf(g.rule("name"), "AB");  // upper case is not a name
    bb.leaf(g.rule("value"), "1");
    bb.close();
  });
  refuse([&](abnf::TreeBuilder& bb) {
    bb.open(g.rule("item"));
    bb.leaf(g.rule("name"), "a");  // value missing
    bb.close();
  });
  refuse([&](abnf::TreeBuilder& bb) {
    bb.open(g.rule("item"));
    bb.leaf(g.rule("name"), "a");
    bb.leaf(g.rule("value"), "1");
    bb.leaf(g.rule("value"), "2");  // one value too many
    bb.close();
  });
  refuse([&](abnf::TreeBuilder& bb) { bb.leaf(g.rule("value"), "1\r\n"); });
}

TEST(AbnfEngine, BadGrammarsAreRefused) {
  const char* bad[] = {
      "a = b\n",                 // undefined rule
      "a = \"x\n",               // unterminated string
      "a = (\"x\"\n",            // unbalanced bracket
      "a = \"x\"\na = \"y\"\n",  // defined twice
      "= \"x\"\n",               // no name
      "a = %q12\n",              // bad numeric value
      "a =/ \"x\"\n",            // increment of nothing
  };
  for (const char* text : bad) EXPECT_THROW(abnf::Grammar g({text}), std::runtime_error) << text;
  EXPECT_THROW(abnf::Grammar({kList}).rule("nothing"), std::out_of_range);
  // Incremental alternatives and comments.
  abnf::Grammar g({"a = \"x\" ; first\na =/ \"y\" ; \";\" in a comment\n"});
  abnf::Decoder d(g);
  EXPECT_TRUE(d.matches(g.rule("a"), "y"));
}

TEST(AbnfEngine, WorkIsBoundedOnHostileGrammarsAndInput) {
  // Without a bound this grammar takes 2^n steps on "a...a!" (each level tries x twice).
  abnf::Grammar g({"s = x \"!\"\nx = \"a\" x \"b\" / \"a\" x \"c\" / \"a\"\n"});
  abnf::Decoder d(g);
  abnf::Tree t;
  std::string text(60, 'a');
  text += '!';
  EXPECT_EQ(d.match(g.rule("s"), text.data(), text.size(), t), -1);
  // Deep nesting stops at the depth limit instead of exhausting the stack.
  abnf::Grammar nest({"p = \"(\" *p \")\"\n"});
  abnf::Decoder dn(nest);
  std::string deep(200000, '(');
  EXPECT_EQ(dn.match(nest.rule("p"), deep.data(), deep.size(), t), -1);
  std::string ok = std::string(50, '(') + std::string(50, ')');
  EXPECT_EQ(dn.match(nest.rule("p"), ok.data(), ok.size(), t), long(ok.size()));
}

TEST(AbnfEngine, SipParserSurvivesHostileMessages) {
  const std::string head =
      "MESSAGE sip:a@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\n"
      "To: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 MESSAGE\r\n";
  const std::string hostile[] = {
      head + "Retry-After: 5 " + std::string(100000, '(') + "\r\n\r\n",
      head + "X-Long: " + std::string(70000, 'a') + "\r\n\r\n",
      head + "Via: SIP/2.0/UDP h" + std::string(20000, ';') + "\r\n\r\n",
      head + "Route: " + std::string(30000, '<') + "\r\n\r\n",
      head + std::string(70000, ' ') + "\r\n\r\n",
      head + "Content-Length: 99999999999999999999\r\n\r\n",
  };
  for (const auto& text : hostile) {
    SipMessage m;
    size_t consumed = 0;
    int r = SipParsePacket(text.data(), text.size(), m, consumed);
    EXPECT_NE(r, SIP_PARSE_OK) << text.substr(head.size(), 40);
    EXPECT_LE(consumed, text.size());
  }
}

}  // namespace
