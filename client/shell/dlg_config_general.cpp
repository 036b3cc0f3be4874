/*
 * Builds the general settings form from the stored configuration and writes it back when Apply is
 * pressed. The constructor reads each key once to fill the widgets, so from then on the widgets
 * hold the pending values and Cancel leaves the keys it read unwritten. Several lists store their
 * index rather than their text, so the order of their entries is part of the stored format.
 * apply() writes the values, then asks about closing the client if the interface differs from the
 * one in use; the answer stays in shutdown_ for the caller to read after the dialog has closed.
 */
#include "client/shell/dlg_config_general.h"

#include "client/camera/core/services.h"
#include "client/shell/lang/locale_language.h"
#include "client/shell/desktop_options.h"
#include "client/shell/texts.h"
#include "client/shell/ui_message.h"
#include "client/shell/settings/general_config.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <iterator>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace orv::client {

using orv::settings::GeneralConfig;
using orv::settings::Key;
using orv::settings::Reader;


// Inverse of indexToLang for codes 1 to 6. Code 0 and unknown codes select the first entry, so an
// unknown code such as 9 shows as entry 0 and is stored as 0 by the next Apply.
int langToIndex(int lang)
{
    switch (lang) {
    case 5: return 1;
    case 4: return 2;
    case 6: return 3;
    case 1: return 4;
    case 2: return 5;
    case 3: return 6;
    default: return 0;
    }
}

// The position in the array is the list index: entry 3 gives code 6, and langToIndex(6) gives 3
// again. An index outside the list, such as the -1 of a combo without a selection, gives 0. A new
// language needs an entry here, in langToIndex and in the constructor's list, at the same
// position.
int indexToLang(int index)
{
    static const int codes[] = {0, 5, 4, 6, 1, 2, 3};
    return index >= 0 && index < int(std::size(codes)) ? codes[index] : 0;
}

namespace {

QComboBox* makeCombo(const char* name, QWidget* parent)
{
    auto* c = new QComboBox(parent);
    c->setObjectName(QString::fromLatin1(name));
    return c;
}

// Space an unprivileged process can still use, in units of 1048576 bytes: 2621440 free blocks of
// 4096 bytes read as "10240 MB". An empty folder means the working directory, which also stands in
// when the folder cannot be queried, for example because it does not exist yet. A dash appears
// when both queries fail.
QString freeSpaceText(const std::string& folder)
{
    struct statvfs vfs {};
    const std::string where = folder.empty() ? std::string(".") : folder;
    if (::statvfs(where.c_str(), &vfs) != 0 && ::statvfs(".", &vfs) != 0) return QStringLiteral("-");
    const double mb = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / 1048576.0;
    return QStringLiteral("%1 MB").arg(mb, 0, 'f', 0);
}

}  // namespace

DlgConfigGeneral::DlgConfigGeneral(const std::string& configPath, std::vector<std::string> interfaces,
                                   std::string inUse, std::function<void(int)> applyLanguage,
                                   QWidget* parent)
    : QDialog(parent), path_(configPath), inUse_(std::move(inUse)),
      applyLanguage_(std::move(applyLanguage))
{
    setObjectName(QStringLiteral("DlgConfigGeneral"));
    setWindowTitle(txt(tx::GeneralSettingTitle));
    const GeneralConfig f(path_);

    nic_ = makeCombo("Interface", this);
    for (const auto& d : interfaces) nic_->addItem(QString::fromStdString(d));
    // findText gives -1 when inUse_ is not among the interfaces, which clears the selection the
    // combo made when its first item was added.
    nic_->setCurrentIndex(nic_->findText(QString::fromStdString(inUse_)));

    language_ = makeCombo("Language", this);
    // The order must match the codes in indexToLang, because only the index links an entry to its
    // code.
    for (int e : {tx::English, tx::TraditionalChinese, tx::SimplifiedChinese, tx::Japanese, tx::French, tx::German,
                  tx::Spanish})
        language_->addItem(txt(e));
    language_->setCurrentIndex(langToIndex(orv::lang::configuredLanguage(f)));

    recPath_ = new QLineEdit(this);
    recPath_->setObjectName(QStringLiteral("RecordingPath"));
    recPath_->setText(QString::fromStdString(f.getText(Key::RecordingPath, Reader::ConfigGeneral)));

    loopOn_ = new QRadioButton(txt(tx::On), this);
    loopOn_->setObjectName(QStringLiteral("LoopOn"));
    loopOff_ = new QRadioButton(txt(tx::Off), this);
    loopOff_->setObjectName(QStringLiteral("LoopOff"));
    maxSize_ = new QLineEdit(this);
    maxSize_->setObjectName(QStringLiteral("MaxFileSize"));
    // The limit is set before the text, so a longer stored value is cut to 31 characters here as
    // well.
    maxSize_->setMaxLength(31);
    maxSize_->setText(QString::fromStdString(f.getText(Key::MaxFileSize, Reader::ConfigGeneral)));
    const bool loop = f.getInt(Key::LoopEnable, Reader::ConfigGeneral) != 0;
    (loop ? loopOn_ : loopOff_)->setChecked(true);
    // Set by hand once, because the connection below is made after the initial check and reports
    // later changes only. The two radio buttons share a parent and so exclude each other: choosing
    // Off unchecks On, whose toggled(false) disables the size field.
    maxSize_->setEnabled(loop);
    connect(loopOn_, &QRadioButton::toggled, maxSize_, &QLineEdit::setEnabled);

    // The list reads Manual, Scheduler, Event: its index is the stored policy value.
    policy_ = makeCombo("RecordPriority", this);
    policy_->insertItem(0, txt(tx::Manual));
    policy_->insertItem(1, txt(tx::Event));
    // Inserting at 1 again pushes Event from 1 to 2, which gives the order described above.
    policy_->insertItem(1, txt(tx::Scheduler));
    int policy = f.getInt(Key::RecPolicy, Reader::ConfigGeneral);
    // An unknown policy falls back to Manual rather than to the nearest entry: 7 becomes 0, not 2.
    if (policy < 0 || policy > 2) policy = 0;
    policy_->setCurrentIndex(policy);

    snapNum_ = makeCombo("SnapshotCount", this);
    // The entries read 2, 4, 6, 8 and 10 pictures, but the stored value is the index: a stored 3
    // shows as 8 pictures, and an out-of-range 9 is clamped to 4, which shows as 10.
    for (int i = 0; i < 5; ++i) snapNum_->addItem(QStringLiteral("%1 %2").arg(2 * (i + 1)).arg(txt(tx::Pictures)));
    snapNum_->setCurrentIndex(qBound(0, f.getInt(Key::MdSnapshotNum, Reader::ConfigGeneral), 4));

    recTime_ = makeCombo("RecordDuration", this);
    // Stored as an index too: 0, 1 and 2 stand for 2, 5 and 10 minutes, and 3 for recording until
    // stopped by hand.
    for (int m : {2, 5, 10}) recTime_->addItem(QStringLiteral("%1 %2").arg(m).arg(txt(tx::Minutes)));
    recTime_->addItem(txt(tx::ManualStop));
    recTime_->setCurrentIndex(qBound(0, f.getInt(Key::MdRecordTime, Reader::ConfigGeneral), 3));

    mdRecord_ = new QCheckBox(txt(tx::Record), this);
    mdRecord_->setObjectName(QStringLiteral("MdRecord"));
    mdRecord_->setChecked(f.getInt(Key::MdRecord, Reader::ConfigGeneral) != 0);
    mdSnapshot_ = new QCheckBox(txt(tx::Snapshot), this);
    mdSnapshot_->setObjectName(QStringLiteral("MdSnapshot"));
    mdSnapshot_->setChecked(f.getInt(Key::MdSnapshot, Reader::ConfigGeneral) != 0);

    autoReconnect_ = new QCheckBox(txt(tx::ReconnectAutomatically), this);
    autoReconnect_->setObjectName(QStringLiteral("AutoReconnect"));
    autoReconnect_->setChecked(f.getInt(Key::AutoReconnect, Reader::ConfigGeneral) != 0);

    freeSpace_ = new QLabel(freeSpaceText(recPath_->text().toStdString()), this);
    freeSpace_->setObjectName(QStringLiteral("FreeSpace"));
    auto* open = new QPushButton(QStringLiteral("..."), this);
    open->setObjectName(QStringLiteral("OpenFolder"));
    connect(open, &QPushButton::clicked, this, &DlgConfigGeneral::openFolder);

    auto* form = new QFormLayout;
    form->addRow(txt(tx::LocalInterface), nic_);
    form->addRow(txt(tx::Language), language_);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(recPath_);
    pathRow->addWidget(open);
    form->addRow(txt(tx::Path), pathRow);
    form->addRow(txt(tx::FreeSpace), freeSpace_);
    auto* loopRow = new QHBoxLayout;
    loopRow->addWidget(loopOn_);
    loopRow->addWidget(loopOff_);
    loopRow->addWidget(maxSize_);
    form->addRow(txt(tx::LoopFileSize), loopRow);
    form->addRow(txt(tx::RecordPriority), policy_);
    auto* mdRow = new QHBoxLayout;
    mdRow->addWidget(mdRecord_);
    mdRow->addWidget(mdSnapshot_);
    form->addRow(txt(tx::ClientAction), mdRow);
    form->addRow(txt(tx::NumSnapshots), snapNum_);
    form->addRow(txt(tx::RecordDuration), recTime_);
    form->addRow(QString(), autoReconnect_);
    desktop_ = new DesktopOptions(path_, this);
    form->addRow(txt(tx::Desktop), desktop_);

    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(txt(tx::Apply), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("Ok"));
    auto* cancel = buttons->addButton(txt(tx::Cancel), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("Cancel"));
    // Apply goes to apply() rather than straight to accept(), so the dialog closes only after the
    // values are written.
    connect(ok, &QPushButton::clicked, this, &DlgConfigGeneral::apply);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* lay = new QVBoxLayout(this);
    lay->addLayout(form);
    lay->addWidget(buttons);
}

// Changes only the path field and the free-space label; the choice is stored by apply(). A
// cancelled chooser returns an empty string and leaves both as they were. The path is given a
// closing slash unless it has one: "/data/rec" becomes "/data/rec/", while the root "/" stays as
// it is.
void DlgConfigGeneral::openFolder()
{
    QString chosen = QFileDialog::getExistingDirectory(this, txt(tx::ChooseRecordingsFolder), recPath_->text());
    if (chosen.isEmpty()) return;
    if (!chosen.endsWith(QLatin1Char('/'))) chosen += QLatin1Char('/');
    recPath_->setText(chosen);
    freeSpace_->setText(freeSpaceText(chosen.toStdString()));
}

void DlgConfigGeneral::apply()
{
    GeneralConfig f(path_);
    const std::string recPath = recPath_->text().toStdString();
    f.setText(Key::RecordingPath, recPath);
    f.setInt(Key::LoopEnable, loopOn_->isChecked() ? 1 : 0);
    f.setText(Key::MaxFileSize, maxSize_->text().toStdString());
    f.setInt(Key::RecPolicy, policy_->currentIndex());
    const int lang = indexToLang(language_->currentIndex());
    // The callback is optional, and calling an empty std::function would throw.
    if (applyLanguage_) applyLanguage_(lang);
    f.setInt(Key::Lang, lang);
    f.setInt(Key::MdSnapshot, mdSnapshot_->isChecked() ? 1 : 0);
    f.setInt(Key::MdRecord, mdRecord_->isChecked() ? 1 : 0);
    // The index is written, not the number of pictures shown, to match how the constructor reads
    // it back.
    f.setInt(Key::MdSnapshotNum, snapNum_->currentIndex());
    f.setInt(Key::MdRecordTime, recTime_->currentIndex());
    f.setInt(Key::AutoReconnect, autoReconnect_->isChecked() ? 1 : 0);
    desktop_->save(path_);
    const std::string nic = nic_->currentText().toStdString();
    f.setText(Key::Ethr, nic);
    makeRecordingsFolder(recPath);
    // Compared with the interface the client runs on, not with the stored one, so the question
    // comes back on each Apply until the selection equals inUse_. The values are already written
    // by now: declining the question only leaves shutdown_ false, and the dialog closes either
    // way.
    if (nic != inUse_)
        shutdown_ = ui::message(this, txt(tx::RestartQ), ui::Buttons::OkCancel) == ui::Answer::Ok;
    accept();
}

}  // namespace orv::client
