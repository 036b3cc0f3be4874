// The decoder's and encoder's shortcuts (per-character action tables, single-character runs,
// empty matches decided without a visit, fixed texts of nodes without captures, set-based
// checks of copied texts) must give exactly what the plain walk of the same rules gives: the
// same match length, the same tree and the same text, on good input and on damaged input.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sip/abnf.h"
#include "sip/grammars.h"
#include "abnf/sip_rules.h"
#include "corpus.h"
#include "messages.h"

namespace {

std::string dump(const abnf::Tree& t, const char* base) {
  std::string s;
  for (uint32_t i = 0; i < t.nodes.size(); ++i) {
    const auto& n = t.nodes[i];
    s += std::to_string(n.rule) + "@" + std::to_string(n.text ? n.text - base : -1) + "+" +
         std::to_string(n.len) + ">" + std::to_string(n.end) + " ";
  }
  return s;
}

// Matches `rule` on `text` with and without shortcuts; both must agree on the length and tree.
void expectSameDecode(const abnf::Grammar& g, uint32_t rule, const std::string& text, bool whole,
                      const std::string& label) {
  abnf::Decoder fast(g), plain(g);
  plain.setShortcuts(false);
  abnf::Tree tf, tp;
  long nf = fast.match(rule, text.data(), text.size(), tf, whole);
  long np = plain.match(rule, text.data(), text.size(), tp, whole);
  ASSERT_EQ(nf, np) << label << ": " << text.substr(0, 80);
  ASSERT_EQ(dump(tf, text.data()), dump(tp, text.data())) << label << ": " << text.substr(0, 80);
  EXPECT_EQ(fast.matches(rule, text), plain.matches(rule, text)) << label;
  if (nf < 0 || tf.nodes.empty()) return;
  // The decoded tree written back: the same text either way.
  abnf::Encoder ef(g), ep(g);
  ep.setShortcuts(false);
  std::string of, op;
  bool okf = ef.encode(tf, 0, of), okp = ep.encode(tp, 0, op);
  EXPECT_EQ(okf, okp) << label << ": " << text.substr(0, 80);
  EXPECT_EQ(of, op) << label;
}

// Deterministic damage: replace, drop or insert bytes that matter to the grammar.
std::string damage(const std::string& s, uint32_t seed) {
  static const char kBytes[] = " \t\r\n;,:=<>\"\\@/[]()?%a0Z.\x80";
  std::string r = s;
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  int edits = 1 + int(next() % 3);
  for (int k = 0; k < edits && !r.empty(); ++k) {
    size_t at = next() % r.size();
    char b = kBytes[next() % (sizeof kBytes - 1)];
    switch (next() % 3) {
      case 0: r[at] = b; break;
      case 1: r.erase(at, 1); break;
      default: r.insert(r.begin() + long(at), b); break;
    }
  }
  return r;
}

TEST(AbnfShortcuts, SipHeadersDecodeAndEncodeAsThePlainWalk) {
  const SipRules& R = SipRules::get();
  size_t lines = 0;
  for (const auto& msg : testmsg::corpusAndTorture()) {
    auto hl = testmsg::headerLines(msg);
    if (hl.empty()) continue;
    expectSameDecode(R.g, R.requestLine, hl[0], true, "request line");
    expectSameDecode(R.g, R.statusLine, hl[0], true, "status line");
    for (size_t i = 1; i < hl.size(); ++i) {
      expectSameDecode(R.g, R.messageHeader, hl[i], false, "header");
      for (uint32_t seed = 0; seed < 12; ++seed)
        expectSameDecode(R.g, R.messageHeader, damage(hl[i], seed + uint32_t(i) * 31), false, "damaged header");
      ++lines;
    }
  }
  EXPECT_GT(lines, 200u);  // the corpus was found and read
}

TEST(AbnfShortcuts, SdpDecodesAndEncodesAsThePlainWalk) {
  const SdpRules& R = SdpRules::get();
  for (const std::string* msg : {&corpus::kInviteSdp, &corpus::kOkSdp}) {
    std::string body = msg->substr(msg->find("\r\n\r\n") + 4);
    expectSameDecode(R.g, R.session, body, true, "sdp");
    for (uint32_t seed = 0; seed < 300; ++seed) expectSameDecode(R.g, R.session, damage(body, seed), true, "damaged sdp");
  }
}

TEST(AbnfShortcuts, SmallGrammarsAgreeOnEdgeShapes) {
  // Nullable repetitions with a minimum, empty captured rules, options of options, classes
  // shadowed by earlier alternatives, bounded runs.
  abnf::Grammar g({R"(
@top = *(item / sep) [tail]
@item = 2*3(x / "ab") opt
x = %x61-63 / "d"
@opt = [*"z"]
sep = 2*(["-"]) "," / ";" ;
@tail = "!" 0*2DIGIT [empty-ish]
DIGIT = %x30-39
)"
                   "@empty-ish = *\"q\"\n"});
  const char* texts[] = {"",      "aa",    "ab",     "aaab",  "abababab", "aaz,ccc;!12", "aa--,bb",
                         "a",     "aaa!",  "!",      "!123",  "zz",       "abab,",       "ccczzz;;;!1q",
                         "dd,ee", "aab-,", "aa!9qq", ";;;;,", "bbbbbbbb"};
  for (const char* t : texts) expectSameDecode(g, g.rule("top"), t, false, "small");
  for (const char* t : texts) expectSameDecode(g, g.rule("top"), t, true, "small whole");
}

}  // namespace

namespace {

TEST(AbnfShortcuts, ChoicesSharingTheFirstCharacterAgreeOnTheSecond) {
  // Six or more choices starting alike, told apart by their second character; some of them
  // can also be a single character, start with an optional part, or repeat a single character.
  abnf::Grammar g({R"(
@top = 1*(choice [","])
choice = ab / ac / short / opt-first / rep / lit-case / tail-opt / other
@ab = "ab" 1*%x30-39
@ac = "ac" ["x"]
@short = "a" [";"]
@opt-first = ["a"] "q" "r"
@rep = 2*4"m" "n"
@lit-case = %s"aZ"
@tail-opt = "a" [%x30-39] "e"
@other = 1*%x61-7A
)"});
  const char* texts[] = {"ab1",  "acx",   "ac",    "a",    "a;",     "qr",   "aqr", "mmn",  "mmmmn",
                         "aZ",   "az",    "a5e",   "ae",   "ab",     "a,ab1", "aqr,a;,acx", "mn",
                         "AB12", "aq",    "a5",    "mmmmmn", "zzz,a", "a,",   ",",   "aZaZ"};
  for (const char* t : texts) expectSameDecode(g, g.rule("top"), t, false, "shared first");
  for (const char* t : texts) expectSameDecode(g, g.rule("top"), t, true, "shared first whole");
}

}  // namespace

namespace {

TEST(AbnfShortcuts, CompiledProgramAgreesOnLoopsRecursionAndLongRepetitions) {
  // Shapes the decoder's program handles in its own ways: nullable elements with a minimum
  // (an empty element short of it fails, at it completes the repetition), bounded optional
  // elements, elements scanned in place between walked ones, a node that holds itself (a
  // subroutine), a captured rule around it, and repetitions too long to unroll (handed to the
  // recursive walk).
  abnf::Grammar g({R"G(
@top = 1*(part [";"])
part = min-null / bounded / mixed / nest / long-rep / long-opt
@min-null = "n" 3*5(["-"] [%x30-39]) "."
@bounded = "b" 1*3("xy" / %x30-39) "!"
@mixed = "m" *(%x61-66 / "\" %x00-7F / qs)
qs = %x22 *(%x67-7A) %x22
nest = "(" *(nest / %x61-7A) ")"
@long-rep = "l" 12*20("ab" / "c")
@long-opt = "o" 2*12(["z"] %x30-39)
)G"});
  const char* texts[] = {"n.",        "n-.",       "n1-2.",      "n---.",     "n-1-2-3-4.",  "n1.",
                         "b1!",       "bxy9xy!",   "b1234!",     "bxy!",      "mabc",        "ma\\\"b\"xyz\"f",
                         "m\"q",      "(ab(c)d)",  "((((a))))",  "(a(b)",     "()",          "lababababababcc",
                         "labcabcabcabcabcabc", "lab", "o1z2", "o1", "oz1z2z3z4z5z6z7z8z9z0z1z2z3", "n.;b1!;(a)",
                         "mab;ma\\;(z);lcccccccccccc;o12", ""};
  for (const char* t : texts) expectSameDecode(g, g.rule("top"), t, false, "program");
  for (const char* t : texts) expectSameDecode(g, g.rule("top"), t, true, "program whole");
  // Nesting beyond the depth limit fails in both walks instead of exhausting the stack.
  std::string deep = std::string(3000, '(') + std::string(3000, ')');
  abnf::Decoder fast(g), plain(g);
  plain.setShortcuts(false);
  abnf::Tree t;
  EXPECT_EQ(fast.match(g.rule("top"), deep.data(), deep.size(), t), -1);
  EXPECT_TRUE(fast.exhausted());
  EXPECT_EQ(plain.match(g.rule("top"), deep.data(), deep.size(), t), -1);
}

}  // namespace
