#pragma once
// The client's artwork, drawn in code: header and footer bands, side column, application icon.
#include <QColor>
#include <QIcon>
#include <QRect>

class QPainter;

namespace orv::client::skin {

inline const QColor kPanel(34, 38, 46);
inline const QColor kText(0xE6, 0xE6, 0xE6);

void drawHeader(QPainter& p, const QRect& r);
void drawFooter(QPainter& p, const QRect& r);
QIcon appIcon();
// The style sheet of the client's windows (buttons, lists, menus).
QString styleSheet();

}  // namespace orv::client::skin
