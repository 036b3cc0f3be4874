/*
 * Builds the three dialogs from children at fixed positions and paints the picture shown in the
 * help dialog. Each constructor places its widgets, wires the buttons and ends by setting the
 * English texts; setLanguage later rewrites the same widgets and can be called before each
 * showing. The confirmation and the adapter choice share one frame, so both end as accepted or
 * rejected for the caller to test. The help picture is painted again on each language change
 * because its caption is part of the drawing.
 */
#include "lanseek/src/dialogs.h"

#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>

#include "lanseek/src/texts.h"
#include "lanseek/src/widgets.h"

namespace lanseek {
namespace {

QString tr8(TextId id, int lang) { return QString::fromUtf8(text(id, lang)); }

// The 313 x 214 frame of the confirmation and the adapter choice: OK (the default, accepts) and
// Cancel (rejects) side by side at the bottom, made after the dialog's other children.
void okCancelFrame(QDialog* d, const char* name, QPushButton*& ok, QPushButton*& cancel)
{
    d->setObjectName(name);
    d->setFixedSize(313, 214);
    // The buttons go back through the reference parameters, which sets the caller's members before
    // its setLanguage writes to them.
    ok = placed<QPushButton>(d, "OKBtn", QRect(60, 150, 80, 28));
    cancel = placed<QPushButton>(d, "CancelBtn", QRect(170, 150, 80, 28));
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, d, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
}

void okCancelTexts(QPushButton* ok, QPushButton* cancel, int lang)
{
    ok->setText(tr8(kOk, lang));
    cancel->setText(tr8(kCancel, lang));
}

}  // namespace

TOKBottomDlg::TOKBottomDlg(QWidget* parent) : QDialog(parent)
{
    label1_ = placed<QLabel>(this, "Label1", QRect(24, 40, 270, 24));
    label2_ = placed<QLabel>(this, "Label2", QRect(24, 70, 270, 24));
    okCancelFrame(this, "TOKBottomDlg", ok_, cancel_);
    // Comes last because it writes to the labels and to both buttons.
    setLanguage(kLangEnglish);
}

void TOKBottomDlg::setLanguage(int lang)
{
    setWindowTitle(tr8(kConfirmCaption, lang));
    label1_->setText(tr8(kConfirmLine1, lang));
    label2_->setText(tr8(kConfirmLine2, lang));
    okCancelTexts(ok_, cancel_, lang);
}

TOKBottomDlg1::TOKBottomDlg1(QWidget* parent) : QDialog(parent)
{
    setObjectName("TOKBottomDlg1");
    setFixedSize(339, 507);
    image_ = placed<QLabel>(this, "Image1", QRect(10, 10, 319, 330));
    memo_ = placed<QPlainTextEdit>(this, "Memo1", QRect(10, 350, 319, 100));
    memo_->setReadOnly(true);
    ok_ = placed<QPushButton>(this, "OKBtn", QRect(130, 462, 80, 28));
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    setLanguage(kLangEnglish);
}

void TOKBottomDlg1::setLanguage(int lang)
{
    setWindowTitle(tr8(kHelpCaption, lang));
    // The label already has its final 319 x 330 size here, so the picture fills it without
    // scaling.
    image_->setPixmap(macHelpPicture(lang, image_->size()));
    // appendPlainText adds to what is there; without the clear a second call would show the three
    // lines twice.
    memo_->clear();
    for (TextId line : {kHelpLine1, kHelpLine2, kHelpLine3}) memo_->appendPlainText(tr8(line, lang));
    ok_->setText(tr8(kHelpOk, lang));
}

TSelectDlg::TSelectDlg(QWidget* parent) : QDialog(parent)
{
    label_ = placed<QLabel>(this, "Label19", QRect(20, 20, 273, 48));
    label_->setWordWrap(true);
    combo_ = placed<QComboBox>(this, "ComboBox1", QRect(20, 80, 273, 26));
    okCancelFrame(this, "TSelectDlg", ok_, cancel_);  // after the list: the tab order stays
    setLanguage(kLangEnglish);
}

// Leaves the list alone: its entries come from the main form, and the choice made earlier survives
// a change of language.
void TSelectDlg::setLanguage(int lang)
{
    setWindowTitle(tr8(kSelectCaption, lang));
    label_->setText(tr8(kSelectPrompt, lang));
    okCancelTexts(ok_, cancel_, lang);
}

// The main shapes are placed by fractions of the size, so the drawing follows it. At 319 x 330 the
// body starts at about (38, 26) and measures 242 x 205, and the label inside it starts at about
// (67, 125) and measures 184 x 74.
QPixmap macHelpPicture(int lang, QSize size)
{
    QPixmap pm(size);
    // A new pixmap has undefined content, so it is filled before painting.
    pm.fill(Qt::white);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = size.width(), h = size.height();
    // the camera's underside
    QRectF body(w * 0.12, h * 0.08, w * 0.76, h * 0.62);
    p.setPen(QPen(QColor(60, 60, 60), 2));
    p.setBrush(QColor(225, 228, 232));
    p.drawRoundedRect(body, 18, 18);
    p.setBrush(QColor(190, 195, 200));
    p.drawEllipse(QPointF(body.center().x(), body.top() + body.height() * 0.22), body.width() * 0.12, body.width() * 0.12);
    // the label
    QRectF label(body.left() + body.width() * 0.12, body.top() + body.height() * 0.48, body.width() * 0.76, body.height() * 0.36);
    p.setBrush(Qt::white);
    p.setPen(QPen(Qt::black, 1.5));
    p.drawRect(label);
    QFont f = p.font();
    // A label about 73.7 high gives 14 pixels, the fraction being cut off.
    f.setPixelSize(int(label.height() * 0.2));
    f.setBold(true);
    p.setFont(f);
    // The rectangle ends at half the label's height; the address below takes the other half.
    p.drawText(label.adjusted(6, 4, -6, -label.height() / 2), Qt::AlignLeft | Qt::AlignVCenter, "MAC ID:");
    f.setBold(false);
    f.setFamily("monospace");
    p.setFont(f);
    p.setPen(QColor(170, 0, 0));
    p.drawText(label.adjusted(6, label.height() / 2, -6, -4), Qt::AlignLeft | Qt::AlignVCenter, "00:0A:1B:2C:3D:4E");
    // an arrow from the caption to the label
    QPointF tip(label.right() - 10, label.bottom() + 4), tail(w * 0.8, h * 0.86);
    p.setPen(QPen(QColor(0, 90, 170), 3));
    p.drawLine(tail, tip);
    QPainterPath head;
    // Both other corners lie below the tip, as y grows downwards, so the head points up at the
    // label.
    head.moveTo(tip);
    head.lineTo(tip + QPointF(-4, 14));
    head.lineTo(tip + QPointF(10, 10));
    head.closeSubpath();
    p.fillPath(head, QColor(0, 90, 170));
    f.setFamily(QString());
    f.setBold(true);
    f.setPixelSize(int(h * 0.055));
    p.setFont(f);
    p.drawText(QRectF(0, h * 0.8, w, h * 0.18), Qt::AlignCenter,
               QString::fromUtf8(lang == kLangChinese ? "機器底部的 MAC 標籤" : "The MAC label under the device"));
    return pm;
}

}  // namespace lanseek
