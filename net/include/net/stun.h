// Classic STUN client (RFC 3489 with a few early TURN attributes): message codec, binding
// requests, public address discovery of one socket, NAT type detection and a small responder.
//
// Threads: every operation runs on the calling thread and blocks while it waits. The module
// state (settings, identity text, last transaction ID) sits behind one module
// lock, held for the whole of a detection, so calls from several threads never interleave.
// Addresses and ports crossing this interface are in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum NatType : int {
  NatCone = 0,
  NatRestricted = 1,
  NatPortRestricted = 2,
  NatSymmetric = 3,
  NatOpen = 4,
  NatBlocked = 5,
  NatUndetermined = 6,
  NatSymmetricFirewall = 7,
};

// The endpoint's log text for a detected type ("\nQDSip: NatType:Cone\n", ...).
const char* stunNatTypeText(NatType t);

struct StunSettings {
  uint32_t serverIp = 0;    // 0 = no server
  uint16_t serverPort = 3478;
  uint32_t waitUnitMs = 150;
  NatType natType = NatBlocked;  // written by stunNatType
  uint32_t localIp = 0;
};

void stunSetSettings(const StunSettings& s);
StunSettings stunGetSettings();

enum : uint16_t {
  STUN_BINDING_REQUEST = 0x0001,
  STUN_BINDING_RESPONSE = 0x0101,
  STUN_SHARED_SECRET_REQUEST = 0x0002,
};

enum : uint32_t { STUN_CHANGE_IP = 0x04, STUN_CHANGE_PORT = 0x02, STUN_MAGIC_COOKIE = 0x72C64BC6 };

struct StunAddress {
  uint16_t port = 0;
  uint32_t addr = 0;
};

struct StunMessage {
  uint16_t msgType = 0;
  uint16_t msgLength = 0;
  uint8_t id[16] = {};

  bool hasMappedAddress = false;
  StunAddress mappedAddress;
  bool hasResponseAddress = false;
  StunAddress responseAddress;
  bool hasChangeRequest = false;
  uint32_t changeRequest = 0;
  bool hasSourceAddress = false;
  StunAddress sourceAddress;
  bool hasChangedAddress = false;
  StunAddress changedAddress;
  bool hasUsername = false;
  std::string username;  // below 64 bytes on the wire
  bool hasPassword = false;
  std::string password;
  bool hasMessageIntegrity = false;
  uint8_t messageIntegrity[20] = {};
  bool hasErrorCode = false;
  uint8_t errorClass = 0;
  uint8_t errorNumber = 0;
  std::string errorReason;  // at most 63 characters kept
  bool hasUnknownAttributes = false;
  std::vector<uint16_t> unknownAttributes;
  bool hasReflectedFrom = false;
  StunAddress reflectedFrom;
  bool hasMode = false;
  uint32_t mode = 0;
  StunAddress modeAddress;  // present when (mode & 3) == 3
  bool hasLifeTime = false;
  uint32_t lifeTime = 0;
  bool hasAltServer = false;
  StunAddress altServer;
  bool hasMagicCookie = false;
  uint32_t magicCookie = 0;
  bool hasBandwidth = false;
  uint32_t bandwidth = 0;
  int moreAvailableCount = 0;  // at most two kept
  StunAddress moreAvailable[2];
};

constexpr size_t kStunBufferSize = 512;

// Decodes one datagram. Returns false (and logs why) for anything malformed.
bool stunDecode(const uint8_t* buf, size_t len, StunMessage& out);

// Encodes into at most kStunBufferSize bytes; returns the byte count (0 when it does not fit).
size_t stunEncode(const StunMessage& msg, uint8_t* buf, size_t cap, const char* password = nullptr);

// Test numbers: 1 plain, 2 change IP and port, 3 change port, 4 change IP, 10 plain to the
// changed address. Adding 0x80 reuses the previous transaction ID (a retransmission).
enum : int { STUN_TEST_1 = 1, STUN_TEST_2 = 2, STUN_TEST_3 = 3, STUN_TEST_4 = 4, STUN_TEST_1_CHANGED = 10,
             STUN_RETRANSMIT = 0x80 };

StunMessage stunMakeBindingRequest(int testNum, const char* username = nullptr);

// The test a response answers: the high four bits of byte 6 of its transaction ID.
inline int stunTestOf(const StunMessage& m) { return m.id[6] >> 4; }

struct StunTransactionId {
  uint8_t bytes[16] = {};
};

// Sends one binding request; returns its transaction ID. ok is set to whether every byte went out.
StunTransactionId stunSendProbe(int sock, uint32_t destIp, uint16_t destPort, const char* username,
                                const char* password, int testNum, bool* ok = nullptr);

// A UDP socket bound to the port and address (0 = any); -1 on failure.
int stunBindSocket(uint16_t port, uint32_t localIp);

// Learns the public address of sock. 1 with the mapped address when the server answered; else
// 0 with 0.0.0.0:0. srvIp 0 takes the server of the settings (then srvPort must be 0).
int stunQuickDetect(int sock, uint16_t srvPort, uint32_t srvIp, const char* username, const char* password,
                    uint32_t* mappedIp, uint16_t* mappedPort, int attempts);

// Full RFC 3489 NAT type detection from a socket bound to localPort. The mapped address is
// written only when it differs from the local address of the settings.
NatType stunNatType(uint16_t localPort, uint32_t* mappedIp, uint16_t* mappedPort, const uint8_t identity[6]);

// Judges the NAT type from one response (keep-alive); mapped address as for stunNatType.
NatType stunClassifyResponse(const uint8_t* buf, size_t len, uint32_t* mappedIp, uint16_t* mappedPort);

// An encoded binding request for the keep-alive; empty on failure.
std::vector<uint8_t> stunKeepAliveRequest(int testNum);

// Answers a binding request that arrived on sock from srcIp:srcPort. Returns true when a
// response was sent.
bool stunAnswerRequest(int sock, const uint8_t* buf, size_t len, uint32_t srcIp, uint16_t srcPort);

// Dotted IPv4 text or host name to an address in host order; -1 on failure.
int64_t stunResolveServer(const char* host);

// The identity text formed by the last detection ("" before the first).
std::string stunIdentityText();
