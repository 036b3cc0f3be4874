// Feeds arbitrary video datagrams through a camera view's receive path (loss check, RFC 3016 and
// RFC 2190 assembly, VOL reading, MPEG-4 and H.263 decoding, conversion, hand-off) and the
// sender-report reader. Input: datagrams, each a 2-byte big-endian length and its bytes.
#include <cstdint>
#include <cstdlib>

#include "media/media_session.h"
#include "media/mpeg4_headers.h"
#include "media/video_channel.h"

using namespace orv::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    setLogSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  MediaTable table;
  PictureHandoff handoff;
  VideoChannel channel(table, 0, handoff, nullptr);
  channel.initialise();
  channel.start(false);
  SenderReportState reports;
  PacketQueue queue(8);
  uint8_t out[kMaxDatagram];
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    const uint8_t* d = data + at;
    at += len;
    channel.handleDatagram(d, len);
    readSenderReport(reports, d, len, (len & 1) != 0, 0);
    long vol = findVol(d, len);
    if (vol >= 0) {
      VolSize s = readVolHeader(d + vol, len - size_t(vol));
      if (s.width < 0 || s.width > 8191 || s.height < 0 || s.height > 8191) std::abort();
    }
    if (queue.push(d, len) && queue.pop(out, sizeof out) != len) std::abort();
  }
  if (handoff.take()) {
    const Picture& p = handoff.front();
    if (p.bgra.size() != size_t(p.width) * p.height * 4) std::abort();
  }
  channel.stop();
  return 0;
}
