#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/g711.h"
#include "media/g729.h"
#include "media_test_util.h"

namespace orv::media {
namespace {

using test::ScratchDir;

std::vector<int16_t> everySample() {
  std::vector<int16_t> pcm(65536);
  for (int i = 0; i < 65536; ++i) pcm[i] = static_cast<int16_t>(i - 32768);
  return pcm;
}

struct LawCase {
  const char* codec;  // ffmpeg encoder and raw format name
  const char* format;
  void (*encode)(const int16_t*, size_t, uint8_t*);
  void (*decode)(const uint8_t*, size_t, int16_t*);
};

class G711AgainstFfmpeg : public ::testing::TestWithParam<LawCase> {};

// Every 16-bit sample value is encoded by ffmpeg and by us; every code is decoded by both.
TEST_P(G711AgainstFfmpeg, EncodeAndDecodeMatchFfmpeg) {
  if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const LawCase& c = GetParam();
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());

  auto pcm = everySample();
  ASSERT_TRUE(test::writeFile(dir.file("in.raw"), pcm.data(), pcm.size() * 2));
  ASSERT_EQ(0, test::run(std::string("ffmpeg -y -f s16le -ar 8000 -ac 1 -i ") + dir.file("in.raw") +
                         " -c:a " + c.codec + " -f " + c.format + " " + dir.file("out.law")));
  auto theirs = test::readFile(dir.file("out.law"));
  std::vector<uint8_t> ours(pcm.size());
  c.encode(pcm.data(), pcm.size(), ours.data());
  ASSERT_EQ(theirs.size(), ours.size());
  // ffmpeg picks the nearest reconstruction level; the recommendation's decision levels differ
  // from that only at the segment edges and exact ties. There both codes must be the two
  // levels around the sample, and such samples must stay rare.
  size_t mismatches = 0, notNeighbours = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] == theirs[i]) continue;
    ++mismatches;
    int16_t a = 0, b = 0;
    c.decode(&ours[i], 1, &a);
    c.decode(&theirs[i], 1, &b);
    if (pcm[i] < std::min(a, b) || pcm[i] > std::max(a, b)) ++notNeighbours;
  }
  EXPECT_EQ(0u, notNeighbours);
  EXPECT_LT(mismatches, ours.size() / 50);

  std::vector<uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(test::writeFile(dir.file("codes.law"), codes.data(), codes.size()));
  ASSERT_EQ(0, test::run(std::string("ffmpeg -y -f ") + c.format + " -ar 8000 -ac 1 -i " +
                         dir.file("codes.law") + " -f s16le " + dir.file("dec.raw")));
  auto dec = test::readFile(dir.file("dec.raw"));
  ASSERT_EQ(512u, dec.size());
  std::vector<int16_t> ourDec(256);
  c.decode(codes.data(), codes.size(), ourDec.data());
  EXPECT_EQ(0, std::memcmp(dec.data(), ourDec.data(), 512));
}

INSTANTIATE_TEST_SUITE_P(Laws, G711AgainstFfmpeg,
                         ::testing::Values(LawCase{"pcm_alaw", "alaw", alawEncode, alawDecode},
                                           LawCase{"pcm_mulaw", "mulaw", ulawEncode, ulawDecode}),
                         [](const auto& info) { return std::string(info.param.format); });

TEST(G711, KnownCodesOfTheRecommendation) {
  EXPECT_EQ(0xD5, linearToAlaw(0));     // A-law zero with the alternate-bit inversion
  EXPECT_EQ(0xFF, linearToUlaw(0));     // mu-law zero
  EXPECT_EQ(0x80, linearToUlaw(32767)); // clipped at 8159 in the 14-bit domain
  EXPECT_EQ(0x00, linearToUlaw(-32768));
  EXPECT_EQ(32124, ulawToLinear(0x80));
  EXPECT_EQ(-32256, alawToLinear(0x2A));
}

// A 400 Hz tone goes through bcg729 and comes back with its energy and pitch.
TEST(G729, RoundTripKeepsATone) {
  G729Encoder enc;
  G729Decoder dec;
  ASSERT_TRUE(enc.valid());
  ASSERT_TRUE(dec.valid());
  const int frames = 50;
  std::vector<int16_t> in(frames * kG729FrameSamples), out(in.size());
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 400 * static_cast<double>(i) / 8000));
  for (int f = 0; f < frames; ++f) {
    uint8_t bits[kG729FrameBytes];
    enc.encodeFrame(&in[f * kG729FrameSamples], bits);
    dec.decodeFrame(bits, &out[f * kG729FrameSamples]);
  }
  // Skip the start-up frames; compare energy and the correlation at the best small lag.
  double eIn = 0, eOut = 0;
  for (size_t i = 1600; i < in.size(); ++i) {
    eIn += double(in[i]) * in[i];
    eOut += double(out[i]) * out[i];
  }
  EXPECT_GT(eOut, 0.1 * eIn);
  EXPECT_LT(eOut, 4.0 * eIn);
  double best = 0;
  for (int lag = 0; lag < 40; ++lag) {
    double num = 0;
    for (size_t i = 1600; i + lag < in.size(); ++i) num += double(in[i]) * out[i + lag];
    best = std::max(best, num / std::sqrt(eIn * eOut));
  }
  EXPECT_GT(best, 0.6);
}

// A frame with a single zero byte is concealed: the decoder repeats the last good sound
// instead of decoding the damaged bits.
TEST(G729, FrameWithAZeroByteIsConcealed) {
  G729Encoder enc;
  std::vector<uint8_t> stream;
  std::vector<int16_t> pcm(kG729FrameSamples);
  for (int f = 0; f < 30; ++f) {
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 300 * double(f * 80 + i) / 8000));
    uint8_t bits[kG729FrameBytes];
    enc.encodeFrame(pcm.data(), bits);
    stream.insert(stream.end(), bits, bits + kG729FrameBytes);
  }
  uint8_t damaged[kG729FrameBytes];
  std::memcpy(damaged, &stream[29 * 10], 10);
  damaged[3] = 0;
  uint8_t erased[kG729FrameBytes] = {};

  auto decodeWithLast = [&](const uint8_t* last) {
    G729Decoder d;
    std::vector<int16_t> out(kG729FrameSamples);
    for (int f = 0; f < 29; ++f) d.decodeFrame(&stream[f * 10], out.data());
    d.decodeFrame(last, out.data());
    return out;
  };
  EXPECT_EQ(decodeWithLast(erased), decodeWithLast(damaged));
  EXPECT_NE(decodeWithLast(&stream[29 * 10]), decodeWithLast(damaged));
}

}  // namespace
}  // namespace orv::media
