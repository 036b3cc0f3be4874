/*
 * Converts between CameraRecord and the fixed-length Ethernet frame. Each field sits at its offset
 * from off::, numbers with the high byte first, IPv4 addresses as raw bytes and texts in
 * fixed-width fields padded with zeros. Requests and replies share putHeader() and putBody(); they
 * differ in the ports, the model number and the password switch, which a set request may leave as
 * they were in the caller's frame. The MAC text helpers at the end serve the property interface.
 */
#include "ubix/frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ubix {
namespace {

// High byte first whatever the host's byte order: 0x02 0x2A gives 554.
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened before the shift, so the top one cannot land in the sign bit of an int.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v); }
// Addresses stay in network order: the bytes are copied as they are.
uint32_t getAddr(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
void putAddr(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// All N bytes are copied, including any after the first zero.
template <size_t N>
void getText(TextField<N>& f, const uint8_t* p) { std::memcpy(f.bytes.data(), p, N); }
template <size_t N>
void putText(uint8_t* p, const TextField<N>& f) { std::memcpy(p, f.bytes.data(), N); }

void putHeader(Frame& f, const Mac& dst, const Mac& src)
{
    std::copy(dst.begin(), dst.end(), f.begin() + off::kDst);
    std::copy(src.begin(), src.end(), f.begin() + off::kSrc);
    put16(&f[off::kType], kEtherType);
}

// Everything from byte 16 on except the ports, model_no and the switch, whose "keep the previous
// bytes" rule differs between requests and replies.
void putBody(Frame& f, const CameraRecord& r)
{
    putAddr(&f[off::kIp], r.ip_addr);
    putAddr(&f[off::kNetmask], r.netmask);
    putAddr(&f[off::kGateway], r.gateway);
    putAddr(&f[off::kDns1], r.primary_dns);
    putAddr(&f[off::kDns2], r.secondary_dns);
    putText(&f[off::kSipContactUrl], r.sip_contact_url);
    putText(&f[off::kHostname], r.hostname);
    put32(&f[off::kStreamMode], r.stream_mode);
    putText(&f[off::kPppoeUser], r.pppoe_username);
    putText(&f[off::kPppoePassword], r.pppoe_password);
    putText(&f[off::kPassword], r.Client_Pssword);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// A field filled to its full width has no terminating zero, so the search is bounded by the array.
template <size_t N>
std::string TextField<N>::str() const
{
    auto end = std::find(bytes.begin(), bytes.end(), '\0');
    return std::string(bytes.begin(), end);
}

// Longer text is cut to N bytes and then has no terminating zero. Clearing first removes the rest
// of a longer earlier value.
template <size_t N>
void TextField<N>::set(std::string_view s)
{
    bytes.fill('\0');
    std::memcpy(bytes.data(), s.data(), std::min(N, s.size()));
}

// The member templates are defined in this source file, so each field width in use must be
// instantiated here or linking fails.
template struct TextField<kUrlLen>;
template struct TextField<kHostnameLen>;

// Starts from a zeroed frame, so nothing from an earlier request is broadcast.
Frame buildScanRequest(const Mac& adapter)
{
    Frame f{};
    putHeader(f, Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, adapter);
    f[off::kSetFlag] = 0;
    f[off::kKind] = kScanRequest;
    return f;
}

// Writes over the caller's frame instead of a new one, because zero ports, a zero model_no and a
// switch above 1 mean that the bytes already there stay.
void buildSetRequest(const CameraRecord& r, const Mac& adapter, Frame& f)
{
    putHeader(f, r.dst, adapter);
    f[off::kSetFlag] = 1;
    // Any messageID other than kPasswordSet sends a network request. The body is filled in the
    // same way for both kinds.
    f[off::kKind] = r.messageID == kPasswordSet ? kPasswordSet : kNetworkSet;
    putBody(f, r);
    const std::pair<size_t, uint16_t> nums[] = {{off::kHttpPort, r.http_port},
                                                {off::kRtspPort, r.rtsp_port},
                                                {off::kSipPort, r.sip_port},
                                                {off::kModelNo, r.model_no}};
    for (auto [o, v] : nums)
        if (v != 0) put16(&f[o], v);
    std::fill_n(&f[off::kInfoVersion], 4, 0);
    if (r.Client_Pssword_Enable <= 1) {
        f[off::kPasswordEnable] = uint8_t(r.Client_Pssword_Enable);
        f[off::kPasswordEnable + 1] = uint8_t(r.Client_Pssword_Enable >> 8);
    }
}

std::optional<Received> decodeFrame(const uint8_t* data, size_t len)
{
    // A frame shorter than the layout is read as if padded with zero bytes; a longer one is not
    // one of ours.
    if (data == nullptr || len > kFrameLen) return std::nullopt;
    Frame padded{};
    std::copy_n(data, len, padded.begin());
    const uint8_t* d = padded.data();
    // Input too short to reach the type field reads as zero there and is rejected.
    if (get16(d + off::kType) != kEtherType) return std::nullopt;
    // The kind is not checked; handleFrame() ignores values it does not know.
    Received out{FrameKind(d[off::kKind]), {}};
    CameraRecord& r = out.rec;
    std::copy_n(d + off::kDst, 6, r.dst.begin());
    std::copy_n(d + off::kSrc, 6, r.src.begin());
    r.setFlag = d[off::kSetFlag];
    r.messageID = d[off::kKind];
    r.ip_addr = getAddr(d + off::kIp);
    r.netmask = getAddr(d + off::kNetmask);
    r.gateway = getAddr(d + off::kGateway);
    r.primary_dns = getAddr(d + off::kDns1);
    r.secondary_dns = getAddr(d + off::kDns2);
    r.http_port = get16(d + off::kHttpPort);
    r.rtsp_port = get16(d + off::kRtspPort);
    r.sip_port = get16(d + off::kSipPort);
    r.model_no = get16(d + off::kModelNo);
    getText(r.sip_contact_url, d + off::kSipContactUrl);
    getText(r.hostname, d + off::kHostname);
    r.stream_mode = get32(d + off::kStreamMode);
    getText(r.pppoe_username, d + off::kPppoeUser);
    getText(r.pppoe_password, d + off::kPppoePassword);
    std::copy_n(d + off::kInfoVersion, 4, r.info_version.begin());
    r.Client_Pssword_Enable = get16(d + off::kPasswordEnable);
    getText(r.Client_Pssword, d + off::kPassword);
    return out;
}

// Writes every field, zeros included, so decodeFrame() gets the same values back. dst and src are
// used as they stand, not swapped.
Frame encodeReply(const CameraRecord& r, FrameKind kind)
{
    Frame f{};
    putHeader(f, r.dst, r.src);
    f[off::kSetFlag] = r.setFlag;
    f[off::kKind] = kind;
    putBody(f, r);
    put16(&f[off::kHttpPort], r.http_port);
    put16(&f[off::kRtspPort], r.rtsp_port);
    put16(&f[off::kSipPort], r.sip_port);
    put16(&f[off::kModelNo], r.model_no);
    std::copy(r.info_version.begin(), r.info_version.end(), f.begin() + off::kInfoVersion);
    put16(&f[off::kPasswordEnable], r.Client_Pssword_Enable);
    return f;
}

std::string macText(const Mac& m)
{
    // Six pairs and five dashes make 17 characters, plus the terminating zero.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// Never fails: missing or unreadable parts become 0 and parts after the sixth are ignored. "1-2"
// gives 01-02-00-00-00-00.
Mac parseMac(std::string_view text)
{
    Mac m{};
    size_t piece = 0, pos = 0;
    while (piece < m.size() && pos <= text.size()) {
        size_t end = text.find_first_of("-,", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view p = text.substr(pos, end - pos);
        int v = 0;
        // At most two digits count per part and the first other character ends it, so "ABC" gives
        // 0xAB.
        for (size_t i = 0; i < 2 && i < p.size(); ++i) {
            int h = hexDigit(p[i]);
            if (h < 0) break;
            v = v * 16 + h;
        }
        m[piece++] = uint8_t(v);
        if (end == text.size()) break;
        pos = end + 1;
    }
    return m;
}

}  // namespace ubix
