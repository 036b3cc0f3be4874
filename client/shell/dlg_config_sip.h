#pragma once
// The SIP account dialog: edits the [SIP] keys of ".\\general_config.ini". The keys take effect at
// the next start, so a change asks whether to close the client now.
#include <QDialog>
#include <string>

class QCheckBox;
class QLineEdit;

namespace orv::client {

class DlgConfigSip : public QDialog {
    Q_OBJECT
public:
    explicit DlgConfigSip(const std::string& configPath, QWidget* parent = nullptr);

    // True when the user chose to close the client so the change takes effect.
    bool shutdownRequested() const { return shutdown_; }

    void apply();

private:
    struct Values {
        bool on = false;
        QString phone, proxyIp, domain, user, password, proxyPort, localPort, stunIp, stunPort;
        bool operator==(const Values&) const = default;
    };
    Values read() const;

    std::string path_;
    Values initial_;
    bool shutdown_ = false;
    QCheckBox* on_;
    QLineEdit *phone_, *proxyIp_, *domain_, *user_, *password_, *proxyPort_, *localPort_, *stunIp_,
        *stunPort_;
};

}  // namespace orv::client
