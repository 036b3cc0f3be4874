#include "lanseek/src/dialogs.h"

#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>

#include "lanseek/src/texts.h"

namespace lanseek {
namespace {

QString tr8(TextId id, int lang) { return QString::fromUtf8(text(id, lang)); }

QPushButton* button(QWidget* parent, const char* name, QRect r)
{
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setGeometry(r);
    return b;
}

}  // namespace

TOKBottomDlg::TOKBottomDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName("TOKBottomDlg");
    setFixedSize(313, 214);
    label1_ = new QLabel(this);
    label1_->setObjectName("Label1");
    label1_->setGeometry(24, 40, 270, 24);
    label2_ = new QLabel(this);
    label2_->setObjectName("Label2");
    label2_->setGeometry(24, 70, 270, 24);
    ok_ = button(this, "OKBtn", QRect(60, 150, 80, 28));
    cancel_ = button(this, "CancelBtn", QRect(170, 150, 80, 28));
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    setLanguage(kLangEnglish);
}

void TOKBottomDlg::setLanguage(int lang)
{
    setWindowTitle(tr8(kConfirmCaption, lang));
    label1_->setText(tr8(kConfirmLine1, lang));
    label2_->setText(tr8(kConfirmLine2, lang));
    ok_->setText(tr8(kOk, lang));
    cancel_->setText(tr8(kCancel, lang));
}

TOKBottomDlg1::TOKBottomDlg1(QWidget* parent) : QDialog(parent)
{
    setObjectName("TOKBottomDlg1");
    setFixedSize(339, 507);
    image_ = new QLabel(this);
    image_->setObjectName("Image1");
    image_->setGeometry(10, 10, 319, 330);
    memo_ = new QPlainTextEdit(this);
    memo_->setObjectName("Memo1");
    memo_->setReadOnly(true);
    memo_->setGeometry(10, 350, 319, 100);
    ok_ = button(this, "OKBtn", QRect(130, 462, 80, 28));
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    setLanguage(kLangEnglish);
}

void TOKBottomDlg1::setLanguage(int lang)
{
    setWindowTitle(tr8(kHelpCaption, lang));
    image_->setPixmap(macHelpPicture(lang, image_->size()));
    memo_->clear();
    for (TextId line : {kHelpLine1, kHelpLine2, kHelpLine3}) memo_->appendPlainText(tr8(line, lang));
    ok_->setText(tr8(kHelpOk, lang));
}

TSelectDlg::TSelectDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName("TSelectDlg");
    setFixedSize(313, 214);
    label_ = new QLabel(this);
    label_->setObjectName("Label19");
    label_->setWordWrap(true);
    label_->setGeometry(20, 20, 273, 48);
    combo_ = new QComboBox(this);
    combo_->setObjectName("ComboBox1");
    combo_->setGeometry(20, 80, 273, 26);
    ok_ = button(this, "OKBtn", QRect(60, 150, 80, 28));
    cancel_ = button(this, "CancelBtn", QRect(170, 150, 80, 28));
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    setLanguage(kLangEnglish);
}

void TSelectDlg::setLanguage(int lang)
{
    setWindowTitle(tr8(kSelectCaption, lang));
    label_->setText(tr8(kSelectPrompt, lang));
    ok_->setText(tr8(kOk, lang));
    cancel_->setText(tr8(kCancel, lang));
}

QPixmap macHelpPicture(int lang, QSize size)
{
    QPixmap pm(size);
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
    f.setPixelSize(int(label.height() * 0.2));
    f.setBold(true);
    p.setFont(f);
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
