/*
 * Checks the discovery frame format byte for byte, without a socket or a privilege. Records go
 * through buildSetRequest into a frame the caller owns, and through encodeReply and decodeFrame in
 * the other direction, with the expected bytes written out as literals. The two directions differ:
 * a set request stores the password switch low byte first, a reply high byte first.
 * buildSetRequest does not clear its buffer, so what the frame held before the call is part of the
 * result.
 */
#include "ubix/frame.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

using namespace ubix;

namespace {
const Mac kPc{0x02, 0, 0, 0x31, 0, 1};
const Mac kCam{0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E};

// Copies n bytes starting at offset at. There is no bounds check, so at + n must stay within the
// 336 bytes of a frame.
std::vector<uint8_t> bytes(const Frame& f, size_t at, size_t n) { return {f.begin() + long(at), f.begin() + long(at + n)}; }
}  // namespace

TEST(Frame, ScanRequestIsHeaderThenZeros)
{
    Frame f = buildScanRequest(kPc);
    EXPECT_EQ(bytes(f, 0, 16), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0x31, 0, 1, 0x72, 0x10, 0, 0}));
    EXPECT_EQ(bytes(f, 16, 320), std::vector<uint8_t>(320, 0));
}

TEST(Frame, SetRequestLayout)
{
    CameraRecord r;
    r.dst = kCam;
    r.messageID = 7;   // anything but 5 is a network set
    // inet_addr already gives network byte order, so the address lands in the frame as C0 A8 00
    // 64, while ports, model and stream mode are host numbers that come out high byte first.
    r.ip_addr = inet_addr("192.168.0.100");
    r.http_port = 80;
    r.model_no = 2;
    r.stream_mode = 0x01020304;
    r.hostname.set("a-very-long-host-name-over-twenty");
    r.pppoe_password.set("pppoe");
    // Nonzero on purpose: a set request leaves the version field alone, so the zeros of the fresh
    // frame must still be there afterwards.
    r.info_version = {9, 9, 9, 9};
    r.Client_Pssword_Enable = 1;
    r.Client_Pssword.set("12345");
    Frame f{};
    buildSetRequest(r, kPc, f);
    EXPECT_EQ(bytes(f, 0, 16), (std::vector<uint8_t>{0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x02, 0, 0, 0x31, 0, 1, 0x72, 0x10, 1, kNetworkSet}));
    EXPECT_EQ(bytes(f, off::kIp, 4), (std::vector<uint8_t>{0xC0, 0xA8, 0x00, 0x64}));
    EXPECT_EQ(bytes(f, off::kHttpPort, 2), (std::vector<uint8_t>{0x00, 0x50}));
    EXPECT_EQ(bytes(f, off::kModelNo, 2), (std::vector<uint8_t>{0x00, 0x02}));
    EXPECT_EQ(bytes(f, off::kStreamMode, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // The field holds 20 bytes and the name is longer, so it is cut after "nam" and no terminator
    // fits; hence the explicit range instead of reading a C string.
    EXPECT_EQ(std::string(f.begin() + off::kHostname, f.begin() + off::kHostname + 20), "a-very-long-host-nam");
    EXPECT_EQ(f[off::kSipContactUrl], 0);   // the hostname did not spill over its field
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[off::kPppoePassword])), "pppoe");
    EXPECT_EQ(bytes(f, off::kInfoVersion, 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(bytes(f, off::kPasswordEnable, 2), (std::vector<uint8_t>{0x01, 0x00}));   // low byte first
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[off::kPassword])), "12345");
}

TEST(Frame, SetRequestKindByMessageId)
{
    const std::pair<uint8_t, uint8_t> cases[] = {{5, kPasswordSet}, {2, kNetworkSet}, {3, kNetworkSet}, {0, kNetworkSet}, {255, kNetworkSet}};
    for (auto [id, kind] : cases) {
        CameraRecord r;
        r.messageID = id;
        Frame f{};
        buildSetRequest(r, kPc, f);
        EXPECT_EQ(f[off::kKind], kind) << int(id);
    }
}

// A zero port, a zero model or a switch value of 7 writes nothing, so a reused frame still carries
// the earlier request's values: 8080 stays 1F 90 and 5062 stays 13 C6.
TEST(Frame, ZeroPortsAndBadSwitchKeepThePreviousBytes)
{
    Frame f{};
    CameraRecord first;
    first.http_port = 8080;
    first.sip_port = 5062;
    first.model_no = 1;
    first.Client_Pssword_Enable = 1;
    buildSetRequest(first, kPc, f);
    CameraRecord second;    // ports and model 0, switch 7
    second.Client_Pssword_Enable = 7;
    buildSetRequest(second, kPc, f);
    EXPECT_EQ(bytes(f, off::kHttpPort, 2), (std::vector<uint8_t>{0x1F, 0x90}));
    EXPECT_EQ(bytes(f, off::kSipPort, 2), (std::vector<uint8_t>{0x13, 0xC6}));
    EXPECT_EQ(bytes(f, off::kModelNo, 2), (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(bytes(f, off::kPasswordEnable, 2), (std::vector<uint8_t>{1, 0}));
    // after a scan request in the same buffer they are zero
    f = buildScanRequest(kPc);
    buildSetRequest(second, kPc, f);
    EXPECT_EQ(bytes(f, off::kHttpPort, 8), std::vector<uint8_t>(8, 0));
}

TEST(Frame, DecodeReply)
{
    Frame f{};
    f[off::kType] = 0x72;
    f[off::kType + 1] = 0x10;
    f[off::kKind] = kScanReply;
    std::copy(kCam.begin(), kCam.end(), f.begin() + off::kSrc);
    const uint8_t ip[] = {0xC0, 0xA8, 0x00, 0x64};
    std::copy(ip, ip + 4, f.begin() + off::kIp);
    f[off::kHttpPort + 1] = 0x50;
    f[off::kPasswordEnable + 1] = 1;   // big-endian in replies
    std::fill_n(f.begin() + off::kHostname, 20, 'h');   // full field, no terminator
    auto got = decodeFrame(f.data(), f.size());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, kScanReply);
    EXPECT_EQ(got->rec.src, kCam);
    in_addr a{got->rec.ip_addr};
    EXPECT_STREQ(inet_ntoa(a), "192.168.0.100");
    EXPECT_EQ(got->rec.http_port, 80);
    EXPECT_EQ(got->rec.Client_Pssword_Enable, 1);
    // The text ends at the field's 20 bytes even when no zero byte follows the last character.
    EXPECT_EQ(got->rec.hostname.str(), std::string(20, 'h'));
    // a reply encodes back to the same bytes
    EXPECT_EQ(encodeReply(got->rec, kScanReply), f);
}

TEST(Frame, DecodeRejectsWrongTypeAndLength)
{
    Frame f = buildScanRequest(kPc);
    f[off::kKind] = kScanReply;
    // The same frame passes first, so the refusals below come from the length or the EtherType
    // alone.
    EXPECT_TRUE(decodeFrame(f.data(), f.size()));
    std::vector<uint8_t> longer(f.begin(), f.end());
    longer.push_back(0);
    EXPECT_FALSE(decodeFrame(longer.data(), longer.size()));
    // The EtherType takes bytes 12 and 13, so 14 bytes are needed before it can be compared.
    EXPECT_FALSE(decodeFrame(f.data(), 13));    // the EtherType cut off
    EXPECT_FALSE(decodeFrame(nullptr, 0));
    f[off::kType + 1] = 0x11;
    EXPECT_FALSE(decodeFrame(f.data(), f.size()));
}

// A reply shorter than 336 bytes reads as if padded with zeros: the fields it carries, zero for
// the rest, and the bytes past its end never read.
TEST(Frame, ShortReplyIsReadZeroPadded)
{
    CameraRecord r;
    r.src = kCam;
    r.ip_addr = inet_addr("192.168.0.100");
    r.http_port = 80;
    r.hostname.set("cam-host");
    r.Client_Pssword_Enable = 1;
    r.Client_Pssword.set("4321");
    const Frame full = encodeReply(r, kScanReply);
    // The lengths run from the bare 16-byte header, whose last byte is the kind, to one byte short
    // of a full frame. The flags say which texts arrive whole; cuts inside a text leave its start,
    // "cam" after 3 bytes and "43" after 2.
    const struct {
        size_t len;
        bool hostname, password;
    } cases[] = {{16, false, false}, {60, false, false}, {off::kHostname + 3, false, false},
                 {off::kStreamMode, true, false}, {off::kPassword + 2, true, false}, {kFrameLen - 1, true, true}};
    for (const auto& c : cases) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + long(c.len));    // exactly c.len bytes on the heap
        auto got = decodeFrame(cut.data(), cut.size());
        ASSERT_TRUE(got) << c.len;
        EXPECT_EQ(got->kind, kScanReply);
        EXPECT_EQ(got->rec.src, kCam);
        EXPECT_EQ(got->rec.ip_addr, c.len >= off::kNetmask ? r.ip_addr : 0u) << c.len;
        EXPECT_EQ(got->rec.http_port, c.len >= off::kRtspPort ? 80 : 0) << c.len;
        EXPECT_EQ(got->rec.hostname.str(), c.hostname ? "cam-host" : c.len > off::kHostname ? "cam" : "") << c.len;
        EXPECT_EQ(got->rec.Client_Pssword.str(), c.password ? "4321" : c.len > off::kPassword ? "43" : "") << c.len;
        // The switch is big-endian here, so its 1 sits in the second byte and reads as 0 until
        // that byte is included.
        EXPECT_EQ(got->rec.Client_Pssword_Enable, c.len > off::kPasswordEnable + 1 ? 1 : 0) << c.len;
    }
}

// Pieces end at a dash or a comma, and at most two characters of each count. Missing or non-hex
// pieces become 00, a single digit such as "1" becomes 01, and a seventh piece is ignored.
TEST(Frame, MacTexts)
{
    const std::pair<const char*, const char*> cases[] = {
        {"0a-1B-2c-3D-4e-5F", "0A-1B-2C-3D-4E-5F"},
        {"0a,1B,2c,3D,4e,5F", "0A-1B-2C-3D-4E-5F"},
        {"0a1-1B-2c-3D-4e-5Fxyz", "0A-1B-2C-3D-4E-5F"},   // two characters of each piece
        {"0a-1B-2c", "0A-1B-2C-00-00-00"},
        {"", "00-00-00-00-00-00"},
        {"zz-1-2c-3D-4e-5F-66", "00-01-2C-3D-4E-5F"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(macText(parseMac(in)), out) << in;
}
