// Helpers of the recording tests: scratch folders, ffmpeg-made coded streams split into the
// pictures a camera would send, A-law audio chunks, and ffprobe/ffmpeg as independent readers.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/mpeg4_headers.h"

namespace orv::recording::test {

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/orv_rec_XXXXXX";
    if (char* d = mkdtemp(tmpl)) path_ = d;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string path() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
inline void writeFile(const std::string& path, const std::string& s) {
  std::ofstream f(path, std::ios::binary);
  f << s;
}

// Runs a command built only from the test's fixed texts and scratch paths.
inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
// Its standard output (and standard error when asked).
inline std::string capture(const std::string& cmd, bool withErrors = false) {
  std::string out;
  FILE* p = ::popen((cmd + (withErrors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}
inline bool haveFfmpeg() { return run("ffmpeg -version") == 0 && run("ffprobe -version") == 0; }

inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) v.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return v;
}

// Coded pictures as a camera sends them (one per RTP frame), with their key-frame marks.
struct CodedStream {
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<bool> key;
  int payloadType = 96;
  std::string elementary;  // the ffmpeg output the pictures were cut from
};

// H.263 picture start: 22 bits 0000 0000 0000 0000 1000 00.
inline bool h263Start(const std::vector<uint8_t>& d, size_t i) {
  return i + 2 < d.size() && d[i] == 0 && d[i + 1] == 0 && (d[i + 2] & 0xFC) == 0x80;
}
inline bool h263Intra(const uint8_t* p, size_t n) { return n > 4 && ((p[4] >> 1) & 1) == 0; }

// ffmpeg encodes testsrc; MPEG-4 ("mpeg4", key frame every gop pictures, no B frames) or H.263.
// timeBase: the MPEG-4 VOL's time resolution (ticks a second) when not the picture rate.
inline CodedStream encodeStream(const ScratchDir& dir, const std::string& codec, int width, int height, int fps,
                                double seconds, int gop = 10, int timeBase = 0) {
  CodedStream s;
  const bool h263 = codec == "h263";
  s.payloadType = h263 ? 34 : 96;
  s.elementary = dir.file(h263 ? "src.h263" : "src.m4v");
  const std::string cmd = "ffmpeg -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                          ":rate=" + std::to_string(fps) + " -t " + std::to_string(seconds) + " -c:v " + codec +
                          " -g " + std::to_string(gop) + " -bf 0 -b:v 400k " + (timeBase > 0 ? "-fps_mode passthrough -enc_time_base 1/" + std::to_string(timeBase) + " " : "") +
                          "-f " + (h263 ? "h263 " : "m4v ") +
                          s.elementary;
  if (run(cmd) != 0) return s;
  const std::vector<uint8_t> d = readFile(s.elementary);
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < d.size(); ++i) {
    if (h263 ? h263Start(d, i) : (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB6)) starts.push_back(i);
  }
  if (!h263 && !starts.empty()) starts[0] = 0;  // the configuration headers go with the first picture
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : d.size();
    std::vector<uint8_t> pic(d.begin() + long(b), d.begin() + long(e));
    s.key.push_back(h263 ? h263Intra(pic.data(), pic.size()) : orv::media::mpeg4IsKeyFrame(pic.data(), pic.size()));
    s.pictures.push_back(std::move(pic));
  }
  return s;
}

// A-law audio cut in 160-byte chunks (20 ms each).
inline std::vector<std::vector<uint8_t>> alawChunks(const ScratchDir& dir, double seconds) {
  const std::string f = dir.file("tone.alaw");
  run("ffmpeg -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t " + std::to_string(seconds) +
      " -ac 1 -c:a pcm_alaw -f alaw " + f);
  const std::vector<uint8_t> d = readFile(f);
  std::vector<std::vector<uint8_t>> v;
  for (size_t i = 0; i + 160 <= d.size(); i += 160) v.emplace_back(d.begin() + long(i), d.begin() + long(i + 160));
  return v;
}

}  // namespace orv::recording::test
