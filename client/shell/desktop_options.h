#pragma once
// The General settings' desktop options: which desktop notifications are shown (motion, the
// camera's call button, a failed recording), push-to-talk, and connecting the last group at
// start. Read from the settings file when made, written by save().
#include <QWidget>

#include <array>
#include <string>

class QCheckBox;

namespace orv::client {

class DesktopOptions : public QWidget {
    Q_OBJECT
public:
    explicit DesktopOptions(const std::string& configPath, QWidget* parent = nullptr);
    void save(const std::string& configPath) const;

private:
    // NotifyMotion, NotifyAttention, NotifyRecordingFailed, PushToTalk, ConnectLastGroup.
    std::array<QCheckBox*, 5> boxes_{};
};

}  // namespace orv::client
