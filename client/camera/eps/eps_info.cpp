/*
 * Translates between EpsInfo and the text of an event body, driven by one table that ties a
 * parameter name to a member and a mark bit. Encoding walks the table and writes the marked
 * fields; decoding parses the whole body first, gathers elements and parameters into plain lists,
 * then looks them up in the same table and sets marks. The mark words are the contract with
 * callers: neither direction clears them in the caller's EpsInfo, so whoever consumes them must
 * reset them. The sequence counters are shared by the whole process.
 */
#include "client/camera/eps/eps_info.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "sip/abnf.h"
#include "sip/grammars.h"

namespace orv::camera {
namespace {

// The body grammar. Spaces and tabs are tolerated around ";" and "="; the last line may lack
// its CR LF.
const char* const kEpsGrammar = R"ABNF(
@eps-body = *element
@element = elem-name ":" *WSP [elem-value] *WSP *param [eol]
eol = CRLF / LF
@elem-name = 1*(ALPHA / DIGIT / "_" / "-" / ".")
@elem-value = 1*(%x21-3A / %x3C-7E)
@param = ";" *WSP param-name *WSP ["=" *WSP [param-value]] *WSP
@param-name = 1*(%x21-3A / %x3C / %x3E-7E)
@param-value = 1*(%x21-3A / %x3C-7E) *(1*WSP 1*(%x21-3A / %x3C-7E))
)ABNF";

struct Rules {
  abnf::Grammar g{{kEpsGrammar, SipCoreRules()}};
  uint32_t body = g.rule("eps-body");
  uint32_t element = g.rule("element");
  uint32_t elemName = g.rule("elem-name");
  uint32_t param = g.rule("param");
  uint32_t paramName = g.rule("param-name");
  uint32_t paramValue = g.rule("param-value");
};

// The grammar is built and its rule numbers looked up on the first call only; initialisation of a
// function-local static is thread-safe.
const Rules& rules() {
  static const Rules r;
  return r;
}

enum class FieldType { U32, I32, Bool, Text };

// One table row. Of the four member pointers just the one that matches type is set; the switches
// on type rely on that, since following a null member pointer is undefined.
struct Field {
  EpsKind kind;
  const char* name;
  FieldType type;
  uint32_t bit;
  uint32_t EpsInfo::*u = nullptr;
  int32_t EpsInfo::*i = nullptr;
  bool EpsInfo::*b = nullptr;
  std::string EpsInfo::*t = nullptr;
};

Field U(EpsKind k, const char* n, uint32_t bit, uint32_t EpsInfo::*m) { return {k, n, FieldType::U32, bit, m}; }
Field I(EpsKind k, const char* n, uint32_t bit, int32_t EpsInfo::*m) {
  return {k, n, FieldType::I32, bit, nullptr, m};
}
Field B(EpsKind k, const char* n, uint32_t bit, bool EpsInfo::*m) {
  return {k, n, FieldType::Bool, bit, nullptr, nullptr, m};
}
Field T(EpsKind k, const char* n, uint32_t bit, std::string EpsInfo::*m) {
  return {k, n, FieldType::Text, bit, nullptr, nullptr, nullptr, m};
}

// Every field in the order it is visited within its kind.
const std::vector<Field>& fields() {
  // The bits must agree with the mark constants in the header and be unique within a kind. The
  // same bit in two kinds is fine, because each kind has its own mark word. A new field needs a
  // row here to be encoded or decoded.
  static const std::vector<Field> f = {
      U(kEpsCodec, ".v_t", 0x1, &EpsInfo::videoCodec),    U(kEpsCodec, ".a_t", 0x2, &EpsInfo::audioCodec),
      B(kEpsCodec, ".CBR", 0x4, &EpsInfo::isCbr),         U(kEpsCodec, ".v_res", 0x8, &EpsInfo::resolution),
      U(kEpsCodec, ".v_kbps", 0x10, &EpsInfo::bitrate),   U(kEpsCodec, ".v_fps", 0x20, &EpsInfo::frameRate),
      U(kEpsCodec, ".v_pfr", 0x40, &EpsInfo::pRatio),     U(kEpsCodec, ".v_q", 0x80, &EpsInfo::qValue),
      T(kEpsSys, ".reboot_user", 0x1, &EpsInfo::rebootUser), U(kEpsSys, ".DI", 0x2, &EpsInfo::di),
      I(kEpsSys, ".co_s", 0x4, &EpsInfo::attention),      I(kEpsCc, ".sip_reg", 0x1, &EpsInfo::sipReg),
      U(kEpsCc, ".cnt_rx", 0x2, &EpsInfo::cntRx),         U(kEpsCc, ".cnt_tx", 0x4, &EpsInfo::cntTx),
      T(kEpsCc, ".a_user", 0x8, &EpsInfo::aUser),
  };
  return f;
}

std::atomic<uint16_t> g_sequence[kEpsKinds];

const char* kindName(int k) { return k == kEpsCodec ? "codec" : k == kEpsSys ? "sys" : "cc"; }

// Leading decimal digits with an optional sign; 0 without digits. Saturates instead of overflowing.
int64_t leadingNumber(std::string_view s) {
  // "-12abc" gives -12, "+7" gives 7, and "abc" or an empty text gives 0.
  size_t p = 0;
  bool neg = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) neg = s[p++] == '-';
  int64_t v = 0;
  for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p) {
    // Once v reaches 2^40 further digits are skipped but still consumed. The last multiplication
    // starts below 2^40, so v stays under about 1.1e13 and cannot overflow 64 bits.
    if (v < (int64_t(1) << 40)) v = v * 10 + (s[p] - '0');
  }
  return neg ? -v : v;
}

std::string trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

struct Param {
  std::string name, value;
};
struct Element {
  std::string name;
  std::vector<Param> params;
};

}  // namespace

uint16_t EpsSequence(EpsKind kind) { return g_sequence[kind].load(); }

size_t EPS_EncodeInfo(const EpsInfo& info, std::string& out) {
  const size_t start = out.size();
  // The line order differs from the enum's order, so the kinds are listed here instead of being
  // counted up.
  const int order[] = {kEpsCodec, kEpsCc, kEpsSys};
  for (int k : order) {
    if (info.mark[k] == 0) continue;
    // fetch_add returns the old value, hence the + 1: the first line of a kind carries 1, and
    // after 65535 the cast wraps to 0. Concurrent encoders get different numbers.
    const uint16_t seq = static_cast<uint16_t>(g_sequence[k].fetch_add(1) + 1);
    out += kindName(k);
    out += ": ";
    out += std::to_string(seq);
    uint32_t left = info.mark[k];
    for (const Field& f : fields()) {
      // left loses a bit for each field written, so the walk ends as soon as the marked fields are
      // out. A mark bit without a row in the table is ignored.
      if (left == 0) break;
      if (f.kind != k || !(left & f.bit)) continue;
      left &= ~f.bit;
      std::string pair = ";";
      pair += f.name;
      pair += '=';
      switch (f.type) {
        case FieldType::U32: pair += std::to_string(info.*f.u); break;
        case FieldType::I32: pair += std::to_string(info.*f.i); break;
        case FieldType::Bool: pair += (info.*f.b) ? "1" : "0"; break;
        case FieldType::Text: pair += info.*f.t; break;
      }
      // The limit counts the whole pair with ";", name and "=": for ".a_user", which takes 9
      // characters, 191 remain for the value.
      if (pair.size() > 200) pair.resize(200);
      out += pair;
    }
    out += "\r\n";
  }
  return out.size() - start;
}

bool EPS_DecodeInfo(std::string_view body, EpsInfo& info, EpsIdentity* identity) {
  const Rules& R = rules();
  abnf::Decoder dec(R.g);
  abnf::Tree tree;
  // Matching comes before any write to info or identity, which is what leaves both untouched when
  // the body is malformed.
  if (dec.match(R.body, body.data(), body.size(), tree, true) < 0) return false;

  std::vector<Element> elements;
  // Rebuilds the nesting from the flat node list: an element or param node opens a new entry, and
  // the names and values that follow go to the latest one. This depends on a node coming before
  // its children in the list.
  for (uint32_t i = 0; i < tree.nodes.size(); ++i) {
    const auto& n = tree.nodes[i];
    if (n.rule == R.element) {
      elements.emplace_back();
    } else if (n.rule == R.elemName && !elements.empty()) {
      elements.back().name = std::string(tree.text(i));
    } else if (n.rule == R.param && !elements.empty()) {
      elements.back().params.emplace_back();
    } else if (n.rule == R.paramName && !elements.empty() && !elements.back().params.empty()) {
      elements.back().params.back().name = std::string(tree.text(i));
    } else if (n.rule == R.paramValue && !elements.empty() && !elements.back().params.empty()) {
      elements.back().params.back().value = trimRight(tree.text(i));
    }
  }

  for (const Element& e : elements) {
    if (e.name == "ep") {
      if (!identity) continue;
      for (const Param& p : e.params) {
        // The limits count characters from the start; a shorter value is taken whole, and an
        // identity field not named in the body keeps its earlier text.
        if (p.name == ".no") identity->model = p.value.substr(0, 15);
        else if (p.name == ".hw_v") identity->hwVersion = p.value.substr(0, 7);
        else if (p.name == ".fw_v") identity->fwVersion = p.value.substr(0, 31);
      }
      continue;
    }
    int kind = e.name == "codec" ? kEpsCodec : e.name == "sys" ? kEpsSys : e.name == "cc" ? kEpsCc : -1;
    // Elements and parameters of unknown name are skipped without failing the body, so a camera
    // may report more than this client knows.
    if (kind < 0) continue;
    for (const Param& p : e.params) {
      for (const Field& f : fields()) {
        if (f.kind != kind || p.name != f.name) continue;
        bool changed = false;
        // Computed for text fields too, where it goes unused. A parameter without a value counts
        // as 0 for a number and as empty for a text.
        const int64_t num = leadingNumber(p.value);
        switch (f.type) {
          case FieldType::U32: {
            uint32_t v = static_cast<uint32_t>(num);
            changed = info.*f.u != v;
            info.*f.u = v;
            break;
          }
          case FieldType::I32: {
            int32_t v = static_cast<int32_t>(num);
            changed = info.*f.i != v;
            info.*f.i = v;
            break;
          }
          case FieldType::Bool: {
            // Just 1 means true: ".CBR=1" sets it, while ".CBR=2" and a bare ".CBR" clear it.
            bool v = num == 1;
            changed = info.*f.b != v;
            info.*f.b = v;
            break;
          }
          case FieldType::Text:
            changed = info.*f.t != p.value;
            if (changed) info.*f.t = p.value;
            break;
        }
        // ".v_kbps=512" received twice is marked the first time only, but ".co_s=0" is marked both
        // times, so a repeated call for attention is still noticed. Bits are added to those
        // already set, not replaced.
        if (changed || kind == kEpsSys) info.mark[kind] |= f.bit;
        break;
      }
    }
  }
  return true;
}

namespace {
// Appends one formatted line when the field's bit is marked.
void appendMarked(std::string& s, uint32_t marks, uint32_t bit, const char* fmt, long long v) {
  if (!(marks & bit)) return;
  char line[64];
  std::snprintf(line, sizeof line, fmt, v);
  s += line;
}
}  // namespace

std::string EpsDescribeCodec(const EpsInfo& info) {
  const uint32_t m = info.mark[kEpsCodec];
  std::string s;
  auto add = [&](uint32_t bit, const char* fmt, long long v) { appendMarked(s, m, bit, fmt, v); };
  add(0x1, "\t\tVideoCodec = %lld\n", info.videoCodec);
  add(0x4, "\t\tIsCBR = %lld\n", info.isCbr ? 1 : 0);
  add(0x8, "\t\tResolution = %lld\n", info.resolution);
  add(0x10, "\t\tBitrate = %lld\n", info.bitrate);
  add(0x20, "\t\tFrameRate = %lld\n", info.frameRate);
  add(0x40, "\t\tP-Ratio = %lld\n", info.pRatio);
  add(0x80, "\t\tQ-Value = %lld\n", info.qValue);
  add(0x2, "\t\tAudioCodec = %lld\n", info.audioCodec);
  return s;
}

// The talk-back owner has no line here, so a change of that field alone gives an empty text.
std::string EpsDescribeCc(const EpsInfo& info) {
  const uint32_t m = info.mark[kEpsCc];
  std::string s;
  auto add = [&](uint32_t bit, const char* fmt, long long v) { appendMarked(s, m, bit, fmt, v); };
  add(0x1, "\t\tRegister State = %lld\n", info.sipReg);
  add(0x2, "\t\tNumber of incoming call = %lld\n", info.cntRx);
  add(0x4, "\t\tNumber of outgoing call = %lld\n", info.cntTx);
  return s;
}

}  // namespace orv::camera
