// YUV 4:2:0 -> BGRA: our converter against libswscale on the same CIF and D1 pictures.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "media/yuv_convert.h"

using namespace orv::media;

namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

template <typename F>
double picturesPerSecond(F&& f) {
  int n = 0;
  double start = cpuSeconds(), now = start;
  while (now - start < 1.0) {
    for (int i = 0; i < 20; ++i) f();
    n += 20;
    now = cpuSeconds();
  }
  return n / (now - start);
}

// A picture with smooth gradients and noise, like camera content.
void makePicture(int w, int h, std::vector<uint8_t>& y, std::vector<uint8_t>& u, std::vector<uint8_t>& v) {
  std::mt19937 rng(1);
  y.resize(size_t(w) * h);
  u.resize(size_t(w / 2) * (h / 2));
  v.resize(u.size());
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) y[size_t(r) * w + x] = uint8_t((x + r) * 255 / (w + h) + (rng() & 15));
  for (size_t i = 0; i < u.size(); ++i) {
    u[i] = uint8_t(rng());
    v[i] = uint8_t(128 + (rng() & 63) - 32);
  }
}

}  // namespace

int main() {
  std::printf("YUV 4:2:0 -> BGRA (CPU time; %s row)\n", cpuHasAvx2() ? "AVX2" : "SSE2");
  bool allExact = true;
  double worstRatio = 1e9;
  struct Size {
    const char* name;
    int w, h;
  } sizes[] = {{"CIF", 352, 288}, {"D1", 720, 576}};
  for (const Size& s : sizes) {
    std::vector<uint8_t> y, u, v;
    makePicture(s.w, s.h, y, u, v);
    YuvPlanes planes{y.data(), u.data(), v.data(), s.w, s.w / 2};
    std::vector<uint8_t> ours(size_t(s.w) * s.h * 4), ref(ours.size()), theirs(ours.size());

    // Bit-exactness: the fast row against the table row for the whole picture, both flips.
    bool exact = true;
    for (uint32_t flip : {0u, uint32_t{kCspVFlip}}) {
      BgraRowFn fast = bgraRow();
      setBgraRow(bgraRowC);
      convertYuv420(ref.data(), 0, planes, s.w, s.h, kCspBGRA | flip);
      setBgraRow(fast);
      convertYuv420(ours.data(), 0, planes, s.w, s.h, kCspBGRA | flip);
      exact = exact && ref == ours;
    }
    allExact = allExact && exact;

    SwsContext* sws = sws_getContext(s.w, s.h, AV_PIX_FMT_YUV420P, s.w, s.h, AV_PIX_FMT_BGRA,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    const uint8_t* srcSlice[3] = {y.data(), u.data(), v.data()};
    int srcStride[3] = {s.w, s.w / 2, s.w / 2};
    uint8_t* dst[1] = {theirs.data()};
    int dstStride[1] = {s.w * 4};

    double oursRate = picturesPerSecond([&] { convertYuv420(ours.data(), 0, planes, s.w, s.h, kCspBGRA); });
    double theirRate = picturesPerSecond([&] { sws_scale(sws, srcSlice, srcStride, 0, s.h, dst, dstStride); });
    sws_freeContext(sws);
    double ratio = oursRate / theirRate;
    worstRatio = std::min(worstRatio, ratio);
    std::printf("%-4s %dx%d  ours %9.1f pictures/s  libswscale %9.1f pictures/s  ratio %.2f  bit-exact %s\n",
                s.name, s.w, s.h, oursRate, theirRate, ratio, exact ? "yes" : "NO");
  }
  std::printf("ratio (ours / libswscale, worst size) %.2f; target >= 1.00: %s\n", worstRatio,
              worstRatio >= 1.0 ? "met" : "missed");
  return allExact ? 0 : 1;
}
