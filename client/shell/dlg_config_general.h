#pragma once
// General settings: network interface, language, recording and motion-event keys of
// ".\\general_config.ini".
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace orv::client {

class DesktopOptions;

// Language list index <-> [Language] lang code.
int langToIndex(int lang);
int indexToLang(int index);

class DlgConfigGeneral : public QDialog {
    Q_OBJECT
public:
    // interfaces: descriptions of the kept local interfaces; inUse: the one the client runs on.
    // applyLanguage is called with the new code when the dialog is applied.
    DlgConfigGeneral(const std::string& configPath, std::vector<std::string> interfaces,
                     std::string inUse, std::function<void(int)> applyLanguage,
                     QWidget* parent = nullptr);

    bool shutdownRequested() const { return shutdown_; }
    void apply();

private:
    void openFolder();

    std::string path_;
    std::string inUse_;
    std::function<void(int)> applyLanguage_;
    bool shutdown_ = false;
    QComboBox *nic_, *language_, *policy_, *snapNum_, *recTime_;
    QLineEdit *recPath_, *maxSize_;
    QRadioButton *loopOn_, *loopOff_;
    QCheckBox *mdRecord_, *mdSnapshot_, *autoReconnect_;
    QLabel* freeSpace_;
    DesktopOptions* desktop_ = nullptr;
};

}  // namespace orv::client
