// YUV 4:2:0 -> BGRA: our converter against libyuv's I420ToARGB (the fastest peer; its "ARGB" is
// B, G, R, A in memory, our BGRA) and libswscale on the same CIF and D1 pictures, in one run.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}
#ifdef ORV_HAVE_LIBYUV
#include <libyuv/convert_argb.h>
#endif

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
  std::printf("YUV 4:2:0 -> BGRA (CPU time; %s row; best of 3 alternating rounds of 1 s)\n",
              cpuHasAvx512() ? "AVX-512" : cpuHasAvx2() ? "AVX2" : "SSE2");
  bool allExact = true;
  double worstRatio = 1e9, worstYuvRatio = 1e9;
  struct Size {
    const char* name;
    int w, h;
  } sizes[] = {{"CIF", 352, 288}, {"D1", 720, 576}};
  for (const Size& s : sizes) {
    std::vector<uint8_t> y, u, v;
    makePicture(s.w, s.h, y, u, v);
    YuvPlanes planes{y.data(), u.data(), v.data(), s.w, s.w / 2};
    std::vector<uint8_t> ours(size_t(s.w) * s.h * 4), ref(ours.size()), theirs(ours.size());

    // Bit-exactness: the fast rows (and the AVX2 rows where AVX-512 is there) against the table
    // row for the whole picture, both flips.
    const BgraRowFn fast = bgraRow();
    const bool alsoAvx2 = fast != bgraRowAvx2 && cpuHasAvx2();
    bool exact = true;
    for (uint32_t flip : {0u, uint32_t{kCspVFlip}}) {
      setBgraRow(bgraRowC);
      convertYuv420(ref.data(), 0, planes, s.w, s.h, kCspBGRA | flip);
      for (BgraRowFn row : {fast, alsoAvx2 ? bgraRowAvx2 : fast}) {
        setBgraRow(row);
        convertYuv420(ours.data(), 0, planes, s.w, s.h, kCspBGRA | flip);
        exact = exact && ref == ours;
      }
    }
    setBgraRow(fast);
    allExact = allExact && exact;

    SwsContext* sws = sws_getContext(s.w, s.h, AV_PIX_FMT_YUV420P, s.w, s.h, AV_PIX_FMT_BGRA,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    const uint8_t* srcSlice[3] = {y.data(), u.data(), v.data()};
    int srcStride[3] = {s.w, s.w / 2, s.w / 2};
    uint8_t* dst[1] = {theirs.data()};
    int dstStride[1] = {s.w * 4};

    // The three take turns so that other load on the machine hits them alike; best round each.
    double oursRate = 0, avx2Rate = 0, yuvRate = 0, theirRate = 0;
    for (int round = 0; round < 3; ++round) {
      oursRate = std::max(oursRate, picturesPerSecond([&] { convertYuv420(ours.data(), 0, planes, s.w, s.h, kCspBGRA); }));
      if (alsoAvx2) {
        setBgraRow(bgraRowAvx2);
        avx2Rate = std::max(avx2Rate, picturesPerSecond([&] { convertYuv420(ours.data(), 0, planes, s.w, s.h, kCspBGRA); }));
        setBgraRow(fast);
      }
#ifdef ORV_HAVE_LIBYUV
      yuvRate = std::max(yuvRate, picturesPerSecond([&] {
        libyuv::I420ToARGB(y.data(), s.w, u.data(), s.w / 2, v.data(), s.w / 2, theirs.data(), s.w * 4, s.w, s.h);
      }));
#endif
      theirRate = std::max(theirRate, picturesPerSecond([&] { sws_scale(sws, srcSlice, srcStride, 0, s.h, dst, dstStride); }));
    }
    sws_freeContext(sws);
    // Without libyuv its column reads 0 and its ratio is left out of the worst figure.
    const double ratio = oursRate / theirRate, yuvRatio = yuvRate > 0 ? oursRate / yuvRate : 1e9;
    worstRatio = std::min(worstRatio, ratio);
    worstYuvRatio = std::min(worstYuvRatio, yuvRatio);
    std::printf("%-4s %dx%d  ours %9.1f/s  libyuv %9.1f/s  libswscale %9.1f/s  ours/libyuv %.2f  ours/libswscale %.2f"
                "  bit-exact %s\n",
                s.name, s.w, s.h, oursRate, yuvRate, theirRate, yuvRatio, ratio, exact ? "yes" : "NO");
    if (alsoAvx2)
      std::printf("     with the AVX2 rows (no AVX-512): ours %9.1f/s  ours/libyuv %.2f\n", avx2Rate,
                  yuvRate > 0 ? avx2Rate / yuvRate : 0.0);
  }
#ifdef ORV_HAVE_LIBYUV
  std::printf("ratio ours / libyuv I420ToARGB (worst size) %.2f; target >= 1.00: %s\n", worstYuvRatio,
              worstYuvRatio >= 1.0 ? "met" : "missed");
#else
  std::printf("libyuv not installed (libyuv-dev): no libyuv column\n");
#endif
  std::printf("ratio ours / libswscale (worst size) %.2f; target >= 1.00: %s\n", worstRatio,
              worstRatio >= 1.0 ? "met" : "missed");
  return allExact ? 0 : 1;
}
