/*
 * Shows the camera's video parameters for editing and sends new ones only if they differ from the
 * reply. The constructor clamps the reply into the ranges of the widgets, updateMode() enables
 * either the manual fields or the line speed list, and chosen() turns the widget state back into
 * parameters. apply() first saves the mode and line speed to the settings file, then compares and
 * sends. List positions carry the values, so the lists built in the constructor and the
 * conversions in chosen() must change together.
 */
#include "client/camera/settings/dlg_config_device.h"

#include "client/shell/settings/general_config.h"
#include "client/shell/texts.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace orv::client {
namespace {
// The frame rate list starts at kMinFps, so its 28 entries run from index 0 for 3 fps to index 27
// for 30 fps.
constexpr int kMinFps = 3, kMaxFps = 30, kMinQuality = 4, kMaxQuality = 31;
}  // namespace

DlgConfigDevice::DlgConfigDevice(const camera::VideoParams& reply, int payloadType, std::string configPath,
                                 CameraLink link, QWidget* parent)
    : CameraDialog(tx::DeviceSetting, std::move(link), parent), reply_(reply), configPath_(std::move(configPath))
{
    setObjectName(QStringLiteral("DlgConfigDevice"));
    auto* top = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    top->addLayout(grid);

    manual_ = new QRadioButton(txt(tx::Manual));
    manual_->setObjectName(QStringLiteral("Manual"));
    lineMode_ = new QRadioButton(txt(tx::LineSpeed));
    lineMode_->setObjectName(QStringLiteral("LineSpeedMode"));

    QStringList res;
    for (const std::string& n : camera::resolutionNames(payloadType)) res << QString::fromStdString(n);
    resolution_ = combo(res, QStringLiteral("Resolution"));
    // An empty list has no index to select; chosen() recognises that case by the count.
    if (!res.isEmpty()) resolution_->setCurrentIndex(camera::resolutionIndex(payloadType, reply.resolution));

    videoMode_ = combo({QStringLiteral("VBR"), QStringLiteral("CBR")}, QStringLiteral("VideoMode"));
    // A mode other than 1 is shown as VBR, which chosen() returns as 0.
    videoMode_->setCurrentIndex(reply.mode == 1 ? 1 : 0);
    // The entries must stay in the order of camera::kBitrates, which chosen() indexes with the
    // list position.
    bitrate_ = combo({QStringLiteral("64k"), QStringLiteral("128k"), QStringLiteral("256k"), QStringLiteral("384k"),
                      QStringLiteral("512k"), QStringLiteral("768k"), QStringLiteral("1M")},
                     QStringLiteral("Bitrate"));
    bitrate_->setCurrentIndex(camera::bitrateIndex(reply.bitrate));
    QStringList fps;
    for (int f = kMinFps; f <= kMaxFps; ++f)
        fps << (f < 10 ? QStringLiteral("%1  fps").arg(f) : QStringLiteral("%1 fps").arg(f));
    framerate_ = combo(fps, QStringLiteral("Framerate"));
    // A reply of 45 fps is clamped to 30 and selects index 27. chosen() then returns 30, so
    // applying in manual mode sends a change even if the user touched nothing.
    framerate_->setCurrentIndex(std::clamp(reply.framerate, kMinFps, kMaxFps) - kMinFps);
    quality_ = new QSlider(Qt::Horizontal);
    quality_->setObjectName(QStringLiteral("Quality"));
    quality_->setRange(kMinQuality, kMaxQuality);
    quality_->setValue(std::clamp(reply.quality, kMinQuality, kMaxQuality));
    qualityValue_ = new QLabel(QString::number(quality_->value()));
    connect(quality_, &QSlider::valueChanged, qualityValue_, [this](int v) { qualityValue_->setNum(v); });
    lineSpeed_ = combo({QStringLiteral("56k"), QStringLiteral("DSL"), txt(tx::Cable), QStringLiteral("T1")},
                       QStringLiteral("LineSpeed"));

    int row = 0;
    grid->addWidget(manual_, row++, 0, 1, 3);
    const std::pair<int, QWidget*> rows[] = {
        {tx::Resolution, resolution_}, {tx::VideoMode, videoMode_}, {tx::Bitrate, bitrate_}, {tx::Framerate, framerate_}};
    for (const auto& [entry, w] : rows) {
        grid->addWidget(label(entry), row, 0);
        grid->addWidget(w, row++, 1, 1, 2);
    }
    // The row counter advances only with the last widget, which keeps label, slider and number on
    // one row.
    grid->addWidget(label(tx::Quality), row, 0);
    grid->addWidget(quality_, row, 1);
    grid->addWidget(qualityValue_, row++, 2);
    grid->addWidget(lineMode_, row++, 0, 1, 3);
    grid->addWidget(label(tx::LineSpeed), row, 0);
    grid->addWidget(lineSpeed_, row++, 1, 1, 2);

    settings::GeneralConfig cfg(configPath_);
    const bool manual = cfg.getInt(settings::Key::DeviceManual) != 0;
    // The stored number may lie outside the list, so it is clamped: -2 selects the first entry.
    lineSpeed_->setCurrentIndex(std::clamp(cfg.getInt(settings::Key::DeviceLineSpeed), 0, camera::kLineSpeedCount - 1));
    (manual ? manual_ : lineMode_)->setChecked(true);
    // The two radio buttons exclude each other, so watching this one catches switches in both
    // directions.
    connect(manual_, &QRadioButton::toggled, this, &DlgConfigDevice::updateMode);
    // The initial choice was made before the signal was connected, so the fields need this first
    // update.
    updateMode();
    addApplyCancel(top);
}

void DlgConfigDevice::updateMode()
{
    const bool manual = manual_->isChecked();
    for (QWidget* w : {static_cast<QWidget*>(resolution_), static_cast<QWidget*>(videoMode_),
                       static_cast<QWidget*>(bitrate_), static_cast<QWidget*>(framerate_),
                       static_cast<QWidget*>(quality_)})
        w->setEnabled(manual);
    lineSpeed_->setEnabled(!manual);
}

camera::VideoParams DlgConfigDevice::chosen() const
{
    // In line speed mode the preset supplies the whole result and the disabled manual fields are
    // ignored.
    if (!manual_->isChecked()) return camera::lineSpeedPreset(lineSpeed_->currentIndex());
    camera::VideoParams v;
    // Without a known video codec the list is empty and the camera's own resolution stays.
    v.resolution = resolution_->count() ? camera::resolutionCode(resolution_->currentIndex()) : reply_.resolution;
    v.mode = videoMode_->currentIndex();
    // A list without a selection reports -1, which would be an invalid array index; it becomes the
    // first bit rate.
    v.bitrate = camera::kBitrates[static_cast<size_t>(std::max(0, bitrate_->currentIndex()))];
    // Index 12 gives 12 + 3 = 15 fps, undoing the offset used when the list was set.
    v.framerate = framerate_->currentIndex() + kMinFps;
    v.quality = std::max(kMinQuality, quality_->value());
    v.origin = camera::kVideoByHand;
    return v;
}

void DlgConfigDevice::apply()
{
    // The mode and line speed are saved even when the camera needs no command, so the next dialog
    // opens the same way.
    settings::GeneralConfig cfg(configPath_);
    cfg.setInt(settings::Key::DeviceManual, manual_->isChecked() ? 1 : 0);
    cfg.setInt(settings::Key::DeviceLineSpeed, lineSpeed_->currentIndex());
    const camera::VideoParams v = chosen();
    if (!(v == reply_)) sendToCamera(camera::cmdSetVideo(v));
}

}  // namespace orv::client
