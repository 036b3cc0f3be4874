// The cameras' layer-2 discovery frames: Ethernet II, EtherType 0x7210, always 336 bytes
// (header included, no frame check sequence). Pure functions, no state, no I/O.
//
// Multi-byte numbers are big-endian on the wire, except the monitor-password switch of a set
// request, which goes low byte first. The five IPv4 addresses are kept in network byte order in
// every form (the four bytes in memory are the address, first octet first).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ubix {

constexpr size_t kFrameLen = 336;
constexpr uint16_t kEtherType = 0x7210;

using Mac = std::array<uint8_t, 6>;
using Frame = std::array<uint8_t, kFrameLen>;

// Byte 15 of every frame.
enum FrameKind : uint8_t {
    kScanRequest = 0,
    kScanReply = 1,
    kNetworkSet = 2,
    kSetAccepted = 3,
    kSetRefused = 4,
    kPasswordSet = 5,
};

// Field offsets and widths.
namespace off {
constexpr size_t kDst = 0, kSrc = 6, kType = 12, kSetFlag = 14, kKind = 15;
constexpr size_t kIp = 16, kNetmask = 20, kGateway = 24, kDns1 = 28, kDns2 = 32;
constexpr size_t kHttpPort = 36, kRtspPort = 38, kSipPort = 40, kModelNo = 42;
constexpr size_t kSipContactUrl = 44, kHostname = 108, kStreamMode = 128;
constexpr size_t kPppoeUser = 132, kPppoePassword = 197, kInfoVersion = 262;
constexpr size_t kPasswordEnable = 266, kPassword = 268;
}  // namespace off
constexpr size_t kUrlLen = 64, kHostnameLen = 20, kPppoeLen = 64, kPasswordLen = 64;

// A fixed-width text field: bytes padded with NUL, no terminator when full.
template <size_t N>
struct TextField {
    std::array<char, N> bytes{};
    // The bytes up to the first NUL (at most N).
    std::string str() const;
    // Zero-fills the field and copies at most N bytes.
    void set(std::string_view s);
    bool operator==(const TextField&) const = default;
};

// One camera's settings as a frame carries them, numbers in host order.
struct CameraRecord {
    Mac dst{};
    Mac src{};
    uint8_t setFlag = 0;
    uint8_t messageID = 0;
    uint32_t ip_addr = 0, netmask = 0, gateway = 0, primary_dns = 0, secondary_dns = 0;
    uint16_t http_port = 0, rtsp_port = 0, sip_port = 0, model_no = 0;
    TextField<kUrlLen> sip_contact_url;
    TextField<kHostnameLen> hostname;
    uint32_t stream_mode = 0;
    TextField<kPppoeLen> pppoe_username;
    TextField<kPppoeLen> pppoe_password;
    std::array<uint8_t, 4> info_version{};
    uint16_t Client_Pssword_Enable = 0;
    TextField<kPasswordLen> Client_Pssword;
    bool operator==(const CameraRecord&) const = default;
};

// The broadcast scan request: FF..FF, the adapter's MAC, 72 10, set flag 0, kind 0, zeros.
Frame buildScanRequest(const Mac& adapter);

// Fills `frame` (the send buffer, holding the previous frame sent) with a set request built from
// `rec`: destination rec.dst, source `adapter`, set flag 1, kind 5 when rec.messageID is 5 and 2
// otherwise. A port or model_no of 0, and a password switch above 1, leave their two bytes as they
// were in the previous frame; info_version goes out as zeros.
void buildSetRequest(const CameraRecord& rec, const Mac& adapter, Frame& frame);

// A received frame. Frames of at most kFrameLen bytes with the EtherType in bytes 12-13 are
// decoded, a shorter one as if padded with zero bytes to kFrameLen; anything else gives nullopt.
// Replies carry the password switch big-endian.
struct Received {
    FrameKind kind;
    CameraRecord rec;
};
std::optional<Received> decodeFrame(const uint8_t* data, size_t len);

// Encodes a record as a camera would send it (switch big-endian): used by peers and tests.
Frame encodeReply(const CameraRecord& rec, FrameKind kind);

// "%02X-%02X-%02X-%02X-%02X-%02X".
std::string macText(const Mac& m);
// Splits at '-' and ','; the first two characters of each of the first six pieces are read as a
// hexadecimal byte (either case; reading stops at the first non-hexadecimal character). Missing
// pieces give zero bytes.
Mac parseMac(std::string_view text);

}  // namespace ubix
