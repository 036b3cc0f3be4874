#include "client/shell/skin.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace orv::client::skin {

void drawHeader(QPainter& p, const QRect& r)
{
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, QColor(58, 66, 80));
    g.setColorAt(0.5, QColor(40, 46, 56));
    g.setColorAt(1, QColor(26, 30, 36));
    p.fillRect(r, g);
    p.setPen(QColor(90, 150, 190));
    p.drawLine(r.bottomLeft(), r.bottomRight());
    // Word mark at the right end of the band.
    QFont f = p.font();
    f.setPixelSize(20);
    f.setBold(true);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    p.setFont(f);
    p.setPen(QColor(200, 215, 230));
    p.drawText(r.adjusted(0, 0, -80, 0), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("ORVANE"));
}

void drawFooter(QPainter& p, const QRect& r)
{
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, QColor(30, 34, 40));
    g.setColorAt(1, QColor(48, 54, 64));
    p.fillRect(r, g);
    p.setPen(QColor(70, 80, 95));
    p.drawLine(r.topLeft(), r.topRight());
}

QIcon appIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal s = size / 64.0;
        p.scale(s, s);
        QLinearGradient g(0, 0, 0, 64);
        g.setColorAt(0, QColor(40, 120, 170));
        g.setColorAt(1, QColor(20, 60, 95));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
        // Camera body and lens.
        p.setBrush(QColor(235, 240, 245));
        p.drawRoundedRect(QRectF(10, 22, 32, 22), 4, 4);
        QPainterPath lens;
        lens.moveTo(42, 28);
        lens.lineTo(54, 21);
        lens.lineTo(54, 45);
        lens.lineTo(42, 38);
        lens.closeSubpath();
        p.drawPath(lens);
        p.setBrush(QColor(30, 80, 120));
        p.drawEllipse(QPointF(26, 33), 6, 6);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

QString styleSheet()
{
    // Dialogs take the panel's dark ground with light texts; fields where the user types or picks
    // from a list are light with dark text (the phonebook lists keep their blue-grey text).
    return QStringLiteral(
        "QDialog { background: #2b313b; }"
        "QPushButton { color: #E6E6E6; background: qlineargradient(x1:0,y1:0,x2:0,y2:1, stop:0 #4a5566, "
        "stop:1 #323a46); border: 1px solid #1c2129; border-radius: 3px; padding: 2px 8px; }"
        "QPushButton:hover { background: #56657a; }"
        "QPushButton:pressed, QPushButton:checked { background: #21414B; }"
        "QPushButton:disabled { color: #7a808a; }"
        "QComboBox { color: #E6E6E6; background: #2a3038; border: 1px solid #1c2129; padding: 1px 4px; }"
        "QComboBox:disabled { color: #7a808a; }"
        "QComboBox QAbstractItemView { color: #E6E6E6; background: #2a3038; selection-background-color: #21414B; }"
        "QLabel { color: #E6E6E6; }"
        "QLabel:disabled { color: #8a909a; }"
        "QCheckBox, QRadioButton, QGroupBox { color: #E6E6E6; }"
        "QCheckBox:disabled, QRadioButton:disabled { color: #8a909a; }"
        "QLineEdit, QSpinBox, QDateTimeEdit, QTextEdit, QPlainTextEdit { color: #14181e; background: #f2f4f7; "
        "border: 1px solid #1c2129; selection-color: #ffffff; selection-background-color: #2f6f8f; }"
        "QLineEdit:disabled, QSpinBox:disabled, QDateTimeEdit:disabled { color: #5a606a; background: #b8bec8; }"
        "QTreeView, QListView, QTableView { color: #14181e; background: #f2f4f7; "
        "selection-color: #ffffff; selection-background-color: #2f6f8f; }"
        "QHeaderView::section { color: #E6E6E6; background: #323a46; border: 1px solid #1c2129; padding: 2px 4px; }"
        "QToolTip { color: #14181e; background: #f2f4f7; border: 1px solid #1c2129; }"
        "QTabBar::tab { color: #E6E6E6; background: #323a46; padding: 3px 10px; border: 1px solid #1c2129; }"
        "QTabBar::tab:selected { background: #21414B; }"
        "QMenu { color: #E6E6E6; background: #2a3038; border: 1px solid #1c2129; }"
        "QMenu::item:selected { background: #21414B; }"
        "QMenu::item:disabled { color: #6a707a; }"
        "QMenu::separator { height: 1px; background: #4a5566; margin: 3px 6px; }");
}

}  // namespace orv::client::skin
