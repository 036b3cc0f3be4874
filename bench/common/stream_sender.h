// What the media benchmarks share for feeding views over loopback UDP: the media sessions of
// the views opened on 127.0.0.1, and senders that play a camera's part, one thread each (the
// pictures of a clip at a fixed rate, A-law sound in 20 ms datagrams).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "media/media_session.h"
#include "media/udp_socket.h"

namespace orv::media::bench {

using Datagram = std::vector<uint8_t>;

struct ViewPorts {
  uint16_t video = 0;
  uint16_t audio = 0;
};

// Opens the media sockets of sessions 0 .. views - 1 of the table, each as a call from
// 127.0.0.1, from firstPort on. Empty (and a line said) when a session could not open them.
inline std::vector<ViewPorts> openViews(MediaTable& table, int views, uint16_t firstPort) {
  PortAllocator ports(udpPortInUse, firstPort);
  std::vector<ViewPorts> out;
  for (int i = 0; i < views; ++i) {
    std::lock_guard g(table.tableLock());
    MediaSession& s = table.use(i);
    s.callHandle = uintptr_t(i + 1);
    s.mediaAddress = "127.0.0.1";
    if (s.openSockets(monotonicMs(), ports) != 1) {
      std::printf("cannot open the media sockets\n");
      return {};
    }
    out.push_back({s.localVideoPort, s.localAudioPort});
  }
  return out;
}

// How a picture sender numbers and reports its pictures (numbered from 1).
struct PictureSending {
  int fps = 30;
  // Non-zero: each picture's datagrams carry the timestamp picture x timestampStep; zero: the
  // clip's own timestamps.
  uint32_t timestampStep = 0;
  // Called just before the last datagram of a picture goes out, and after it.
  std::function<void(uint32_t picture)> beforeLast;
  std::function<void(uint32_t picture)> sent;
};

// Sends `pictures` pictures of the clip (round and round, with sequence numbers of its own) to
// 127.0.0.1:port, one picture every 1/fps s. Runs on the calling thread.
inline void sendPictures(const std::vector<Datagram>& rtp, uint16_t port, int pictures, const PictureSending& how) {
  UdpSocket s;
  s.open();
  uint16_t seq = 1;
  size_t at = 0;
  auto next = std::chrono::steady_clock::now();
  for (uint32_t picture = 1; picture <= uint32_t(pictures); ++picture) {
    const uint32_t ts = picture * how.timestampStep;
    for (;;) {
      Datagram d = rtp[at];
      at = (at + 1) % rtp.size();
      d[2] = uint8_t(seq >> 8);
      d[3] = uint8_t(seq);
      if (how.timestampStep != 0) {
        d[4] = uint8_t(ts >> 24);
        d[5] = uint8_t(ts >> 16);
        d[6] = uint8_t(ts >> 8);
        d[7] = uint8_t(ts);
      }
      ++seq;
      const bool last = (d[1] & 0x80) != 0;
      if (last && how.beforeLast) how.beforeLast(picture);
      s.sendTo(d.data(), d.size(), "127.0.0.1", port);
      if (last) break;
    }
    if (how.sent) how.sent(picture);
    next += std::chrono::microseconds(1000000 / how.fps);
    std::this_thread::sleep_until(next);
  }
}

// One picture sender thread a view (each to its view's video port), counting every picture sent
// in `sent`. The caller joins the threads.
inline std::vector<std::thread> startPictureSenders(const std::vector<Datagram>& rtp, const std::vector<ViewPorts>& ports,
                                                    int fps, int pictures, std::atomic<int>& sent) {
  PictureSending how;
  how.fps = fps;
  how.sent = [&sent](uint32_t) { ++sent; };
  std::vector<std::thread> senders;
  for (const ViewPorts& p : ports)
    senders.emplace_back([&rtp, how, port = p.video, pictures] { sendPictures(rtp, port, pictures, how); });
  return senders;
}

// A-law sound as a camera sends it: 160-byte payloads (20 ms of 8 kHz), payload type 8, one
// datagram every 20 ms for `seconds` s to 127.0.0.1:port. Runs on the calling thread.
inline constexpr size_t kAlawChunkBytes = 160;
inline void sendAlaw(uint16_t port, int seconds) {
  UdpSocket s;
  s.open();
  Datagram d(12 + kAlawChunkBytes);
  d[0] = 0x80;
  d[1] = 8;
  for (size_t k = 0; k < kAlawChunkBytes; ++k) d[12 + k] = uint8_t(0xD5 ^ (k & 0x0F));  // a quiet wave
  auto next = std::chrono::steady_clock::now();
  const int chunks = seconds * 50;
  for (int n = 0; n < chunks; ++n) {
    const uint16_t seq = uint16_t(n + 1);
    const uint32_t ts = uint32_t(n) * kAlawChunkBytes;
    d[2] = uint8_t(seq >> 8);
    d[3] = uint8_t(seq);
    d[4] = uint8_t(ts >> 24);
    d[5] = uint8_t(ts >> 16);
    d[6] = uint8_t(ts >> 8);
    d[7] = uint8_t(ts);
    s.sendTo(d.data(), d.size(), "127.0.0.1", port);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace orv::media::bench
