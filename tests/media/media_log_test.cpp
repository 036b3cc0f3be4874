// The media code's diagnostic lines are for developers: a stream full of gaps (lost or forged
// datagrams) puts nothing on the console unless the debug switch is on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media_log.h"
#include "media/media_session.h"
#include "media/picture_handoff.h"
#include "media/video_channel.h"

using namespace orv::media;

namespace {

// An MPEG-4 datagram that starts an intra picture (so the channel takes it after a gap).
std::vector<uint8_t> keyFrameDatagram(uint16_t seq) {
  std::vector<uint8_t> d = {0x80, 0x80 | 96, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 1, 0, 0, 0x1c, 0x2a,
                            0x00, 0x00, 0x01, 0xb6, 0x10, 0x20, 0x30, 0x40};
  return d;
}

size_t lines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

class DebugSwitchReset {
 public:
  DebugSwitchReset() : was_(mediaDebug()) {}
  ~DebugSwitchReset() { setMediaDebug(was_); }

 private:
  bool was_;
};

TEST(MediaLog, SequenceGapsReachTheConsoleOnlyWithTheDebugSwitch) {
  DebugSwitchReset reset;
  for (bool debug : {false, true}) {
    setMediaDebug(debug);
    MediaTable table;
    table.use(0);
    PictureHandoff handoff;
    VideoChannel channel(table, 0, handoff, nullptr);
    ASSERT_EQ(channel.initialise(), 0);
    channel.start(false);
    testing::internal::CaptureStderr();
    // Every datagram skips one number: 200 gaps.
    for (uint16_t seq = 1; seq < 400; seq += 2) {
      const auto d = keyFrameDatagram(seq);
      channel.handleDatagram(d.data(), d.size());
    }
    const std::string out = testing::internal::GetCapturedStderr();
    if (debug)
      EXPECT_GE(lines(out), 199u) << "one line a gap when debugging";
    else
      EXPECT_EQ(out, "");
  }
}

}  // namespace
