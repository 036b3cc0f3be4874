/*
 * Puts BGRA pictures of a size set beforehand into a PictureHandoff. The pixels arrive either
 * through showPicture, which copies them, or through the pointer from lockSurface, which the
 * caller fills before calling showLocked. Both paths end in showLocked, where the rate text is
 * refreshed, the overlays and the hook get the pixels, and the picture is published. A mutex
 * guards the rate text alone; the size and the flags are read without it.
 */
#include "media/view_renderer.h"

#include <cstdio>
#include <cstring>

namespace orv::media {

namespace {
constexpr uint32_t kRed = 0xFF0000;
constexpr int kMaxSide = 4096;
}  // namespace

Rect videoRect(int clientWidth, int clientHeight) {
  return {2, 20, clientWidth - 4, clientHeight - 22};
}

// Takes the bytes as four seconds' worth: 1,000,000 bytes are 250,000 a second, times 8 bits, over
// 1000, giving "2000 kb".
std::string rateText(uint32_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d kb", static_cast<int>((bytes / 4) * 8 / 1000));
  return buf;
}

ViewRenderer::ViewRenderer(PictureHandoff& handoff, OverlayPainter* painter)
    : handoff_(handoff), painter_(painter) {}

bool ViewRenderer::createSurfaces(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    releaseSurfaces();
    return false;
  }
  width_ = width;
  height_ = height;
  return true;
}

void ViewRenderer::releaseSurfaces() {
  width_ = 0;
  height_ = 0;
}

std::string ViewRenderer::rateText() const {
  std::lock_guard g(rateLock_);
  return rateText_;
}

std::vector<OverlayText> ViewRenderer::overlays(std::time_t now) const {
  std::vector<OverlayText> out;
  if (dateTimeOn_ && dateTimeOn_()) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    out.push_back({width_ - 130, height_ - 25, buf, kRed});
  }
  if (flags_.recording) out.push_back({5, 5, "REC", kRed});
  if (flags_.talkBack) out.push_back({5, 20, "Audio Output", kRed});
  if (flags_.incomingCall) out.push_back({5, 35, "Incoming Call", kRed});
  return out;
}

uint8_t* ViewRenderer::lockSurface() {
  if (!hasSurfaces()) return nullptr;
  return handoff_.back(width_, height_).bgra.data();
}

bool ViewRenderer::showPicture(const uint8_t* bgra, PictureLayout layout, RateWindow& rate) {
  if (!hasSurfaces() || !bgra) return false;
  Picture& pic = handoff_.back(width_, height_);
  const size_t row = static_cast<size_t>(width_) * 4;
  if (layout == PictureLayout::TopDown) {
    std::memcpy(pic.bgra.data(), bgra, row * height_);
  } else {
    // Bottom-up source: with a height of 3, row 0 of the picture comes from source row 2.
    for (int r = 0; r < height_; ++r)
      std::memcpy(pic.bgra.data() + row * r, bgra + row * (height_ - 1 - r), row);
  }
  return showLocked(rate);
}

bool ViewRenderer::showLocked(RateWindow& rate) {
  if (!hasSurfaces()) return false;
  // Relies on back() giving the same picture that was just filled, as nothing has been published
  // since.
  Picture& pic = handoff_.back(width_, height_);

  const uint32_t now = tick_();
  // Checked only when a picture is shown, so the text stays as it was while none arrive.
  if (rate.start && now - *rate.start >= 4000) {
    std::string text = media::rateText(rate.bytes);
    {
      std::lock_guard g(rateLock_);
      rateText_ = std::move(text);
    }
    rate.bytes = 0;
    rate.pictures = 0;
    rate.start = now;
  }

  std::vector<OverlayText> texts = overlays(now_());
  if (painter_ && !texts.empty()) painter_->draw(pic.bgra.data(), width_, height_, texts);
  if (hook_) hook_(pic.bgra.data(), width_, height_);
  // Comes last, so that the overlays and the hook's changes are in the picture handed over.
  handoff_.publish();
  return true;
}

}  // namespace orv::media
