#pragma once
// The four PTZ panels of the side panel ("PTZ", "Preset", "Cruise", "Auto Pan") and the holder
// that shows the one chosen in the side panel's list 1016. Each button sends one command to the
// selected camera through the holder's send function (which reports a missing selection).
//
// GUI thread only.
#include <QWidget>

#include <array>
#include <functional>
#include <string>

class QComboBox;
class QPushButton;

namespace orv::client {

using PtzSend = std::function<void(const std::string&)>;

class DlgPtz : public QWidget {
    Q_OBJECT
public:
    explicit DlgPtz(PtzSend send, QWidget* parent = nullptr);
    void applyTexts();
    QComboBox* speed() const { return speed_; }

private:
    PtzSend send_;
    QComboBox* speed_;
    std::array<QPushButton*, 12> buttons_{};
};

class DlgPreset : public QWidget {
    Q_OBJECT
public:
    // Button N (1..16) is named "PresetN".
    explicit DlgPreset(PtzSend send, QWidget* parent = nullptr);
    void applyTexts();

private:
    std::array<QPushButton*, 16> buttons_{};
};

class DlgCruise : public QWidget {
    Q_OBJECT
public:
    explicit DlgCruise(PtzSend send, QWidget* parent = nullptr);
    void applyTexts();

private:
    std::array<QPushButton*, 5> paths_{};
    QPushButton* stop_;
};

class DlgAutoPan : public QWidget {
    Q_OBJECT
public:
    explicit DlgAutoPan(PtzSend send, QWidget* parent = nullptr);
    void applyTexts();

private:
    QPushButton* start_;
    QPushButton* stop_;
};

// The four panels, one visible at a time (index 0..3 of list 1016); all hidden for models
// without PTZ.
class PtzPanels : public QWidget {
    Q_OBJECT
public:
    // The side panel's column is narrower than the camera's own layout: the panels take its width.
    static constexpr int kWidth = 134, kHeight = 200;
    explicit PtzPanels(PtzSend send, QWidget* parent = nullptr);

    void showPanel(int index);
    int current() const { return current_; }
    QWidget* panel(int index) const { return panels_[static_cast<size_t>(index)]; }
    void applyTexts();

private:
    std::array<QWidget*, 4> panels_{};
    int current_ = 0;
};

}  // namespace orv::client
