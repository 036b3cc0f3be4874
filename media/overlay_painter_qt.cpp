// QPainter adapter for the overlay texts: the only place the media library draws with Qt.
#include "media/view_renderer.h"

#ifdef ORV_MEDIA_QT
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#endif

namespace orv::media {

#ifdef ORV_MEDIA_QT
namespace {

class QtOverlayPainter final : public OverlayPainter {
 public:
  void draw(uint8_t* bgra, int width, int height, const std::vector<OverlayText>& texts) override {
    // Fonts need the GUI application object; without it the picture goes out without texts.
    if (!QGuiApplication::instance()) return;
    QImage image(bgra, width, height, width * 4, QImage::Format_RGB32);
    QPainter p(&image);
    p.setBackgroundMode(Qt::TransparentMode);
    QFont font = p.font();
    font.setPixelSize(12);
    p.setFont(font);
    for (const OverlayText& t : texts) {
      p.setPen(QColor::fromRgb(static_cast<QRgb>(t.rgb)));
      // Text is placed by its top-left corner, like a GDI TextOut.
      p.drawText(t.x, t.y + p.fontMetrics().ascent(), QString::fromStdString(t.text));
    }
  }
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
