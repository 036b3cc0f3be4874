/*
 * Builds the check boxes of the desktop options from one table and carries their states from and
 * to the settings file. The constructor reads each value once; from then on the boxes alone hold
 * the user's choice, and nothing reaches the file until save() writes them all.
 */
#include "client/shell/desktop_options.h"

#include "client/shell/settings/general_config.h"
#include "client/shell/texts.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>

namespace orv::client {

using orv::settings::GeneralConfig;
using orv::settings::Key;
using orv::settings::Reader;

namespace {

struct OptionDef {
    Key key;
    const char* name;
    int text;
};
// Row i describes boxes_[i], so the table and the array must keep the same length, with the
// notification kinds in front.
constexpr OptionDef kOptions[5] = {
    {Key::NotifyMotion, "NotifyMotion", tx::NotifyMotionOption},
    {Key::NotifyAttention, "NotifyAttention", tx::NotifyAttentionOption},
    {Key::NotifyRecordingFailed, "NotifyRecordingFailed", tx::NotifyRecordingFailedOption},
    {Key::PushToTalk, "PushToTalk", tx::PushToTalkOption},
    {Key::ConnectLastGroup, "ConnectLastGroup", tx::ConnectLastGroupOption},
};
constexpr size_t kNotifyOptions = 3;  // the first three are notification kinds

}  // namespace

DesktopOptions::DesktopOptions(const std::string& configPath, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DesktopOptions"));
    const GeneralConfig cfg(configPath);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    auto* notifications = new QLabel(txt(tx::DesktopNotifications), this);
    notifications->setObjectName(QStringLiteral("DesktopNotificationsLabel"));
    grid->addWidget(notifications, 0, 0, 1, 3);
    for (size_t i = 0; i < boxes_.size(); ++i) {
        auto* b = new QCheckBox(txt(kOptions[i].text), this);
        b->setObjectName(QString::fromLatin1(kOptions[i].name));
        b->setChecked(cfg.getInt(kOptions[i].key, Reader::ConfigGeneral) != 0);
        boxes_[i] = b;
        // Boxes 0 to 2 share grid row 1, a column each; box 3 lands in row 3 - 3 + 2 = 2 and box 4
        // in row 3, across three columns.
        if (i < kNotifyOptions)
            grid->addWidget(b, 1, static_cast<int>(i));
        else
            grid->addWidget(b, static_cast<int>(i - kNotifyOptions) + 2, 0, 1, 3);
    }
}

void DesktopOptions::save(const std::string& configPath) const
{
    GeneralConfig cfg(configPath);
    for (size_t i = 0; i < boxes_.size(); ++i) cfg.setInt(kOptions[i].key, boxes_[i]->isChecked() ? 1 : 0);
}

}  // namespace orv::client
