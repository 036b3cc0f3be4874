// QPainter adapter for the overlay texts: the only place the media library draws with Qt.
// Each text is drawn once into a small transparent image and kept; every picture then only
// blends those few pixels, so a picture costs no painter set-up and no text layout.
#include "media/view_renderer.h"

#ifdef ORV_MEDIA_QT
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <deque>
#include <mutex>
#include <string>
#endif

namespace orv::media {

#ifdef ORV_MEDIA_QT
namespace {

class QtOverlayPainter final : public OverlayPainter {
 public:
  void draw(uint8_t* bgra, int width, int height, const std::vector<OverlayText>& texts) override {
    // Fonts need the GUI application object; without it the picture goes out without texts.
    if (!QGuiApplication::instance()) return;
    for (const OverlayText& t : texts) {
      std::lock_guard g(lock_);
      const QImage& img = glyphs(t.text, t.rgb);
      blend(bgra, width, height, img, t.x, t.y);
    }
  }

 private:
  struct Entry {
    std::string text;
    uint32_t rgb;
    QImage image;
  };

  // Text placed by its top-left corner, like a GDI TextOut, on a transparent background.
  const QImage& glyphs(const std::string& text, uint32_t rgb) {
    for (const Entry& e : cache_)
      if (e.rgb == rgb && e.text == text) return e.image;
    QFont font;
    font.setPixelSize(12);
    QFontMetrics fm(font);
    const QString s = QString::fromStdString(text);
    QImage img(std::max(1, fm.horizontalAdvance(s) + 2), std::max(1, fm.height()),
               QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
      QPainter p(&img);
      p.setFont(font);
      p.setPen(QColor::fromRgb(static_cast<QRgb>(rgb)));
      p.drawText(0, fm.ascent(), s);
    }
    if (cache_.size() >= 16) cache_.pop_front();
    cache_.push_back({text, rgb, std::move(img)});
    return cache_.back().image;
  }

  static void blend(uint8_t* bgra, int width, int height, const QImage& img, int x0, int y0) {
    for (int y = 0; y < img.height(); ++y) {
      const int dy = y0 + y;
      if (dy < 0 || dy >= height) continue;
      const auto* src = reinterpret_cast<const QRgb*>(img.constScanLine(y));
      for (int x = 0; x < img.width(); ++x) {
        const int dx = x0 + x;
        const QRgb s = src[x];
        const int a = qAlpha(s);
        if (dx < 0 || dx >= width || a == 0) continue;
        uint8_t* d = bgra + (static_cast<size_t>(dy) * width + dx) * 4;
        const int inv = 255 - a;
        d[0] = static_cast<uint8_t>(qBlue(s) + (d[0] * inv + 127) / 255);
        d[1] = static_cast<uint8_t>(qGreen(s) + (d[1] * inv + 127) / 255);
        d[2] = static_cast<uint8_t>(qRed(s) + (d[2] * inv + 127) / 255);
      }
    }
  }

  std::mutex lock_;
  std::deque<Entry> cache_;
};

}  // namespace

OverlayPainter* qtOverlayPainter() {
  static QtOverlayPainter painter;
  return &painter;
}
#else
OverlayPainter* qtOverlayPainter() { return nullptr; }
#endif

}  // namespace orv::media
