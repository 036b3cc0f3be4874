// A D1 MPEG-4 clip for the media benchmarks: ffmpeg encodes it and sends it as RTP to a
// loopback port of ours; we keep the datagrams.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace orv::media::bench {

using Datagram = std::vector<uint8_t>;

inline double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline double wallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Encodes `frames` pictures of 720 x 576 at 30 fps (key frame every `gop`) at the given
// bit rate and returns the RTP datagrams (payload type 96); empty on failure. h264: H.264
// (libx264, Constrained Baseline, RFC 6184 packetization mode 1) instead of MPEG-4.
inline std::vector<Datagram> d1Clip(int frames, int gop, const char* bitrate, bool h264 = false) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 16 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t port = 0;
  for (uint16_t p = 45000; p < 46000 && !port; p += 2) {
    sa.sin_port = htons(p);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) port = p;
  }
  std::vector<Datagram> out;
  if (!port) return out;
  std::string cmd = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=720x576:rate=30 -frames:v " +
                    std::to_string(frames) + " -threads 1 " +
                    (h264 ? "-pix_fmt yuv420p -c:v libx264 -profile:v baseline" : "-c:v mpeg4") + " -bf 0 -g " +
                    std::to_string(gop) + " -b:v " +
                    bitrate + " -f rtp rtp://127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1";
  std::atomic<bool> done{false};
  int rc = -1;
  std::thread t([&] {
    rc = std::system(cmd.c_str());
    done = true;
  });
  uint8_t buf[65536];
  int quiet = 0;
  while (!done || quiet < 3) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      if (done) ++quiet;
      continue;
    }
    quiet = 0;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.emplace_back(buf, buf + n);
  }
  t.join();
  close(fd);
  if (rc != 0) out.clear();
  return out;
}

// The coded pictures of the datagrams (payloads between marker bits).
inline std::vector<std::vector<uint8_t>> codedPictures(const std::vector<Datagram>& rtp) {
  std::vector<std::vector<uint8_t>> pics(1);
  for (const auto& d : rtp) {
    pics.back().insert(pics.back().end(), d.begin() + 12, d.end());
    if (d[1] & 0x80) pics.emplace_back();
  }
  pics.pop_back();
  return pics;
}

inline std::string cpuModel() {
  FILE* f = fopen("/proc/cpuinfo", "r");
  if (!f) return "?";
  char line[256];
  std::string model = "?";
  while (fgets(line, sizeof line, f)) {
    std::string s(line);
    if (s.rfind("model name", 0) == 0) {
      model = s.substr(s.find(':') + 2);
      if (!model.empty() && model.back() == '\n') model.pop_back();
      break;
    }
  }
  fclose(f);
  return model;
}

}  // namespace orv::media::bench
