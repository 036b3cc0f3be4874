/*
 * Finds the servers behind a service name with SRV queries, then turns their targets into IPv4
 * addresses. DnsInit has to succeed first, since g_usable gates the queries. DnsResolveService
 * opens a query set, which asks the configured servers in order through DnsGetHostByEither; that
 * builds the message, exchanges it over UDP, parses the reply and leaves the records in the
 * calling thread's slot. The set copies them, and they are sorted and looked up after g_lock has
 * been released.
 */
#include "net/dns.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>

#include "net_log.h"
#include "net_util.h"

using namespace orv::net;

// The map keeps its elements in place, so a slot pointer handed to one thread stays valid while
// other threads add slots of their own.
struct DnsServerContext {
  std::string server;
  std::string domain;
  uint16_t nextId = 0;
  int recursion = 1;
  int extraWaitMs = 30;
  int sends = 10;
  // One result slot per calling thread.
  std::map<std::thread::id, std::vector<DnsSrvEntry>> results;
};

// usable runs parallel to entries; records past the first kMaxUsable stay in entries but are never
// marked.
struct DnsQuerySet {
  std::string service;
  int kind = DNS_KIND_SRV;
  std::vector<DnsSrvEntry> entries;
  std::vector<bool> usable;
};

namespace {

constexpr uint32_t kMod = kLogModDns;
constexpr size_t kMaxUsable = 10;
constexpr size_t kMaxName = 255;
constexpr size_t kReplyMax = 512;

// Recursive because DnsOpenQuery holds it while calling DnsGetHostByEither, which locks it again.
std::recursive_mutex g_lock;
std::vector<std::unique_ptr<DnsServerContext>> g_servers;
bool g_usable = false;
int g_baseWaitMs = 3000;

// IPv4 only: AF_UNSPEC is narrowed to AF_INET and another family fails before getaddrinfo is
// called. That makes the sockaddr_in cast below valid. Only the first address of the list is used.
bool systemLookup(int family, const char* name, uint32_t* addr) {
  addrinfo hints{};
  hints.ai_family = family == AF_UNSPEC ? AF_INET : family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (hints.ai_family != AF_INET || ::getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return false;
  *addr = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(res);
  return true;
}
// Atomic because it is set and read without g_lock.
std::atomic<DnsHostLookup> g_lookup{systemLookup};

uint16_t randomId() {
  std::random_device rd;
  return static_cast<uint16_t>(rd());
}

// Splits "host[:port]" (port 53 when absent). An address with more than one colon is taken whole.
void splitServer(const std::string& text, std::string& host, std::string& port) {
  host = text;
  port = "53";
  size_t c = text.find(':');
  // "ns.local:5353" gives host "ns.local" and port "5353"; "::1" has a second colon, so it stays
  // whole with port 53.
  if (c != std::string::npos && text.find(':', c + 1) == std::string::npos) {
    host = text.substr(0, c);
    port = text.substr(c + 1);
  }
}

// One exchange: send the query, wait for one datagram. Returns the reply, empty on failure.
std::vector<uint8_t> dnsExchange(DnsServerContext& ctx, const std::vector<uint8_t>& query) {
  std::string host, port;
  splitServer(ctx.server, host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    log(kMod, kLogErr, "GetHostAddr() - can't gethostbyname\n");
    return {};
  }
  // Connecting the UDP socket makes the kernel pass up only datagrams from this server's address
  // and port, and lets send and recv report an unreachable port.
  Fd s(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol));
  bool connected = s.valid() && ::connect(s.get(), res->ai_addr, res->ai_addrlen) == 0;
  ::freeaddrinfo(res);
  if (!connected) return {};
  ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK);

  // Plain DNS over UDP keeps messages within 512 bytes, and the query carries no EDNS record that
  // would allow more.
  std::vector<uint8_t> reply(kReplyMax);
  for (int sent = 0; sent < ctx.sends; ++sent) {
    if (::send(s.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) {
      log(kMod, kLogErr, "DNS: recv() failed with error %d\n", errno);
      return {};
    }
    pollfd p{s.get(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, g_baseWaitMs + ctx.extraWaitMs);
    } while (r < 0 && errno == EINTR);
    // After a timeout the non-blocking recv fails with EAGAIN, so silence ends this exchange and
    // the caller decides about another. Without O_NONBLOCK it would hang here. Only an empty
    // datagram leads to a further send, up to ctx.sends.
    ssize_t n = ::recv(s.get(), reply.data(), reply.size(), 0);
    if (n < 0) {
      log(kMod, kLogErr, "DNS: recv() failed with error %d\n", errno);
      return {};
    }
    if (n >= 1) {
      reply.resize(static_cast<size_t>(n));
      return reply;
    }
    // An empty datagram: ask again.
  }
  return {};
}

// Steps over a (possibly compressed) name at off; false when it runs past the message.
bool skipName(const uint8_t* msg, size_t len, size_t& off) {
  while (off < len) {
    uint8_t l = msg[off];
    if (l == 0) {
      ++off;
      return true;
    }
    // A pointer is two bytes and always ends a name, so it is stepped over without being followed:
    // 03 'w' 'w' 'w' C0 0C takes 4 + 2 = 6 bytes.
    if ((l & 0xC0) == 0xC0) {
      if (off + 2 > len) return false;
      off += 2;
      return true;
    }
    if ((l & 0xC0) != 0) return false;
    // This may step past len; the loop condition then ends the walk with false.
    off += 1u + l;
  }
  return false;
}

// Expands the name at off, following compression pointers (bounded, loop-safe). The text is cut
// at 255 characters; the root name is ".".
bool readName(const uint8_t* msg, size_t len, size_t off, std::string& out) {
  out.clear();
  int jumps = 0;
  for (;;) {
    if (off >= len) return false;
    uint8_t l = msg[off];
    if (l == 0) break;
    if ((l & 0xC0) == 0xC0) {
      if (off + 2 > len || ++jumps > 64) return false;
      // The low six bits and the next byte form an offset from the start of the message: C0 0C
      // gives 12, the first byte after the header. The jump limit above stops pointers that form a
      // circle.
      size_t target = static_cast<size_t>(l & 0x3F) << 8 | msg[off + 1];
      if (target >= len) return false;
      off = target;
      continue;
    }
    if ((l & 0xC0) != 0 || off + 1 + l > len) return false;
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(msg + off + 1), l);
    // The walk goes on after the cut, so a malformed remainder still fails the name, while the
    // text never grows beyond 255 + 1 + 63 characters in between.
    if (out.size() > kMaxName) out.resize(kMaxName);
    off += 1u + l;
  }
  if (out.empty()) out = ".";
  return true;
}

}  // namespace

std::vector<uint8_t> DnsBuildQuery(uint16_t id, bool recursion, const std::string& name, uint16_t qtype) {
  std::vector<uint8_t> q(12, 0);
  wr16(&q[0], id);
  // 0x0100 is the recursion-desired flag. The header's answer, authority and additional counts
  // stay zero.
  wr16(&q[2], recursion ? 0x0100 : 0);
  wr16(&q[4], 1);
  size_t start = 0;
  size_t total = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t l = dot - start;
    // Rejects a leading dot and doubled dots. One trailing dot is accepted, because the loop ends
    // before an empty last label is seen.
    if (l == 0 || l > 63) return {};
    // Counts each label with its length byte, but not the closing zero: "_sip._udp.example.com"
    // gives 5 + 5 + 8 + 4 = 22.
    total += l + 1;
    if (total > kMaxName) return {};
    q.push_back(static_cast<uint8_t>(l));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  if (total == 0) return {};
  q.push_back(0);
  q.push_back(static_cast<uint8_t>(qtype >> 8));
  q.push_back(static_cast<uint8_t>(qtype));
  // These two bytes are the question's class, 1 for Internet.
  q.push_back(0);
  q.push_back(1);
  return q;
}

// Walks the message once: header, questions, then answer records, with a length check before each
// read. qtype is only logged. After DNS_PARSE_MALFORMED, out may still hold the records read
// before the bad one, so callers must go by the result code.
DnsParseResult DnsParseReply(const uint8_t* msg, size_t len, uint16_t qtype, std::vector<DnsSrvEntry>& out) {
  out.clear();
  log(kMod, kLogDebug, "DnsParseReply: eQueryType %d \n", qtype);
  if (msg == nullptr || len < 12) return DNS_PARSE_MALFORMED;
  uint16_t qd = rd16(msg + 4);
  uint16_t an = rd16(msg + 6);
  if (an == 0) {
    log(kMod, kLogErr, "DnsParseReply: NO ANSWER in RESPONSE \n");
    return DNS_PARSE_NO_ANSWER;
  }
  size_t off = 12;
  for (unsigned i = 0; i < qd; ++i) {
    if (!skipName(msg, len, off) || off + 4 > len) return DNS_PARSE_MALFORMED;
    off += 4;
  }
  for (unsigned i = 0; i < an; ++i) {
    log(kMod, kLogDebug, "DnsParseReply:poHere A %p\n", static_cast<const void*>(msg + off));
    // Ten fixed bytes follow the owner name: the type at 0, the data length at 8, and between them
    // the class and lifetime, which are not looked at.
    if (!skipName(msg, len, off) || off + 10 > len) return DNS_PARSE_MALFORMED;
    uint16_t type = rd16(msg + off);
    uint16_t rdlen = rd16(msg + off + 8);
    off += 10;
    if (off + rdlen > len) return DNS_PARSE_MALFORMED;
    size_t rdata = off;
    // Moves to the next record before this one is judged, so skipping a record and reading its
    // target through pointers both leave the walk in the right place.
    off += rdlen;
    // Only SRV data is read as SRV; anything else in the answer (an alias, say) is passed over.
    if (type != DNS_TYPE_SRV) continue;
    // Three 16-bit fields take six bytes and the shortest name, the root, takes one more.
    if (rdlen < 7) return DNS_PARSE_MALFORMED;
    DnsSrvEntry e;
    e.priority = rd16(msg + rdata);
    e.weight = rd16(msg + rdata + 2);
    e.port = rd16(msg + rdata + 4);
    // The target must start inside the record's data; pointers may lead anywhere in the message.
    if (!readName(msg, len, rdata + 6, e.target)) return DNS_PARSE_MALFORMED;
    log(kMod, kLogDebug, "DnsParseReply:Srv parsednsrep poHere %p::%s::%s::\n", static_cast<const void*>(msg + rdata),
        e.target.c_str(), "SRV");
    out.push_back(std::move(e));
  }
  // Answers without a single SRV record count as no answer too.
  if (out.empty()) return DNS_PARSE_NO_ANSWER;
  return DNS_PARSED;
}

int DnsInit(int count, const char* const* servers, const char* domain) {
  std::lock_guard lk(g_lock);
  // Cleared first, so a failed call leaves queries switched off even if an earlier one had
  // succeeded.
  g_usable = false;
  try {
    std::vector<std::unique_ptr<DnsServerContext>> ctxs;
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<DnsServerContext>();
      const char* text = servers ? servers[i] : nullptr;
      c->server = text ? std::string(text).substr(0, 64) : std::string();
      c->domain = domain ? domain : "";
      c->nextId = randomId();
      ctxs.push_back(std::move(c));
    }
    // Destroys the old contexts with their slots: pointers from DnsServer and DnsGetHostByEither
    // do not survive another DnsInit.
    g_servers = std::move(ctxs);
  } catch (const std::bad_alloc&) {
    log(kMod, kLogErr, "Insufficient Memory\n");
    return -1;
  }
  log(kMod, kLogDebug, "Recursion %d\n", 1);
  if (g_servers.empty() || g_servers.back()->server.empty()) {
    log(kMod, kLogErr, "Warning - Domain Name Server not set\n");
    return -2;
  }
  g_usable = true;
  return 0;
}

void DnsSetReplyWait(int baseMs) {
  std::lock_guard lk(g_lock);
  // A negative timeout would make poll() wait forever, so the base never drops below 0.
  g_baseWaitMs = baseMs < 0 ? 0 : baseMs;
}

void DnsSetHostLookup(DnsHostLookup lookup) { g_lookup = lookup ? lookup : systemLookup; }

DnsServerContext* DnsServer(int index) {
  std::lock_guard lk(g_lock);
  if (index < 0 || static_cast<size_t>(index) >= g_servers.size()) return nullptr;
  return g_servers[static_cast<size_t>(index)].get();
}

const std::vector<DnsSrvEntry>* DnsGetHostByEither(DnsServerContext* ctx, const std::string& nameIn, uint16_t qtype,
                                                   int* err) {
  std::lock_guard lk(g_lock);
  auto setErr = [err](int e) {
    if (err) *err = e;
  };
  if (!g_usable || ctx == nullptr || ctx->server.empty()) return nullptr;

  // The slot is emptied before the query goes out, so this thread's earlier result on ctx is gone
  // even when the new query fails.
  auto& slot = ctx->results[std::this_thread::get_id()];
  if (!slot.empty()) {
    log(kMod, kLogDebug, "free_hostent_members:REL1: %p (%d)\n", static_cast<void*>(slot.data()),
        static_cast<int>(slot.size()));
    log(kMod, kLogDebug, "free_hostent_members:REL2: %p (%d)\n", static_cast<void*>(&slot), 0);
    slot.clear();
  }

  std::string name = nameIn;
  // Only a name without dots gets the domain: "cam" with domain "example.com" becomes
  // "cam.example.com".
  if (name.find('.') == std::string::npos && !ctx->domain.empty()) name += "." + ctx->domain;
  uint16_t id = ctx->nextId++;
  bool rd = ctx->recursion == 1;
  std::vector<uint8_t> query = DnsBuildQuery(id, rd, name, qtype);
  log(kMod, kLogDebug, "DnsGetHostByEither:misc %d \n", rd ? 0x0100 : 0);
  log(kMod, kLogDebug, "DnsGetHostByEither:name '%s' len:%d\n", name.c_str(), static_cast<int>(name.size()));
  if (query.empty()) {
    log(kMod, kLogErr, "DnsGetHostByEither:ERROR\n");
    setErr(DNS_ERR_PARSE);
    return nullptr;
  }

  std::vector<uint8_t> reply;
  bool valid = false;
  // Silence, a socket failure or a reply with the wrong ID or no response bit uses up one
  // exchange, and the same message is sent again. An error code ends the query at once, since the
  // server did answer. The loop stops on the first valid reply, so reply still holds it
  // afterwards.
  for (int ex = 0; ex < 3 && !valid; ++ex) {
    reply = dnsExchange(*ctx, query);
    if (reply.empty()) continue;
    uint32_t head = reply.size() >= 4 ? rd32(reply.data()) : 0;
    if (reply.size() < 12 || rd16(reply.data()) != id || !(reply[2] & 0x80)) {
      log(kMod, kLogErr, "DnsGetHostByEither:Dns reply - invalid ID or response bit (%8lX)\n",
          static_cast<unsigned long>(head));
      continue;
    }
    int rcode = reply[3] & 0x0F;
    if (rcode != 0) {
      log(kMod, kLogErr, "DnsGetHostByEither:Response ERROR :RCODE %x \n", rcode);
      setErr(DNS_ERR_RCODE);
      return nullptr;
    }
    valid = true;
  }
  if (!valid) {
    log(kMod, kLogErr, "DnsGetHostByEither:Response ERROR: EDNSINVALIDREPLY \n");
    setErr(DNS_ERR_NO_VALID_REPLY);
    return nullptr;
  }
  // Bit 0x80 is the recursion-available flag: the next query to this server asks for recursion
  // only if it was set here.
  ctx->recursion = (reply[3] & 0x80) ? 1 : 0;
  log(kMod, kLogDebug, "DnsGetHostByEither:Recursion %d ", ctx->recursion);

  // Parsed into a local list and moved to the slot only on success, so a partly read reply never
  // shows up there.
  std::vector<DnsSrvEntry> entries;
  DnsParseResult pr = DnsParseReply(reply.data(), reply.size(), qtype, entries);
  log(kMod, kLogDebug, "DnsGetHostByEither:eParseReplyType %d\n", pr);
  if (pr != DNS_PARSED) {
    log(kMod, kLogWarn, "DnsGetHostByEither:Error eParseReplyType %d \n", pr);
    log(kMod, kLogErr, "DnsGetHostByEither:ERROR\n");
    setErr(pr == DNS_PARSE_NO_ANSWER ? DNS_ERR_NO_ANSWER : DNS_ERR_PARSE);
    return nullptr;
  }
  slot = std::move(entries);
  return &slot;
}

void DnsQuerySetDeleter::operator()(DnsQuerySet* q) const { delete q; }

DnsQuery DnsOpenQuery(const char* service, int kind, int* count) {
  std::lock_guard lk(g_lock);
  if (count) *count = 0;
  if (service == nullptr || kind != DNS_KIND_SRV) return nullptr;
  DnsQuery q(new DnsQuerySet);
  // Service names are cut to 50 characters before they are queried.
  q->service = std::string(service).substr(0, 50);
  q->kind = kind;
  log(kMod, kLogDebug, "DnsOpenQuery pxQuerySet->szService: %s %p \n", q->service.c_str(), static_cast<void*>(q.get()));
  const std::vector<DnsSrvEntry>* res = nullptr;
  // g_lock is held throughout, so DnsInit cannot replace the list during the loop. A failing
  // server, whatever its error, just passes the turn to the next.
  for (auto& ctx : g_servers) {
    int err = 0;
    res = DnsGetHostByEither(ctx.get(), q->service, DNS_TYPE_SRV, &err);
    if (res) break;
  }
  log(kMod, kLogDebug, "DnsOpenQuery bval %d\n", res != nullptr);
  if (!res) return nullptr;
  // A copy, because the thread's next query on that context empties the slot while the set may
  // still be in use.
  q->entries = *res;
  q->usable.assign(q->entries.size(), false);
  int n = 0;
  // With 12 records the first 10 in answer order are marked and *count becomes 10.
  for (size_t i = 0; i < q->entries.size() && i < kMaxUsable; ++i) {
    q->usable[i] = true;
    ++n;
    log(kMod, kLogDebug, "DnsOpenQuery bval %d lisy0_0x%x i=%d\n", 1, 0, static_cast<int>(i));
  }
  if (count) *count = n;
  return q;
}

int DnsReadQuery(const DnsQuerySet* q, DnsServiceRecord* out, int room) {
  std::lock_guard lk(g_lock);
  if (q == nullptr || out == nullptr) return 0;
  int n = 0;
  for (size_t i = 0; i < q->entries.size() && n < room; ++i) {
    if (!q->usable[i]) continue;
    const auto& e = q->entries[i];
    DnsServiceRecord& r = out[n++];
    r.kind = q->kind;
    r.priority = e.priority;
    r.weight = e.weight;
    r.port = e.port;
    r.target = e.target;
    log(kMod, kLogDebug, "DnsReadQuery SRV szServStringID %s\n", r.target.c_str());
    log(kMod, kLogDebug, "DnsReadQuery SRV  %hu\n", r.port);
  }
  return n;
}

// Takes ownership, so the caller's pointer is empty afterwards; an empty query is accepted. The
// explicit reset frees the set while the lock is held.
void DnsCloseQuery(DnsQuery q) {
  std::lock_guard lk(g_lock);
  log(kMod, kLogDebug, "DnsCloseQuery: %p\n", static_cast<void*>(q.get()));
  q.reset();
}

int DnsResolveService(int family, const char* service, std::string* target, uint32_t* addr, uint16_t* port,
                      std::vector<DnsServiceAddress>* all) {
  // Sized to kMaxUsable, so DnsReadQuery has room for every record it can deliver.
  std::vector<DnsServiceRecord> recs(kMaxUsable);
  int n = 0;
  try {
    int count = 0;
    DnsQuery q = DnsOpenQuery(service, DNS_KIND_SRV, &count);
    if (!q || count == 0) {
      DnsCloseQuery(std::move(q));
      return -2;
    }
    n = DnsReadQuery(q.get(), recs.data(), static_cast<int>(recs.size()));
    DnsCloseQuery(std::move(q));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  recs.resize(static_cast<size_t>(n));
  // Lower priority first, then higher weight; equal records keep their answer order.
  // Priority/weight pairs 10/5, 5/1, 10/60 become 5/1, 10/60, 10/5.
  std::stable_sort(recs.begin(), recs.end(), [](const DnsServiceRecord& a, const DnsServiceRecord& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.weight > b.weight;
  });

  std::vector<DnsServiceAddress> list;
  int pos = 0;
  for (const auto& r : recs) {
    std::string name = r.target.substr(0, r.target.find(':'));
    if (name == "." || name.empty()) continue;  // the service is not offered there
    log(kMod, kLogDebug, "  DNS Entry - Priority %d - %s@%s:%d\n", pos++, "", name.c_str(), r.port);
    list.push_back(DnsServiceAddress{name, r.port, 0});
  }

  int rc = -3;
  DnsHostLookup lookup = g_lookup.load();
  // The first target that resolves sets the outputs and rc. Without all the loop stops there; with
  // it the remaining targets are looked up too, and the rc test keeps them from replacing the
  // first. If the first of three fails and the others resolve, the second is returned and all gets
  // three entries, the first with address 0.
  for (auto& sa : list) {
    if (!lookup(family, sa.target.c_str(), &sa.addr)) continue;
    if (rc != 0) {
      rc = 0;
      if (target) *target = sa.target;
      if (addr) *addr = sa.addr;
      if (port) *port = sa.port;
      if (!all) break;
    }
  }
  // Also filled when nothing resolved (-3), but left untouched by the earlier returns of -1 and
  // -2.
  if (all) *all = std::move(list);
  return rc;
}
