// CPU time per shown D1 MPEG-4 and H.264 picture: the whole receive chain (RTP datagrams in, assembly,
// libavcodec decode, conversion into the view's BGRA picture, overlays, hand-off) beside, on the
// same pictures, libavcodec's decode alone plus our conversion (what a viewer built on libavcodec
// spends) and, for MPEG-4, xvidcore's decode to BGRA alone (the decoder the client used before).
// The H.264 reference decodes the access units as the depacketizer rebuilds them (Annex B).
#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench_clip.h"
#include "common/xvid_decoder.h"
#include "media/h264_depacketizer.h"
#include "media/video_channel.h"
#include "media/video_decoder.h"
#include "media/yuv_convert.h"

using namespace orv::media;
using namespace orv::media::bench;

namespace {

struct Figures {
  double xvid = 0, decodeConvert = 0, chain = 0;  // ms CPU per picture, best round
  int shown = 0, decoded = 0;
};

// The three take turns, round by round, so that other load on the machine hits them alike;
// the fastest round of each counts.
bool measure(const char* bitrate, int frames, int rounds, bool overlays, bool h264, Figures& f) {
  auto rtp = d1Clip(frames, 30, bitrate, h264);
  std::vector<std::vector<uint8_t>> pics;
  if (h264) {
    H264Depacketizer depacketizer;
    std::vector<uint8_t> unit;
    for (const auto& d : rtp) {
      depacketizer.push(uint16_t((d[2] << 8) | d[3]), d.data() + 12, d.size() - 12, d[1] & 0x80,
                        (uint32_t(d[4]) << 24) | (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | d[7]);
      while (depacketizer.nextAccessUnit(unit)) pics.push_back(unit);
    }
  } else {
    pics = codedPictures(rtp);
  }
  if (pics.size() != size_t(frames)) {
    std::printf("could not produce the D1 clip (%zu pictures)\n", pics.size());
    return false;
  }
  orv::bench::XvidDecoder xvid;
  const bool haveXvid = !h264 && xvid.load() == 0 && xvid.create(720, 576) == 0;
  std::vector<uint8_t> out(720 * 576 * 4);
  MediaTable table;
  PictureHandoff handoff;
  handoff.setNotify([&] {
    if (handoff.take()) ++f.shown;
  });
  VideoChannel channel(table, 0, handoff);
  channel.initialise();
  channel.renderer().flags().recording = overlays;
  channel.renderer().setDateTimeSetting([overlays] { return overlays; });
  if (h264) channel.setH264(96, {});
  channel.start(false);
  VideoDecoder dec;
  if (!dec.create(h264 ? VideoDecoder::kH264 : VideoDecoder::kMpeg4)) {
    std::printf("libavcodec has no %s decoder\n", h264 ? "H.264" : "MPEG-4");
    return false;
  }
  uint16_t seq = 1;
  double xvidCpu = 1e9, lavcCpu = 1e9, chainCpu = 1e9;
  for (int r = 0; r < rounds; ++r) {
    if (haveXvid) {
      int d = 0;
      const double t0 = cpuSeconds();
      for (const auto& p : pics) d += xvid.decode(p.data(), p.size(), out.data(), 720 * 4) == 1;
      xvidCpu = std::min(xvidCpu, (cpuSeconds() - t0) / d);
    }
    {
      // One decoder for all rounds, as the view keeps its own: the clip starts with its key frame
      // and configuration, so each round decodes it whole again.
      int d = 0;
      const double t0 = cpuSeconds();
      for (const auto& p : pics) {
        if (dec.decode(p.data(), p.size()) != 1) continue;
        d += convertYuv420(out.data(), 0, dec.planes(), dec.width(), dec.height(), kCspBGRA) == 0;
      }
      lavcCpu = std::min(lavcCpu, (cpuSeconds() - t0) / d);
      f.decoded += d;
    }
    const int before = f.shown;
    const double t0 = cpuSeconds();
    for (auto dg : rtp) {
      dg[2] = uint8_t(seq >> 8);
      dg[3] = uint8_t(seq);
      ++seq;
      channel.handleDatagram(dg.data(), dg.size());
    }
    chainCpu = std::min(chainCpu, (cpuSeconds() - t0) / (f.shown - before));
  }
  channel.stop();
  f.xvid = haveXvid ? xvidCpu * 1e3 : 0;
  f.decodeConvert = lavcCpu * 1e3;
  f.chain = chainCpu * 1e3;
  std::printf("%s D1 %s (720x576, %zu datagrams per %d pictures, %d rounds, overlays %s)\n", bitrate,
              h264 ? "H.264" : "MPEG-4", rtp.size(), frames, rounds, overlays ? "on" : "off");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  setLogSink([](std::string_view) {});
  // Overlays on: recording and the date caption are drawn on every picture.
  const bool overlays = !getenv("NO_OVERLAYS");
  bool ok = true;
  struct Row {
    const char* bitrate;
    bool h264;
  };
  for (const Row row : {Row{"1M", false}, Row{"2M", false}, Row{"1M", true}, Row{"2M", true}}) {
    Figures f;
    if (!measure(row.bitrate, 120, 9, overlays, row.h264, f)) return 1;
    if (!row.h264)
      std::printf("  xvidcore decode to BGRA alone          %7.3f ms CPU per picture%s\n", f.xvid,
                  f.xvid > 0 ? "" : " (libxvidcore.so.4 not installed)");
    std::printf("  libavcodec decode + our conversion     %7.3f ms CPU per picture\n", f.decodeConvert);
    std::printf("  whole chain                            %7.3f ms CPU per shown picture (%d shown)\n", f.chain,
                f.shown);
    const double ratio = f.chain / f.decodeConvert;
    std::printf("  chain / (decode + conversion) %.2f; target <= 1.15: %s\n", ratio, ratio <= 1.15 ? "met" : "missed");
    if (f.xvid > 0)
      std::printf("  chain / xvidcore decode       %.2f; target < 1.00: %s\n", f.chain / f.xvid,
                  f.chain < f.xvid ? "met" : "missed");
    ok = ok && f.shown == f.decoded;
  }
  return ok ? 0 : 1;
}
