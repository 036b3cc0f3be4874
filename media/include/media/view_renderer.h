// The off-screen picture of one camera view: copy in, rate text, overlays, hand-off.
//
// Thread: only the view's decode thread calls the renderer; the GUI thread sets the overlay
// flags (atomics), reads the rate text and takes pictures from the hand-off.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/media_log.h"
#include "media/picture_handoff.h"

namespace orv::media {

// Payload bytes and pictures counted over the current rate window (kept by the VideoChannel).
struct RateWindow {
  std::optional<uint32_t> start;  // tick of the window start; none until the first packet
  uint32_t bytes = 0;
  uint32_t pictures = 0;
};

struct OverlayText {
  int x, y;
  std::string text;
  uint32_t rgb;  // 0xRRGGBB
};

struct Rect {
  int x, y, width, height;
  bool operator==(const Rect&) const = default;
};

// The part of a view's client area that shows video: inset 2 left, right and bottom, 20 at top.
Rect videoRect(int clientWidth, int clientHeight);

// "%d kb": kilobits per second over the 4-second window.
std::string rateText(uint32_t bytes);

// Draws overlay texts on a 32-bit picture; the Qt adapter implements it with QPainter.
class OverlayPainter {
 public:
  virtual ~OverlayPainter() = default;
  virtual void draw(uint8_t* bgra, int width, int height, const std::vector<OverlayText>& texts) = 0;
};
// The QPainter adapter (nullptr when the library is built without Qt).
OverlayPainter* qtOverlayPainter();

enum class PictureLayout { TopDown, BottomUp };

class ViewRenderer {
 public:
  struct Flags {
    std::atomic<bool> recording{false};
    std::atomic<bool> talkBack{false};
    std::atomic<bool> incomingCall{false};
  };

  explicit ViewRenderer(PictureHandoff& handoff, OverlayPainter* painter = qtOverlayPainter());

  // Creates the off-screen picture of the given size; false for a size that cannot be shown.
  bool createSurfaces(int width, int height);
  void releaseSurfaces();
  bool hasSurfaces() const { return width_ > 0; }
  int width() const { return width_; }
  int height() const { return height_; }
  static constexpr int bytesPerPixel() { return 4; }

  // Copies a 32-bit picture of the surface size in, updates the rate text, draws the overlays,
  // runs the picture hook and publishes. False when there is no surface to show it on.
  bool showPicture(const uint8_t* bgra, PictureLayout layout, RateWindow& rate);
  // The same without the copy: a decoder writes the picture (top row first, width * 4 bytes a
  // row) straight into lockSurface(), then showLocked() finishes it. Null without a surface.
  uint8_t* lockSurface();
  bool showLocked(RateWindow& rate);

  Flags& flags() { return flags_; }
  // Whether the date and time caption is on (read at each picture, e.g. from the settings).
  void setDateTimeSetting(std::function<bool()> on) { dateTimeOn_ = std::move(on); }
  void setTickSource(TickSource tick) { tick_ = std::move(tick); }
  void setClock(std::function<std::time_t()> now) { now_ = std::move(now); }
  // Snapshot and motion hooks run on the finished picture before it is handed off.
  void setPictureHook(std::function<void(const uint8_t* bgra, int width, int height)> hook) {
    hook_ = std::move(hook);
  }

  std::string rateText() const;
  // The texts the next picture gets, for the given local time.
  std::vector<OverlayText> overlays(std::time_t now) const;

 private:
  PictureHandoff& handoff_;
  OverlayPainter* painter_;
  int width_ = 0, height_ = 0;
  Flags flags_;
  std::function<bool()> dateTimeOn_;
  TickSource tick_ = monotonicMs;
  std::function<std::time_t()> now_ = [] { return std::time(nullptr); };
  std::function<void(const uint8_t*, int, int)> hook_;
  mutable std::mutex rateLock_;
  std::string rateText_;
};

}  // namespace orv::media
