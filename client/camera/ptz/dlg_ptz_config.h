#pragma once
// "Preset Setting" (store the camera's position under a preset number and name) and
// "Cruise Setting" (the steps and dwell time of the five cruise paths).
#include "client/camera/command/camera_settings.h"
#include "client/camera/dialog/camera_dialog.h"

#include <QMessageBox>
#include <array>

class QComboBox;
class QLabel;
class QLineEdit;
class QTimer;

namespace orv::client {

class DlgConfigPreset : public CameraDialog {
    Q_OBJECT
public:
    DlgConfigPreset(const camera::PresetNames& names, CameraLink link, QWidget* parent = nullptr);
    // Asks before saving; tests put an answer in its place.
    std::function<QMessageBox::StandardButton(const QString& question)> ask;
    const camera::PresetNames& names() const { return names_; }
    void accept_();

private:
    camera::PresetNames names_;
    QComboBox* list_;
    QLineEdit* name_;
};

class DlgConfigCruise : public CameraDialog {
    Q_OBJECT
public:
    static constexpr int kMaxDwell = 60;

    DlgConfigCruise(const camera::PresetNames& names, CameraLink link, QWidget* parent = nullptr);
    std::function<QMessageBox::StandardButton(const QString& question)> ask;

    // The camera's reply for the chosen path.
    void fill(const camera::CruisePath& c);
    // The path shown (1..5), the dwell text, the step texts ("" for none).
    int path() const;
    std::array<std::string, 16> steps() const;
    QComboBox* stepList(int i) const { return steps_[static_cast<size_t>(i)]; }
    QString stepName(int i) const;
    void accept_();

private:
    void query(int path);
    void showName(int i);

    camera::PresetNames names_;
    QComboBox* path_;
    QComboBox* duration_;
    std::array<QComboBox*, 16> steps_{};
    std::array<QLabel*, 16> stepNames_{};
    QTimer* retry_;
    std::string pendingQuery_;
    int retries_ = 0;
};

}  // namespace orv::client
