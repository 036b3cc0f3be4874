// Real RTP streams from ffmpeg for the media tests: the test runs ffmpeg against a pair of
// loopback ports of its own and keeps every datagram (RTP on the even port, RTCP on the next).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "media_test_util.h"

namespace orv::media::test {

using Datagram = std::vector<uint8_t>;

struct RtpCapture {
  std::vector<Datagram> rtp;
  std::vector<Datagram> rtcp;
};

inline int bindLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int big = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Runs `ffmpeg <args> <url>` where url is rtp://127.0.0.1:PORT (the string "{URL}" inside args
// is replaced instead when present, e.g. for the tee muxer). Returns false when ffmpeg failed.
inline bool captureRtp(const std::string& args, RtpCapture& out) {
  int fds[2] = {-1, -1};
  uint16_t port = 0;
  for (uint16_t p = 41000 + static_cast<uint16_t>((getpid() % 500) * 2); p < 60000; p += 2) {
    fds[0] = bindLoopback(p);
    if (fds[0] < 0) continue;
    fds[1] = bindLoopback(static_cast<uint16_t>(p + 1));
    if (fds[1] >= 0) {
      port = p;
      break;
    }
    close(fds[0]);
  }
  if (!port) return false;
  std::string url = "rtp://127.0.0.1:" + std::to_string(port);
  std::string cmd = "ffmpeg -nostdin -loglevel error -y " + args;
  auto at = cmd.find("{URL}");
  if (at != std::string::npos)
    cmd.replace(at, 5, url);
  else
    cmd += " " + url;
  std::atomic<bool> done{false};
  int rc = -1;
  std::thread runner([&] {
    rc = run(cmd);
    done = true;
  });
  uint8_t buf[65536];
  int quiet = 0;
  while (!done || quiet < 3) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    int r = poll(p, 2, 100);
    if (r <= 0) {
      if (done) ++quiet;
      continue;
    }
    quiet = 0;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      ssize_t n = recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) (i == 0 ? out.rtp : out.rtcp).emplace_back(buf, buf + n);
    }
  }
  runner.join();
  close(fds[0]);
  close(fds[1]);
  return rc == 0 && !out.rtp.empty();
}

inline uint16_t seqOf(const Datagram& d) { return static_cast<uint16_t>((d[2] << 8) | d[3]); }
inline void setSeq(Datagram& d, uint16_t s) {
  d[2] = static_cast<uint8_t>(s >> 8);
  d[3] = static_cast<uint8_t>(s);
}
inline bool markerOf(const Datagram& d) { return (d[1] & 0x80) != 0; }

// Renumbers a run of datagrams so their sequence numbers continue from `first`.
inline void renumber(std::vector<Datagram>& v, uint16_t first) {
  for (auto& d : v) setSeq(d, first++);
}

}  // namespace orv::media::test
