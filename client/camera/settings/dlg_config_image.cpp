/*
 * Shows the camera's picture settings for editing and sends them back as one colour command when
 * they changed. The constructor fills the widgets from the reply, chosen() lays the widget values
 * over a copy of that reply, and apply() sends the result only if it differs. Reset takes a
 * separate path: after a confirmation it sends a fixed command and reads none of the widgets.
 */
#include "client/camera/settings/dlg_config_image.h"

#include "client/shell/texts.h"

#include <QComboBox>
#include <QGridLayout>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace orv::client {

DlgConfigImage::DlgConfigImage(const camera::ColorParams& reply, const QString& model, CameraLink link,
                               QWidget* parent)
    : CameraDialog(tx::ImageSetting, std::move(link), parent), reply_(reply)
{
    setObjectName(QStringLiteral("DlgConfigImage"));
    // No is the default button, so pressing Enter by habit does not reset the camera.
    ask = [this](const QString& q) {
        return QMessageBox::question(this, windowTitle(), q, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    };
    auto* top = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    top->addLayout(grid);
    exposure_ = combo(texts({tx::Off, tx::On}), QStringLiteral("AutoExposure"));
    exposure_->setCurrentIndex(reply.autoExposure ? 1 : 0);
    whiteBalance_ = combo({txt(tx::Auto), QStringLiteral("2850K"), QStringLiteral("4300K"), QStringLiteral("6500K")},
                          QStringLiteral("AutoWhiteBalance"));
    // Without the clamp an index such as 7 would leave the combo with no selection, and chosen()
    // would then report -1. With it, 7 becomes 3, the 6500K entry.
    whiteBalance_->setCurrentIndex(std::clamp(reply.whiteBalance, 0, 3));
    frequency_ = combo({QStringLiteral("50Hz"), QStringLiteral("60Hz")}, QStringLiteral("Frequency"));
    frequency_->setCurrentIndex(reply.frequency ? 1 : 0);
    rotation_ = combo(texts({tx::Normal, tx::Reverse}), QStringLiteral("Rotation"));
    rotation_->setCurrentIndex(reply.rotation ? 1 : 0);

    int row = 0;
    grid->addWidget(label(tx::AutoExposure), row, 0);
    grid->addWidget(exposure_, row++, 1, 1, 2);
    grid->addWidget(label(tx::AutoWhiteBalance), row, 0);
    grid->addWidget(whiteBalance_, row++, 1, 1, 2);
    const int entries[4] = {tx::Hue, tx::Saturation, tx::Brightness, tx::Contrast};
    const int values[4] = {reply.hue, reply.saturation, reply.brightness, reply.contrast};
    const char* names[4] = {"Hue", "Saturation", "Brightness", "Contrast"};
    for (int i = 0; i < 4; ++i) {
        auto* s = new QSlider(Qt::Horizontal);
        s->setObjectName(QString::fromLatin1(names[i]));
        // The range must come before the value: a new QSlider or QSpinBox ends at 99, so a reply
        // of 100 would be cut to 99.
        s->setRange(0, kSliderMax);
        s->setValue(std::clamp(values[i], 0, kSliderMax));
        auto* box = new QSpinBox;
        box->setObjectName(QString::fromLatin1(names[i]) + QStringLiteral("Value"));
        box->setRange(0, kSliderMax);
        box->setValue(s->value());
        // Slider and box drive each other. This does not loop, because valueChanged is emitted
        // only when the value really changes.
        connect(s, &QSlider::valueChanged, box, &QSpinBox::setValue);
        connect(box, qOverload<int>(&QSpinBox::valueChanged), s, &QSlider::setValue);
        sliders_[static_cast<size_t>(i)] = s;
        grid->addWidget(label(entries[i]), row, 0);
        grid->addWidget(s, row, 1);
        grid->addWidget(box, row++, 2);
    }
    grid->addWidget(label(tx::Frequency), row, 0);
    grid->addWidget(frequency_, row++, 1, 1, 2);
    grid->addWidget(label(tx::Rotation), row, 0);
    grid->addWidget(rotation_, row++, 1, 1, 2);

    // The disabled combos keep what the reply selected, and chosen() still reads them, so these
    // settings go back along with the rest. Rotation and the four sliders stay usable on such
    // models.
    if (!camera::modelFeatures(model.toStdString()).imageAutoControls) {
        exposure_->setEnabled(false);
        whiteBalance_->setEnabled(false);
        frequency_->setEnabled(false);
    }
    auto* resetRow = new QHBoxLayout;
    auto* reset = new QPushButton(txt(tx::Reset));
    reset->setObjectName(QStringLiteral("Reset"));
    resetRow->addWidget(reset);
    resetRow->addStretch(1);
    top->addLayout(resetRow);
    connect(reset, &QPushButton::clicked, this, &DlgConfigImage::reset);
    addApplyCancel(top);
}

camera::ColorParams DlgConfigImage::chosen() const
{
    camera::ColorParams c = reply_;
    c.hue = sliders_[0]->value();
    c.saturation = sliders_[1]->value();
    c.brightness = sliders_[2]->value();
    c.contrast = sliders_[3]->value();
    // Cleared here and in apply()'s copy of the reply, so a nonzero reserved value from the camera
    // does not count as a change.
    c.reserved = 0;
    c.autoExposure = exposure_->currentIndex();
    c.whiteBalance = whiteBalance_->currentIndex();
    c.frequency = frequency_->currentIndex();
    c.rotation = rotation_->currentIndex();
    return c;
}

void DlgConfigImage::apply()
{
    camera::ColorParams before = reply_;
    before.reserved = 0;
    const camera::ColorParams c = chosen();
    if (!(c == before)) sendToCamera(camera::cmdSetColor(c));
}

void DlgConfigImage::reset()
{
    // Any answer but Yes leaves the camera untouched.
    if (ask(txt(tx::ResetImageQ)) != QMessageBox::Yes) return;
    sendToCamera(camera::kResetColor);
}

}  // namespace orv::client
