// CPU time per shown D1 MPEG-4 picture: the whole receive chain (RTP datagrams in, assembly,
// xvidcore decode to BGRA, overlays, hand-off) against the decoder alone on the same pictures.
#include <QGuiApplication>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "bench_clip.h"
#include "media/video_channel.h"

using namespace orv::media;
using namespace orv::media::bench;

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  setLogSink([](std::string_view) {});
  const int frames = 120;
  auto rtp = d1Clip(frames, 30, "2M");
  auto pics = codedPictures(rtp);
  if (pics.size() != size_t(frames)) {
    std::printf("could not produce the D1 clip (%zu pictures)\n", pics.size());
    return 1;
  }
  const int rounds = 9;

  // The decoder alone and the whole chain take turns, round by round, so that other load on
  // the machine hits both alike; the fastest round of each counts.
  XvidDecoder xvid;
  if (xvid.load() != 0 || xvid.create(720, 576) != 0) {
    std::printf("xvidcore not available\n");
    return 1;
  }
  std::vector<uint8_t> out(720 * 576 * 4);
  MediaTable table;
  PictureHandoff handoff;
  int shown = 0, decoded = 0;
  handoff.setNotify([&] {
    if (handoff.take()) ++shown;
  });
  VideoChannel channel(table, 0, handoff);
  channel.initialise();
  // Overlays on: recording and the date caption are drawn on every picture.
  const bool overlays = !getenv("NO_OVERLAYS");
  channel.renderer().flags().recording = overlays;
  channel.renderer().setDateTimeSetting([overlays] { return overlays; });
  channel.start(false);
  uint16_t seq = 1;
  double decoderCpu = 1e9, chainCpu = 1e9;
  for (int r = 0; r < rounds; ++r) {
    int d = 0;
    double t0 = cpuSeconds();
    for (const auto& p : pics) d += xvid.decode(p.data(), p.size(), out.data(), 720 * 4) == 1;
    decoderCpu = std::min(decoderCpu, (cpuSeconds() - t0) / d);
    decoded += d;
    const int before = shown;
    t0 = cpuSeconds();
    for (auto dg : rtp) {
      dg[2] = uint8_t(seq >> 8);
      dg[3] = uint8_t(seq);
      ++seq;
      channel.handleDatagram(dg.data(), dg.size());
    }
    chainCpu = std::min(chainCpu, (cpuSeconds() - t0) / (shown - before));
  }
  channel.stop();

  const double perDecoder = decoderCpu * 1e3, perChain = chainCpu * 1e3;
  std::printf("D1 MPEG-4 receive chain (720x576, %zu datagrams per %d pictures, %d rounds)\n", rtp.size(), frames,
              rounds);
  std::printf("decoder alone  %7.3f ms CPU per picture (best round; %d pictures decoded)\n", perDecoder, decoded);
  std::printf("whole chain    %7.3f ms CPU per shown picture (best round; %d pictures shown, overlays %s)\n",
              perChain, shown, overlays ? "on" : "off");
  std::printf("ratio (chain / decoder) %.2f; target <= 1.20: %s\n", perChain / perDecoder,
              perChain / perDecoder <= 1.2 ? "met" : "missed");
  return shown == decoded ? 0 : 1;
}
