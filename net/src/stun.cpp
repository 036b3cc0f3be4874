/*
 * Implements a STUN client and a small responder over IPv4 UDP sockets. Requests are built as a
 * StunMessage, turned into bytes by the encoder and sent. Datagrams coming back pass through the
 * decoder and count in the detections only when their transaction ID matches a request sent there.
 * Two detections build on this: a quick one that learns the mapped address on a caller's socket,
 * and a full one that runs a series of tests and derives a NAT type. Settings, identity, last
 * random ID and quick-detection result are shared under one recursive lock, which a detection
 * holds while it waits, so other callers that need the lock block until it ends.
 */
#include "net/stun.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/random.h>
#include <sys/socket.h>

#include "net_log.h"
#include "net_util.h"

using namespace orv::net;

namespace {

// Module state, all behind g_lock.
std::recursive_mutex g_lock;
// Also carries the latest result: stunNatType stores natType here, so replacing the settings
// replaces that value too.
StunSettings g_settings;
// Stays empty until stunNatType is called with an identity. While it is empty, answerRequest
// rejects each request that carries a username.
std::string g_identity;
// Random words behind the latest request ID. They are kept without the test bits, so a
// retransmission can rebuild the same ID.
uint32_t g_lastRand[4] = {};
// The mapped address of the quick detection that is running (what the responder reports).
StunAddress g_qdMapped;

constexpr uint32_t kMod = kLogModStun;

// Transaction IDs come from the kernel's random source: an answer is taken only when it carries
// the ID of the request, so an ID a third party can predict would let it forge the answer.
void fillRandom(uint32_t (&words)[4]) {
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it already has. On another error the fallback overwrites all four words,
  // including any part already filled.
  size_t got = 0;
  auto* p = reinterpret_cast<uint8_t*>(words);
  while (got < sizeof words) {
    ssize_t n = ::getrandom(p + got, sizeof words - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device rd;
      for (auto& w : words) w = rd();
      return;
    }
  }
}

std::string dotted(uint32_t ip) {
  char b[20];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return b;
}

// Reads the 8-byte address value: one ignored byte, the family, a big-endian port and a big-endian
// IPv4 address. Both results are in host order. The length is checked before any byte is read, and
// out is left untouched on failure.
bool decodeAddress(const uint8_t* p, uint16_t len, StunAddress& out) {
  if (len != 8) return false;
  uint8_t family = p[1];
  if (family == 2) {
    log(kMod, kLogErr, "ipv6 not supported\n");
    return false;
  }
  if (family != 1) {
    log(kMod, kLogErr, "bad IP address\n");
    return false;
  }
  out.port = rd16(p + 2);
  out.addr = rd32(p + 4);
  return true;
}

// Accepts only multiples of four below 64, so 60 bytes is the longest value. The text ends at the
// first zero byte or at len, which strips the padding: "abcde" arrives as 8 bytes and yields 5
// characters. No terminator is needed in the input.
bool decodeString(const uint8_t* p, uint16_t len, std::string& out) {
  if (len >= 64) {
    log(kMod, kLogErr, "String is too large\n");
    return false;
  }
  if (len % 4 != 0) {
    log(kMod, kLogErr, "Bad length string %d\n", len);
    return false;
  }
  size_t n = 0;
  while (n < len && p[n] != 0) ++n;
  out.assign(reinterpret_cast<const char*>(p), n);
  return true;
}

void logAddr(const char* what, const StunAddress& a) {
  log(kMod, kLogDebug, "%s (%ld.%ld.%ld.%ld) : port (%d)\n", what, static_cast<long>(a.addr >> 24),
      static_cast<long>((a.addr >> 16) & 255), static_cast<long>((a.addr >> 8) & 255), static_cast<long>(a.addr & 255),
      a.port);
}

// Appends to a bounded buffer; any overflow makes the whole encoding fail.
struct Writer {
  uint8_t* buf;
  size_t cap;
  size_t pos = 0;
  bool ok = true;
  uint8_t* take(size_t n) {
    // Compares with the space left rather than computing pos + n, which could overflow for a huge
    // n.
    if (!ok || n > cap - pos) {
      ok = false;
      return nullptr;
    }
    uint8_t* p = buf + pos;
    pos += n;
    return p;
  }
  void u16(uint16_t v) {
    if (uint8_t* p = take(2)) wr16(p, v);
  }
  void u32(uint32_t v) {
    if (uint8_t* p = take(4)) wr32(p, v);
  }
  void attrHead(uint16_t type, uint16_t len) {
    u16(type);
    u16(len);
  }
  void address(uint16_t type, const StunAddress& a) {
    attrHead(type, 8);
    if (uint8_t* p = take(2)) {
      p[0] = 0;
      p[1] = 1;
    }
    u16(a.port);
    u32(a.addr);
  }
  void u32Attr(uint16_t type, uint32_t v) {
    attrHead(type, 4);
    u32(v);
  }
  // Strings go out zero-padded to a multiple of four, as the decoder requires.
  void string(uint16_t type, const std::string& s) {
    // Rounds up to a multiple of four: 5 becomes 8, 60 stays 60. A 61-character string becomes 64,
    // which decodeString would refuse, so the encoding fails here instead.
    size_t padded = (s.size() + 3) & ~size_t{3};
    if (padded >= 64) {
      ok = false;
      return;
    }
    attrHead(type, static_cast<uint16_t>(padded));
    if (uint8_t* p = take(padded)) {
      std::memset(p, 0, padded);
      std::memcpy(p, s.data(), s.size());
    }
  }
};

// Returns 1 when a datagram can be read, 0 on timeout and -1 on error, including when poll reports
// only an error or hang-up condition. After a signal the poll starts again with the full time, so
// the wait can exceed ms.
int waitReadable(int sock, int ms) {
  pollfd pfd{sock, POLLIN, 0};
  int r;
  do {
    // A negative timeout would make poll wait forever, so it is raised to zero.
    r = ::poll(&pfd, 1, ms < 0 ? 0 : ms);
  } while (r < 0 && errno == EINTR);
  if (r > 0 && !(pfd.revents & POLLIN)) return -1;
  return r;
}

// One datagram of at most cap-1 bytes, zero-terminated; source in host order.
ssize_t recvDatagram(int sock, uint8_t* buf, size_t cap, uint32_t& srcIp, uint16_t& srcPort) {
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  // One byte is held back for the terminator, so a caller must pass a buffer one byte larger than
  // the longest message it wants whole. A longer datagram is cut off by the kernel.
  ssize_t n = ::recvfrom(sock, buf, cap - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n < 0) return n;
  buf[n] = 0;
  srcIp = ntohl(from.sin_addr.s_addr);
  srcPort = ntohs(from.sin_port);
  return n;
}

// Port 0 means that the socket is already connected: the data goes to its peer and ip is ignored.
// Otherwise ip and port are in host order. A short send counts as failure.
bool sendDatagram(int sock, const uint8_t* buf, size_t len, uint32_t ip, uint16_t port) {
  ssize_t n;
  if (port == 0) {
    n = ::send(sock, buf, len, 0);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ip);
    n = ::sendto(sock, buf, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  return n == static_cast<ssize_t>(len);
}

// The order of the checks matters, since each one relies on those before it. Without an answer to
// Test 1 nothing else is considered. Behind a NAT, an answer to Test 2 settles on Cone even if the
// later tests got none. Example: respI, isNat and respI2 true, respII false, sameIp true gives
// Restricted if Test 3 was answered and Port Restricted if not. With sameIp false the mapping
// depends on the destination, hence Symmetric.
NatType decide(bool respI, bool isNat, bool respII, bool respI2, bool sameIp, bool respIII) {
  if (!respI) return NatBlocked;
  if (!isNat) return respII ? NatOpen : NatSymmetricFirewall;
  if (respII) return NatCone;
  if (!respI2) return NatUndetermined;
  if (!sameIp) return NatSymmetric;
  return respIII ? NatRestricted : NatPortRestricted;
}

bool sameId(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 16) == 0; }

// The responder proper; the caller holds g_lock.
bool answerRequest(int sock, const uint8_t* buf, size_t len, uint32_t srcIp, uint16_t srcPort) {
  StunMessage req;
  if (!stunDecode(buf, len, req)) {
    log(kMod, kLogErr, "Request did not parse\n");
    log(kMod, kLogErr, "Failed to parse message\n");
    return false;
  }
  log(kMod, kLogDebug, "Request parsed ok\n");
  if (req.msgType == STUN_SHARED_SECRET_REQUEST) {
    log(kMod, kLogDebug, "Received SharedSecretRequestMsg on udp. send error 433.\n");
    return false;
  }
  if (req.msgType != STUN_BINDING_REQUEST) {
    log(kMod, kLogDebug, "Unknown or unsupported request \n");
    return false;
  }
  if (req.hasMessageIntegrity)
    log(kMod, kLogDebug, "Validating username:%s \n", req.hasUsername ? req.username.c_str() : "");
  else
    log(kMod, kLogDebug, "BindRequest does not contain MessageIntegrity\n");
  bool verified = false;
  if (req.hasUsername) {
    // A username must equal our identity. A password may be absent, but one that is present must
    // equal the identity too. A request without a username skips this block and is still answered,
    // though unverified.
    if (g_identity.empty() || req.username != g_identity || (req.hasPassword && req.password != g_identity)) {
      log(kMod, kLogDebug, "stun username and passwd verify failed.\n");
      return false;
    }
    log(kMod, kLogDebug, "stun username and passwd verify OK.\n");
    verified = true;
  }

  StunMessage resp;
  resp.msgType = STUN_BINDING_RESPONSE;
  // The requester recognises its answer by this ID. The ID also carries the test number, so it has
  // to be copied unchanged.
  std::memcpy(resp.id, req.id, 16);
  resp.hasMappedAddress = true;
  if (req.hasMappedAddress)
    resp.mappedAddress = req.mappedAddress;
  else
    resp.mappedAddress = StunAddress{srcPort, srcIp};
  resp.hasSourceAddress = true;
  // Source and changed address both report the result of the quick detection, not the local
  // address of sock. That is why stunQuickDetect stores its result in g_qdMapped as well as in the
  // caller's variables.
  resp.sourceAddress = g_qdMapped;
  resp.hasChangedAddress = true;
  resp.changedAddress = g_qdMapped;

  std::string placeholder;
  if (req.hasMessageIntegrity && req.hasUsername) {
    char hex[3];
    for (int i = 0; i < 20; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", i);
      placeholder += hex;
    }
  }
  uint8_t out[kStunBufferSize];
  size_t n = stunEncode(resp, out, sizeof out, placeholder.empty() ? nullptr : placeholder.c_str());
  if (n == 0) return false;

  // A request may only redirect the answer to another address once it has proved it knows
  // our identity; anyone else gets the answer at the address it sent from.
  uint32_t toIp = srcIp;
  uint16_t toPort = srcPort;
  if (req.hasResponseAddress && verified) {
    toIp = req.responseAddress.addr;
    toPort = req.responseAddress.port;
  }
  if (toIp == 0) return false;
  return sendDatagram(sock, out, n, toIp, toPort);
}

}  // namespace

// Returns string literals, which the caller must not free. A value outside the enumeration falls
// through the switch to the Unknown text.
const char* stunNatTypeText(NatType t) {
  switch (t) {
    case NatCone: return "\nQDSip: NatType:Cone\n";
    case NatRestricted: return "\nQDSip: NatType:Restricted\n";
    case NatPortRestricted: return "\nQDSip: NatType:Port Restricted\n";
    case NatSymmetric: return "\nQDSip: NatType:Symetric\n";
    case NatOpen: return "\nQDSip: NatType:Open\n";
    case NatBlocked: return "\nQDSip: NatType:Blocked\n";
    case NatUndetermined: return "\nQDSip: NatType:Undetermined Nat due to srv has only one IP\n";
    case NatSymmetricFirewall: return "\nQDSip: NatType:Symetric Firewall\n";
  }
  return "\nQDSip: NatType:Unknown\n";
}

// Replaces the whole structure, natType included. To change one field, start from stunGetSettings,
// otherwise the last detected type is lost. The call waits while a detection is running.
void stunSetSettings(const StunSettings& s) {
  std::lock_guard lk(g_lock);
  g_settings = s;
}

StunSettings stunGetSettings() {
  std::lock_guard lk(g_lock);
  return g_settings;
}

std::string stunIdentityText() {
  std::lock_guard lk(g_lock);
  return g_identity;
}

// Clears m first and fills it as attributes are parsed, so after a false return m may be partly
// filled and must not be used. Each has-flag is set only once its value was accepted. If an
// attribute repeats, the later value replaces the earlier one, except for MoreAvailable, which
// collects up to two.
bool stunDecode(const uint8_t* buf, size_t len, StunMessage& m) {
  m = StunMessage{};
  if (buf == nullptr || len < 20) {
    log(kMod, kLogErr, "Bad message\n");
    return false;
  }
  m.msgType = rd16(buf);
  m.msgLength = rd16(buf + 2);
  // The datagram must be exactly header plus body: a length field of 8 requires 28 bytes. Since
  // the loop below trusts msgLength, this check is what keeps it inside the buffer.
  if (static_cast<size_t>(m.msgLength) + 20 != len) {
    log(kMod, kLogErr, "Message header length doesn't match message size\n");
    return false;
  }
  std::memcpy(m.id, buf + 4, 16);

  const uint8_t* p = buf + 20;
  size_t rest = m.msgLength;
  while (rest > 0) {
    if (rest < 4) {
      log(kMod, kLogDebug, "Attribute header truncated\n");
      return false;
    }
    uint16_t type = rd16(p);
    uint16_t alen = rd16(p + 2);
    // Guarantees that the value lies within the message and that the subtraction at the end of the
    // loop cannot wrap. With 12 bytes left, a length of 8 fits and 9 is refused.
    if (static_cast<size_t>(alen) + 4 > rest) {
      log(kMod, kLogDebug, "Attribute %d length %d exceeds message\n", type, alen);
      return false;
    }
    const uint8_t* v = p + 4;
    const char* problem = nullptr;
    int problemSeverity = kLogDebug;
    switch (type) {
      case 0x0001:
        if (!decodeAddress(v, alen, m.mappedAddress)) {
          problem = "MappedAddress";
          problemSeverity = kLogErr;
        } else {
          m.hasMappedAddress = true;
          logAddr("MappedAddress Addr", m.mappedAddress);
        }
        break;
      case 0x0002:
        if (!decodeAddress(v, alen, m.responseAddress)) {
          problem = "ResponseAddress";
        } else {
          m.hasResponseAddress = true;
          logAddr("ResponseAddress Addr", m.responseAddress);
        }
        break;
      case 0x0003:
        if (alen != 4) {
          problem = "ChangeRequest";
        } else {
          m.hasChangeRequest = true;
          m.changeRequest = rd32(v);
          log(kMod, kLogDebug, "ChangeRequest (0x%lx)\n", static_cast<unsigned long>(m.changeRequest));
        }
        break;
      case 0x0004:
        if (!decodeAddress(v, alen, m.sourceAddress))
          problem = "SourceAddress";
        else
          m.hasSourceAddress = true;
        break;
      case 0x0005:
        if (!decodeAddress(v, alen, m.changedAddress)) {
          problem = "ChangedAddress";
        } else {
          m.hasChangedAddress = true;
          logAddr("ChangedAddress  Addr", m.changedAddress);
        }
        break;
      case 0x0006:
        if (!decodeString(v, alen, m.username)) {
          problem = "Username";
        } else {
          m.hasUsername = true;
          log(kMod, kLogDebug, "Username=%s\n", m.username.c_str());
        }
        break;
      case 0x0007:
        if (!decodeString(v, alen, m.password))
          problem = "Password";
        else
          m.hasPassword = true;
        break;
      case 0x0008:
        if (alen != 20) {
          log(kMod, kLogErr, "MessageIntegrity must be 20 bytes\n");
          problem = "MessageIntegrity";
        } else {
          m.hasMessageIntegrity = true;
          std::memcpy(m.messageIntegrity, v, 20);
        }
        break;
      case 0x0009:
        if (alen < 4) {
          problem = "ErrorCode";
        } else {
          m.hasErrorCode = true;
          m.errorClass = v[2];
          m.errorNumber = v[3];
          size_t rl = alen - 4u;
          // The reason text is cut to 63 bytes instead of being refused, matching the limit in the
          // encoder.
          if (rl > 63) rl = 63;
          size_t n = 0;
          while (n < rl && v[4 + n] != 0) ++n;
          m.errorReason.assign(reinterpret_cast<const char*>(v + 4), n);
          log(kMod, kLogDebug, "ErrorCode = %d %d %s\n", m.errorClass, m.errorNumber, m.errorReason.c_str());
        }
        break;
      case 0x000A:
        if (alen >= 4) {
          log(kMod, kLogErr, "head on Unknown too large\n");
          problem = "UnknownAttribute";
        } else if (alen % 4 != 0) {
          problem = "UnknownAttribute";
        } else {
          m.hasUnknownAttributes = true;
        }
        break;
      case 0x000B:
        if (!decodeAddress(v, alen, m.reflectedFrom))
          problem = "ReflectedFrom";
        else
          m.hasReflectedFrom = true;
        break;
      case 0x000C:
        // 12 bytes; the 4-byte form that the encoder writes for a mode without address is
        // accepted as well.
        if (alen != 12 && !(alen == 4 && (rd32(v) & 3) != 3)) {
          problem = "Mode";
        } else {
          m.mode = rd32(v);
          // The length check above lets the 4-byte form through only when the low two bits are not
          // 3, so an address is read here only if all 12 bytes are present.
          if ((m.mode & 3) == 3 && !decodeAddress(v + 4, 8, m.modeAddress))
            problem = "Mode";
          else
            m.hasMode = true;
        }
        break;
      case 0x000D:
        if (alen != 4) {
          problem = "LifeTime";
        } else {
          m.hasLifeTime = true;
          m.lifeTime = rd32(v);
        }
        break;
      case 0x000E:
        if (!decodeAddress(v, alen, m.altServer))
          problem = "Altserver";
        else
          m.hasAltServer = true;
        break;
      case 0x000F:
        if (alen != 4) {
          problem = "MagicCookie";
        } else {
          m.hasMagicCookie = true;
          m.magicCookie = rd32(v);
        }
        break;
      case 0x0010:
        if (alen != 4) {
          problem = "BandWidth";
        } else {
          m.hasBandwidth = true;
          m.bandwidth = rd32(v);
        }
        break;
      case 0x0011:
        // Further entries beyond the second are skipped without an error, which keeps the index
        // inside the two slots.
        if (m.moreAvailableCount < 2) {
          if (!decodeAddress(v, alen, m.moreAvailable[m.moreAvailableCount]))
            problem = "MoreAvailable";
          else
            ++m.moreAvailableCount;
        }
        break;
      case 0x0020:
      case 0x0021:
      case 0x0022:
        log(kMod, kLogDebug, "not supported attribute %d\n", type);
        break;
      default:
        log(kMod, kLogDebug, "Unknown attribute %d\n", type);
        // Unknown types below 0x8000 are mandatory to understand, so the whole message is refused.
        // From 0x8000 up they are optional and skipped.
        if (type < 0x8000) return false;
        break;
    }
    if (problem) {
      log(kMod, problemSeverity, "problem parsing %s\n", problem);
      return false;
    }
    // Steps by the stated length without rounding up, so padding has to be included in an
    // attribute's length, as the encoder does for strings.
    p += 4u + alen;
    rest -= 4u + alen;
  }
  return true;
}

// Returns the number of bytes written, or 0 if anything did not fit. The password comes only from
// the argument, never from m.password. Fields without a branch here, such as messageIntegrity,
// altServer and moreAvailable, are not sent even when their flags are set.
size_t stunEncode(const StunMessage& m, uint8_t* buf, size_t cap, const char* password) {
  if (buf == nullptr) return 0;
  // The message never exceeds kStunBufferSize, even when the caller's buffer is larger.
  Writer w{buf, cap < kStunBufferSize ? cap : kStunBufferSize};
  w.u16(m.msgType);
  w.u16(0);
  if (uint8_t* p = w.take(16)) std::memcpy(p, m.id, 16);
  if (m.hasMappedAddress) w.address(0x0001, m.mappedAddress);
  if (m.hasResponseAddress) w.address(0x0002, m.responseAddress);
  if (m.hasChangeRequest) w.u32Attr(0x0003, m.changeRequest);
  if (m.hasSourceAddress) w.address(0x0004, m.sourceAddress);
  if (m.hasChangedAddress) w.address(0x0005, m.changedAddress);
  if (m.hasUsername && !m.username.empty()) w.string(0x0006, m.username);
  if (password && *password) w.string(0x0007, password);
  if (m.hasErrorCode) {
    size_t rl = m.errorReason.size() > 63 ? 63 : m.errorReason.size();
    // A reason of 5 characters is padded to 8, so the attribute length becomes 12 with the four
    // leading bytes that hold class and number.
    size_t padded = (rl + 3) & ~size_t{3};
    w.attrHead(0x0009, static_cast<uint16_t>(4 + padded));
    if (uint8_t* p = w.take(4 + padded)) {
      std::memset(p, 0, 4 + padded);
      p[2] = m.errorClass;
      p[3] = m.errorNumber;
      std::memcpy(p + 4, m.errorReason.data(), rl);
    }
  }
  if (m.hasUnknownAttributes) {
    size_t n = m.unknownAttributes.size();
    size_t padded = (n + 1) & ~size_t{1};
    w.attrHead(0x000A, static_cast<uint16_t>(padded * 2));
    // An odd count is evened out by repeating the last entry, so the value ends on a four-byte
    // boundary: three entries go out as four, 8 bytes. With no entries the loop does not run, so n
    // - 1 is never used.
    for (size_t i = 0; i < padded; ++i) w.u16(m.unknownAttributes[i < n ? i : n - 1]);
  }
  if (m.hasReflectedFrom) w.address(0x000B, m.reflectedFrom);
  if (m.hasMagicCookie) w.u32Attr(0x000F, STUN_MAGIC_COOKIE);
  if (m.hasMode) {
    bool withAddr = (m.mode & 3) == 3;
    w.attrHead(0x000C, withAddr ? 12 : 4);
    w.u32(m.mode);
    if (withAddr) {
      if (uint8_t* p = w.take(2)) {
        p[0] = 0;
        p[1] = 1;
      }
      w.u16(m.modeAddress.port);
      w.u32(m.modeAddress.addr);
    }
  }
  if (m.hasLifeTime) w.u32Attr(0x000D, m.lifeTime);
  if (m.hasBandwidth) w.u32Attr(0x0010, m.bandwidth);
  if (!w.ok) return 0;
  // The body length is known only now, so it replaces the zero written at the start. The 20 header
  // bytes do not count. This must follow the ok test, because a buffer too small for the header
  // ends there.
  wr16(buf + 2, static_cast<uint16_t>(w.pos - 20));
  return w.pos;
}

// With STUN_RETRANSMIT set, the random words of the previous request are reused, so the ID is the
// same as long as the test number is. Any other request made in between replaces those words, so a
// caller that retransmits must hold g_lock from the first send on, as stunQuickDetect does.
StunMessage stunMakeBindingRequest(int testNum, const char* username) {
  std::lock_guard lk(g_lock);
  StunMessage m;
  m.msgType = STUN_BINDING_REQUEST;
  if (!(testNum & STUN_RETRANSMIT)) {
    fillRandom(g_lastRand);
  }
  for (int i = 0; i < 4; ++i) {
    uint32_t r = g_lastRand[i];
    for (int b = 0; b < 4; ++b) m.id[i * 4 + b] = static_cast<uint8_t>(r >> (8 * b));
  }
  int test = testNum & 0x7F;
  // The test number rides in the high four bits of byte 6 (0 when the request is no test).
  m.id[6] = static_cast<uint8_t>((m.id[6] & 0x0F) | ((test & 0x0F) << 4));
  m.hasChangeRequest = true;
  // Asks the server to answer from another address, port or both. The remaining tests, including
  // Test 1 sent to the changed address, ask for no change.
  switch (test) {
    case STUN_TEST_2: m.changeRequest = STUN_CHANGE_IP | STUN_CHANGE_PORT; break;
    case STUN_TEST_3: m.changeRequest = STUN_CHANGE_PORT; break;
    case STUN_TEST_4: m.changeRequest = STUN_CHANGE_IP; break;
    default: m.changeRequest = 0; break;
  }
  if (username && *username) {
    m.hasUsername = true;
    m.username = username;
  }
  return m;
}

// Returns the ID even if encoding or sending failed; only ok tells the difference. A username or
// password longer than 60 characters makes the encoding fail, so nothing is sent.
StunTransactionId stunSendProbe(int sock, uint32_t destIp, uint16_t destPort, const char* username,
                                const char* password, int testNum, bool* ok) {
  StunMessage req = stunMakeBindingRequest(testNum, username);
  StunTransactionId id;
  std::memcpy(id.bytes, req.id, 16);
  uint8_t buf[kStunBufferSize];
  size_t n = stunEncode(req, buf, sizeof buf, password);
  bool sent = n > 0 && sendDatagram(sock, buf, n, destIp, destPort);
  if (ok) *ok = sent;
  return id;
}

// Port and address are in host order; port 0 lets the kernel choose a free one. The caller owns
// the returned descriptor, and -1 means failure.
int stunBindSocket(uint16_t port, uint32_t localIp) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(localIp);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Returns 1 with the mapped address, or 0 with the outputs set to zero. The first request goes out
// before the loop, and each later attempt resends it with the same ID and twice the wait. With a
// unit of 100 ms and 3 attempts, the waits are 100, 200 and 400 ms. With 0 attempts one request is
// sent and no answer is awaited.
int stunQuickDetect(int sock, uint16_t srvPort, uint32_t srvIp, const char* username, const char* password,
                    uint32_t* mappedIp, uint16_t* mappedPort, int attempts) {
  std::lock_guard lk(g_lock);
  auto fail = [&] {
    if (mappedIp) *mappedIp = 0;
    if (mappedPort) *mappedPort = 0;
    g_qdMapped = StunAddress{};
    return 0;
  };
  // Address and port both zero select the configured server. A port without an address is refused
  // instead of being mixed with the settings.
  if (srvIp == 0) {
    if (srvPort != 0) return fail();
    srvIp = g_settings.serverIp;
    srvPort = g_settings.serverPort;
  }
  if (srvIp == 0 || sock <= 0 || attempts < 0) return fail();
  g_qdMapped = StunAddress{};
  if (mappedIp) *mappedIp = 0;
  if (mappedPort) *mappedPort = 0;

  StunTransactionId id = stunSendProbe(sock, srvIp, srvPort, username, password, STUN_TEST_1);
  uint32_t wait = g_settings.waitUnitMs;
  uint8_t buf[4096];
  for (int attempt = 0; attempt < attempts; ++attempt) {
    uint32_t start = tick();
    bool answered = false;
    for (;;) {
      // The unsigned subtraction stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 gives
      // 32. Only the remaining time is waited for, so requests served in between do not extend the
      // attempt.
      uint32_t spent = tick() - start;
      if (spent >= wait) break;
      int r = waitReadable(sock, static_cast<int>(wait - spent));
      if (r < 0) {
        log(kMod, kLogErr, "stunQuickDetect: socket error:%d\n", errno);
        break;
      }
      if (r == 0) break;
      uint32_t fromIp = 0;
      uint16_t fromPort = 0;
      ssize_t n = recvDatagram(sock, buf, sizeof buf, fromIp, fromPort);
      if (n < 0) {
        log(kMod, kLogErr, "stunQuickDetect: socket error:%d\n", errno);
        break;
      }
      // The peer may send its own binding request to this same socket. It is answered here,
      // because otherwise it would be consumed as a bad response and lost.
      if (n >= 2 && rd16(buf) == STUN_BINDING_REQUEST) {
        log(kMod, kLogDebug, "-- Got request when waiting resp %lx:%d/n", static_cast<unsigned long>(fromIp), fromPort);
        answerRequest(sock, buf, static_cast<size_t>(n), fromIp, fromPort);
        continue;  // keep waiting out this attempt
      }
      StunMessage resp;
      if (fromIp == srvIp && stunDecode(buf, static_cast<size_t>(n), resp) && sameId(resp.id, id.bytes)) {
        if (mappedIp) *mappedIp = resp.mappedAddress.addr;
        if (mappedPort) *mappedPort = resp.mappedAddress.port;
        g_qdMapped = resp.mappedAddress;
        log(kMod, kLogDebug, "\nQDSip: Got Stun Response and mapped Addr\n");
        answered = true;
      }
      break;  // anything else uses up this attempt
    }
    if (answered) return 1;
    if (attempt + 1 < attempts) {
      // Reusing the ID means that a late answer to an earlier send still matches id.
      stunSendProbe(sock, srvIp, srvPort, username, password, STUN_TEST_1 | STUN_RETRANSMIT);
      wait *= 2;
    }
  }
  return fail();
}

// Runs 16 passes in four stages of four: Test 1, Test 2, Test 1 to the changed address, Test 3.
// Within a stage the waits are 1, 2, 3 and 5 units, so with a unit of 100 ms a silent server costs
// 1.1 s per stage and 4.4 s in total. An answer skips the rest of its stage. The result is
// returned and also stored in the settings.
NatType stunNatType(uint16_t localPort, uint32_t* mappedIpOut, uint16_t* mappedPortOut, const uint8_t identity[6]) {
  std::lock_guard lk(g_lock);
  if (identity) {
    char txt[16];
    // Uses four of the six bytes in a fixed shuffled order: 00 11 22 33 44 55 gives "44225533". A
    // null identity keeps the earlier text.
    std::snprintf(txt, sizeof txt, "%02x%02x%02x%02x", identity[4], identity[2], identity[5], identity[3]);
    g_identity = txt;
  }
  const uint32_t srvIp = g_settings.serverIp;
  const uint16_t srvPort = g_settings.serverPort;
  const uint32_t unit = g_settings.waitUnitMs;
  const uint32_t localIp = g_settings.localIp;

  Fd sock(stunBindSocket(localPort, localIp));
  if (!sock.valid()) {
    log(kMod, kLogErr, "stunNatType: socket error:%d\n", errno);
    g_settings.natType = NatBlocked;
    return NatBlocked;
  }

  bool respI = false, respII = false, respI2 = false, respIII = false, sameIp = false;
  StunAddress mapped, changed;
  std::vector<StunTransactionId> sent;  // only answers to our own requests count
  static constexpr uint32_t kMult[4] = {1, 2, 3, 5};
  uint8_t buf[kStunBufferSize + 1];

  for (int pass = 0; pass < 16; ++pass) {
    auto probe = [&](uint32_t ip, uint16_t port, int test) {
      sent.push_back(stunSendProbe(sock.get(), ip, port, nullptr, nullptr, test));
    };
    if (pass < 4) {
      if (!respI) {
        log(kMod, kLogDebug, "STUN : Test Case 1\n");
        probe(srvIp, srvPort, STUN_TEST_1);
      }
    } else if (pass < 8) {
      if (!respII) {
        log(kMod, kLogDebug, "STUN : Test Case 2\n");
        probe(srvIp, srvPort, STUN_TEST_2);
      }
    } else if (pass < 12) {
      // This test needs the second server address, which comes from the first accepted answer to
      // Test 1. Without one, no probe is sent and respI2 normally stays false, which behind a NAT
      // that did not pass Test 2 ends as Undetermined.
      if (respI && !respI2 && changed.addr != 0 && changed.port != 0) {
        log(kMod, kLogDebug, "STUN : Test Case 1.2\n");
        probe(changed.addr, changed.port, STUN_TEST_1_CHANGED);
      }
    } else if (respI && respI2) {
      log(kMod, kLogDebug, "STUN : Test Case 3\n");
      probe(srvIp, srvPort, STUN_TEST_3);
    }

    // The wait takes place even when the stage sent nothing, so late answers to earlier probes can
    // still be picked up. Any datagram ends the pass, whether it counts or not.
    int r = waitReadable(sock.get(), static_cast<int>(unit * kMult[pass % 4]));
    if (r < 0) {
      log(kMod, kLogErr, "stunNatType: socket error:%d\n", errno);
      continue;
    }
    if (r == 0) continue;
    uint32_t fromIp = 0;
    uint16_t fromPort = 0;
    ssize_t n = recvDatagram(sock.get(), buf, sizeof buf, fromIp, fromPort);
    if (n < 0) {
      log(kMod, kLogErr, "stunNatType: socket error:%d\n", errno);
      continue;
    }
    StunMessage resp;
    if (!stunDecode(buf, static_cast<size_t>(n), resp) || resp.msgLength == 0) continue;
    bool ours = false;
    // Each probe has a fresh ID, so the answer may belong to an earlier pass; comparing with the
    // last ID alone would drop it.
    for (const auto& id : sent) ours = ours || sameId(id.bytes, resp.id);
    if (!ours) continue;
    // Jumps only go forward, so repeated answers cannot stretch the detection.
    auto jump = [&pass](int to) {
      if (pass < to) pass = to;
    };
    switch (stunTestOf(resp)) {
      case STUN_TEST_1:
        if (!respI) {
          respI = true;
          mapped = resp.mappedAddress;
          changed = resp.changedAddress;
        }
        // The loop increment follows, so 3 continues at pass 4, the first of the next stage. An
        // answer to Test 1 that arrives in pass 5 leaves pass alone.
        jump(3);
        break;
      case STUN_TEST_2:
        respII = true;
        jump(7);
        break;
      case STUN_TEST_1_CHANGED:
        respI2 = true;
        sameIp = resp.mappedAddress.addr == mapped.addr;
        jump(11);
        break;
      case STUN_TEST_3:
        respIII = true;
        pass = 16;
        break;
      default:
        log(kMod, kLogDebug, "---Invalid case!!!\n");
        break;
    }
  }

  log(kMod, kLogDebug, "STUN : LocalAddress=%s\n", dotted(localIp).c_str());
  // Compares with the configured local address, so that setting has to be the address the packets
  // really leave from.
  bool isNat = mapped.addr != localIp;
  // The outputs are written only when a NAT was found. Otherwise the caller's variables keep their
  // values, so set them beforehand.
  if (respI && isNat) {
    if (mappedIpOut) *mappedIpOut = mapped.addr;
    if (mappedPortOut) *mappedPortOut = mapped.port;
  }
  log(kMod, kLogDebug,
      "localIP=%lX,mappedIP=%lX,port=%d,respTestI=%d, respTestII=%d, isNat=%d,mappedIpSame=%d,respTestI2=%d,respTestIII=%d\n",
      static_cast<unsigned long>(localIp), static_cast<unsigned long>(mapped.addr), mapped.port, respI, respII, isNat,
      sameIp, respI2, respIII);
  NatType t = decide(respI, isNat, respII, respI2, sameIp, respIII);
  g_settings.natType = t;
  return t;
}

// Judges a single datagram without sending anything or changing the stored type. One message
// carries one test number, so only Test 1 can lead past Blocked: a mapped address equal to the
// local one gives Symmetric Firewall, a different one Undetermined.
NatType stunClassifyResponse(const uint8_t* buf, size_t len, uint32_t* mappedIpOut, uint16_t* mappedPortOut) {
  std::lock_guard lk(g_lock);
  StunMessage m;
  if (!stunDecode(buf, len, m) || m.msgLength == 0) return NatBlocked;
  int test = stunTestOf(m);
  bool respI = test == STUN_TEST_1, respII = test == STUN_TEST_2, respI2 = test == STUN_TEST_1_CHANGED,
       respIII = test == STUN_TEST_3;
  bool isNat = respI && m.mappedAddress.addr != g_settings.localIp;
  if (isNat) {
    if (mappedIpOut) *mappedIpOut = m.mappedAddress.addr;
    if (mappedPortOut) *mappedPortOut = m.mappedAddress.port;
  }
  return decide(respI, isNat, respII, respI2, false, respIII);
}

// Only builds the bytes, so the caller can send them over its own socket. The vector is empty if
// encoding failed.
std::vector<uint8_t> stunKeepAliveRequest(int testNum) {
  StunMessage req = stunMakeBindingRequest(testNum, nullptr);
  std::vector<uint8_t> out(kStunBufferSize);
  size_t n = stunEncode(req, out.data(), out.size());
  out.resize(n);
  return out;
}

bool stunAnswerRequest(int sock, const uint8_t* buf, size_t len, uint32_t srcIp, uint16_t srcPort) {
  std::lock_guard lk(g_lock);
  return answerRequest(sock, buf, len, srcIp, srcPort);
}

int64_t stunResolveServer(const char* host) {
  if (host == nullptr || *host == 0) return -1;
  in_addr a{};
  if (::inet_pton(AF_INET, host, &a) == 1) return ntohl(a.s_addr);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return -1;
  uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(res);
  return ip;
}
