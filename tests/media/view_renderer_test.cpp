/*
 * These tests drive ViewRenderer through its public calls and read the results back. Pictures go
 * in through showPicture, which hands finished BGRA pixels to a PictureHandoff, and the tests
 * collect them with take() and then front(). createSurfaces has to come first, since its size
 * tells how many bytes a picture has. Most cases pass a null painter and so compare plain bytes or
 * overlay descriptions; the last one draws real text with Qt.
 */
#include "media/view_renderer.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>
#include <memory>

namespace orv::media {
namespace {

// QGuiApplication keeps a reference to argc and uses argv for its whole life, so all of them are
// static. A second call finds the existing instance and returns.
void ensureGuiApp() {
  if (QGuiApplication::instance()) return;
  // The last argument 0 keeps a platform already set in the environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "test_media";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QGuiApplication> app = std::make_unique<QGuiApplication>(argc, argv);
}

TEST(ViewRenderer, VideoAreaInsideTheViewFrame) {
  // A 176 x 144 picture in a 400 x 320 view is stretched to 396 x 298 at (2, 20).
  EXPECT_EQ((Rect{2, 20, 396, 298}), videoRect(400, 320));
}

TEST(ViewRenderer, RateTextAfterFourSecondsThenNewWindow) {
  PictureHandoff handoff;
  ViewRenderer r(handoff, nullptr);
  uint32_t now = 1000;
  r.setTickSource([&] { return now; });
  ASSERT_TRUE(r.createSurfaces(2, 2));
  std::vector<uint8_t> pic(16, 0);
  RateWindow rate;
  rate.start = 1000;
  rate.bytes = 5000;
  rate.pictures = 3;
  // 4999 - 1000 is 3999 ms, one short of the four-second window, so text and counters stay as they
  // are.
  now = 4999;
  r.showPicture(pic.data(), PictureLayout::TopDown, rate);
  EXPECT_EQ("", r.rateText());
  EXPECT_EQ(5000u, rate.bytes);
  now = 5000;
  r.showPicture(pic.data(), PictureLayout::TopDown, rate);
  // 5000 bytes are 40000 bits, which over 4 s makes 10000 bits per second.
  EXPECT_EQ("10 kb", r.rateText());
  EXPECT_EQ(0u, rate.bytes);
  EXPECT_EQ(0u, rate.pictures);
  EXPECT_EQ(5000u, *rate.start);
}

TEST(ViewRenderer, BottomUpPictureShowsItsFirstRowAtTheTop) {
  PictureHandoff handoff;
  int notified = 0;
  handoff.setNotify([&] { ++notified; });
  ViewRenderer r(handoff, nullptr);
  ASSERT_TRUE(r.createSurfaces(1, 3));
  // Rows stored bottom-up: the last stored row is the picture's first row.
  std::vector<uint8_t> pic = {3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1};
  RateWindow rate;
  ASSERT_TRUE(r.showPicture(pic.data(), PictureLayout::BottomUp, rate));
  ASSERT_TRUE(r.showPicture(pic.data(), PictureLayout::TopDown, rate));
  EXPECT_EQ(1, notified);  // one notice until the GUI takes a picture
  ASSERT_TRUE(handoff.take());
  EXPECT_EQ(2u, handoff.front().sequence);  // the newest picture wins
  // The top-down picture was shown last and passes through with its row order unchanged.
  EXPECT_EQ(pic, handoff.front().bgra);
  EXPECT_FALSE(handoff.take());
  ASSERT_TRUE(r.showPicture(pic.data(), PictureLayout::BottomUp, rate));
  EXPECT_EQ(2, notified);
  ASSERT_TRUE(handoff.take());
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}), handoff.front().bgra);

  r.releaseSurfaces();
  EXPECT_FALSE(r.showPicture(pic.data(), PictureLayout::TopDown, rate));
}

TEST(ViewRenderer, OverlayTextsAndPlaces) {
  PictureHandoff handoff;
  ViewRenderer r(handoff, nullptr);
  ASSERT_TRUE(r.createSurfaces(352, 288));
  bool dateTime = true;
  r.setDateTimeSetting([&] { return dateTime; });
  r.flags().recording = true;
  r.flags().incomingCall = true;
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // -1 lets mktime work out daylight saving itself, so the local hour comes back as 7.
  tm.tm_isdst = -1;
  auto texts = r.overlays(std::mktime(&tm));
  ASSERT_EQ(3u, texts.size());
  EXPECT_EQ("2024/3/5 7:8:9", texts[0].text);
  // On a 352 x 288 picture this is 130 pixels from the right edge and, below, 25 from the bottom.
  EXPECT_EQ(222, texts[0].x);
  EXPECT_EQ(263, texts[0].y);
  EXPECT_EQ("REC", texts[1].text);
  EXPECT_EQ(5, texts[1].y);
  EXPECT_EQ("Incoming Call", texts[2].text);
  EXPECT_EQ(35, texts[2].y);
  dateTime = false;
  r.flags().recording = false;
  r.flags().incomingCall = false;
  r.flags().talkBack = true;
  texts = r.overlays(0);
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ("Audio Output", texts[0].text);
  EXPECT_EQ(20, texts[0].y);
}

// The Qt painter really draws red text where "REC" belongs and nowhere else.
TEST(ViewRenderer, QtPainterDrawsRecInRedTopLeft) {
  ensureGuiApp();
  ASSERT_NE(nullptr, qtOverlayPainter());
  PictureHandoff handoff;
  ViewRenderer r(handoff);
  ASSERT_TRUE(r.createSurfaces(176, 144));
  r.flags().recording = true;
  std::vector<uint8_t> black(176 * 144 * 4, 0);
  RateWindow rate;
  ASSERT_TRUE(r.showPicture(black.data(), PictureLayout::TopDown, rate));
  ASSERT_TRUE(handoff.take());
  const auto& px = handoff.front().bgra;
  int redInside = 0, litOutside = 0;
  for (int y = 0; y < 144; ++y) {
    for (int x = 0; x < 176; ++x) {
      const uint8_t* p = &px[(y * 176 + x) * 4];
      bool lit = p[0] || p[1] || p[2];
      bool inside = x >= 5 && x < 60 && y >= 5 && y < 25;
      // Pixels are BGRA, so p[2] is red. Thresholds allow for the softened edges of glyphs.
      if (inside && p[2] > 128 && p[1] < 64 && p[0] < 64) ++redInside;
      if (!inside && lit) ++litOutside;
    }
  }
  // The count depends on the font found, hence only a lower bound.
  EXPECT_GT(redInside, 10);
  EXPECT_EQ(0, litOutside);
}

}  // namespace
}  // namespace orv::media
