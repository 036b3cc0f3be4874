// DNS SRV resolver (RFC 1035 messages over UDP, RFC 2782 SRV records).
//
// Any thread may resolve. One module lock serialises the queries, so one query at a time
// reaches the network; each calling thread has its own result slot, released by its next query.
// A query against a silent server blocks the caller for about 9 seconds (three exchanges of
// 3.03 s), so callers keep it off the GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum : int { DNS_KIND_SRV = 1 };
enum : uint16_t { DNS_TYPE_SRV = 33 };

// Error numbers left by DnsGetHostByEither.
enum : int {
  DNS_ERR_NO_VALID_REPLY = 177,  // no valid reply after three exchanges
  DNS_ERR_PARSE = 179,           // reply unusable for another reason
  DNS_ERR_NO_ANSWER = 180,       // reply unusable, among them one without answers
  DNS_ERR_RCODE = 181,           // the server returned an error code
};

struct DnsSrvEntry {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;  // at most 255 characters
};

// A parsed reply's answers; nullopt-like failure is reported by the result code.
enum DnsParseResult : int { DNS_PARSED = 0, DNS_PARSE_NO_ANSWER = 1, DNS_PARSE_MALFORMED = 2 };
DnsParseResult DnsParseReply(const uint8_t* reply, size_t len, uint16_t qtype, std::vector<DnsSrvEntry>& out);

// Builds the query message (header, one question) for name; empty when the name cannot be encoded.
std::vector<uint8_t> DnsBuildQuery(uint16_t id, bool recursion, const std::string& name, uint16_t qtype);

// Servers as "host" (port 53) or "host:port". Returns 0, -1 (out of memory) or -2 (no server).
int DnsInit(int count, const char* const* servers, const char* domain);

// Milliseconds of the base reply wait (3000 unless changed; the extra 30 ms are added).
void DnsSetReplyWait(int baseMs);

struct DnsServerContext;
// The result record of the calling thread's last query on ctx, or nullptr with *err set.
const std::vector<DnsSrvEntry>* DnsGetHostByEither(DnsServerContext* ctx, const std::string& name, uint16_t qtype,
                                                   int* err);
// The configured contexts (for DnsGetHostByEither); nullptr past the end.
DnsServerContext* DnsServer(int index);

struct DnsServiceRecord {
  int kind = DNS_KIND_SRV;
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
};

struct DnsQuerySet;
struct DnsQuerySetDeleter {
  void operator()(DnsQuerySet* q) const;
};
using DnsQuery = std::unique_ptr<DnsQuerySet, DnsQuerySetDeleter>;

// Queries each server in turn; nullptr when none answered. *count gets the usable records (max 10).
DnsQuery DnsOpenQuery(const char* service, int kind, int* count);
// Copies the usable records in answer order; returns how many were written.
int DnsReadQuery(const DnsQuerySet* q, DnsServiceRecord* out, int room);
void DnsCloseQuery(DnsQuery q);

struct DnsServiceAddress {
  std::string target;
  uint16_t port = 0;
  uint32_t addr = 0;  // IPv4, host order; 0 when the target did not resolve
};

// Resolves a target name to an IPv4 address (host order) for the given family; true when found.
// The default uses the platform's getaddrinfo; the application may hand in the stack's host lookup.
using DnsHostLookup = bool (*)(int family, const char* name, uint32_t* addr);
void DnsSetHostLookup(DnsHostLookup lookup);

// Finds the service's servers and returns the first target that resolves: 0 found, -1 out of
// memory, -2 no SRV records, -3 no target resolved. all (optional) receives every service
// address in the order tried.
int DnsResolveService(int family, const char* service, std::string* target, uint32_t* addr, uint16_t* port,
                      std::vector<DnsServiceAddress>* all = nullptr);
