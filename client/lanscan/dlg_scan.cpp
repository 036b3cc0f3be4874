/*
 * Lets the user scan the LAN for cameras, or enter one by hand, and sort them into the groups of
 * the camera book. Replies gather on the listener's worker in found_; an eventfd wakes the GUI
 * thread, which turns them into rows of the scan list. The list rows themselves carry the full
 * records, partly in hidden columns, and are read back whenever a camera is added, removed or
 * modified. Group edits go to book_ at once, so Cancel does not undo them; Apply only records
 * which group was chosen.
 */
#include "client/lanscan/dlg_scan.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "client/shell/dlg_camera_edit.h"
#include "client/shell/dlg_scan_add_group.h"
#include "client/shell/texts.h"
#include "client/shell/ui_message.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace orv::client {
namespace {

// The request goes out this long after the listener is started, so that answers find it already
// listening.
constexpr int kScanRequestDelayMs = 1000;

QPushButton* makeButton(const QString& text, const char* name, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

QTreeWidget* makeList(const char* name, bool groupList, QWidget* parent)
{
    auto* l = new QTreeWidget(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setRootIsDecorated(false);
    l->setSelectionBehavior(QAbstractItemView::SelectRows);
    l->setSelectionMode(QAbstractItemView::SingleSelection);
    l->setAllColumnsShowFocus(true);
    l->setHeaderLabels({groupList ? txt(tx::NumberColumn) : QString(), txt(tx::Phone),
                        txt(tx::Ip), txt(tx::Name), txt(tx::Port), txt(tx::Mode),
                        txt(tx::Password), QStringLiteral("stun"),
                        txt(tx::HttpServerPort)});
    // The scan list has no row numbers, but it keeps column 0 hidden so that both lists share one
    // column layout and setRow() and rowRecord() work on either.
    l->setColumnWidth(0, groupList ? 30 : 0);
    l->setColumnHidden(0, !groupList);
    for (int c = 1; c <= 3; ++c) l->setColumnWidth(c, 100);
    for (int c = 4; c <= 8; ++c) l->setColumnHidden(c, true);  // columns the lists carry but do not show
    l->setStyleSheet(QStringLiteral("QTreeWidget { color: rgb(76,85,118); }"));
    return l;
}

}  // namespace

QString scanStatusText(bool running, int answered, int leftOut)
{
    QString t;
    if (running)
        t = answered == 0 ? txt(tx::Scanning) : txt(tx::ScanningFound).arg(answered);
    else if (answered == 0)
        t = txt(tx::NoCameraAnswered);
    else
        t = answered == 1 ? txt(tx::OneCameraAnswered) : txt(tx::CamerasAnswered).arg(answered);
    // Both values go in with one arg() call, so the finished text t is not searched for place
    // markers again. With 3 answered and 2 left out after a scan, t is the "3 answered" text and
    // becomes the first argument, "2" the second.
    if (leftOut > 0) t = txt(tx::MoreLeftOut).arg(t, QString::number(leftOut));
    return t;
}

DlgScan::DlgScan(CameraBook& book, lanscan::ScanAddress scanAddress, QWidget* parent)
    : QDialog(parent), book_(book), scanAddress_(std::move(scanAddress))
{
    setObjectName(QStringLiteral("DlgScan"));
    setWindowTitle(txt(tx::ScanCamera));
    scanList_ = makeList("ScanList", false, this);
    groupList_ = makeList("GroupCameraList", true, this);
    groups_ = new QComboBox(this);
    groups_->setObjectName(QStringLiteral("GroupList"));
    auto* scan = makeButton(txt(tx::Scan), "ScanButton", this);
    auto* add = makeButton(txt(tx::Add), "AddButton", this);
    auto* toGroup = makeButton(QStringLiteral(">"), "ToGroupButton", this);
    auto* fromGroup = makeButton(QStringLiteral("<"), "FromGroupButton", this);
    auto* newGroupB = makeButton(txt(tx::NewGroup), "NewGroupButton", this);
    auto* delGroup = makeButton(txt(tx::DeleteGroup), "DeleteGroupButton", this);
    auto* modifyB = makeButton(txt(tx::ModifyCamera), "ModifyButton", this);
    auto* applyB = makeButton(txt(tx::Apply), "Apply", this);
    auto* cancel = makeButton(txt(tx::Cancel), "Cancel", this);
    auto* phonebook = makeButton(txt(tx::Phonebook), "PhonebookButton", this);
    phonebook->hide();
    auto* wizard = makeButton(QStringLiteral("Wizard"), "WizardButton", this);
    wizard->hide();
    applyB->setDefault(true);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("scanStatus"));

    connect(scan, &QPushButton::clicked, this, &DlgScan::startScan);
    connect(add, &QPushButton::clicked, this, &DlgScan::addByHand);
    connect(toGroup, &QPushButton::clicked, this, &DlgScan::addToGroup);
    connect(fromGroup, &QPushButton::clicked, this, &DlgScan::removeFromGroup);
    connect(newGroupB, &QPushButton::clicked, this, &DlgScan::newGroup);
    connect(delGroup, &QPushButton::clicked, this, &DlgScan::deleteGroup);
    connect(modifyB, &QPushButton::clicked, this, &DlgScan::modify);
    connect(applyB, &QPushButton::clicked, this, &DlgScan::apply);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(scanList_, &QTreeWidget::itemDoubleClicked, this, [this] { addToGroup(); });
    connect(groupList_, &QTreeWidget::itemDoubleClicked, this, [this] { removeFromGroup(); });
    // activated comes only from the user's choice, not from setCurrentIndex(), so newGroup() and
    // deleteGroup() have to clear the group list themselves.
    connect(groups_, &QComboBox::activated, this, &DlgScan::loadGroup);

    // Non-blocking, because onWake() reads until nothing is left and would otherwise hang the GUI
    // thread on its last read.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wakeNotifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read, this);
    connect(wakeNotifier_, &QSocketNotifier::activated, this, &DlgScan::onWake);

    requestTimer_ = new QTimer(this);
    requestTimer_->setSingleShot(true);
    connect(requestTimer_, &QTimer::timeout, this, [this] { lanscan::sendScanRequest(scanAddress_); });

    auto* mid = new QVBoxLayout;
    mid->addStretch();
    mid->addWidget(toGroup);
    mid->addWidget(fromGroup);
    mid->addStretch();
    auto* left = new QVBoxLayout;
    left->addWidget(scanList_);
    auto* leftButtons = new QHBoxLayout;
    leftButtons->addWidget(scan);
    leftButtons->addWidget(add);
    leftButtons->addWidget(status_, 1);
    left->addLayout(leftButtons);
    auto* right = new QVBoxLayout;
    auto* groupRow = new QHBoxLayout;
    groupRow->addWidget(groups_, 1);
    groupRow->addWidget(newGroupB);
    groupRow->addWidget(delGroup);
    right->addLayout(groupRow);
    right->addWidget(groupList_);
    right->addWidget(modifyB);
    auto* lists = new QHBoxLayout;
    lists->addLayout(left, 1);
    lists->addLayout(mid);
    lists->addLayout(right, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(applyB);
    bottom->addWidget(cancel);
    auto* lay = new QVBoxLayout(this);
    lay->addLayout(lists);
    lay->addLayout(bottom);
    resize(760, 420);

    // Every group but the automatic one, each inserted first: the selector shows them reversed.
    for (const auto& g : book_.groups())
        if (!CameraBook::isAutoScan(g)) groups_->insertItem(0, QString::fromStdString(g));
    // No group is selected at first, so the group list stays empty and addToGroup() asks for a
    // group until one is picked.
    groups_->setCurrentIndex(-1);
}

DlgScan::~DlgScan()
{
    // The order matters: the worker writes to wakeFd_, so it is stopped first, and the notifier
    // must be gone before the descriptor it watches is closed.
    stopScan();
    delete wakeNotifier_;
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void DlgScan::done(int r)
{
    stopScan();  // rows that arrive later are not shown
    QDialog::done(r);
}

void DlgScan::stopScan()
{
    // Without this, a dialog closed within the first second would still send its scan request.
    requestTimer_->stop();
    listener_.stop();
}

bool DlgScan::scanRunning() const { return listener_.running(); }

void DlgScan::startScan()
{
    // A second click during a scan is ignored, so the rows and counters below are reset only while
    // no worker is filling found_.
    if (listener_.running()) return;
    scanList_->clear();
    scanRows_ = 0;
    answered_ = 0;
    found_.clear();
    status_->setText(scanStatusText(true, 0));
    // Worker thread: a camera seen before or one over the limit stays there; a new one waits in
    // found_ and the dialog's thread is woken through an eventfd to take it. Nothing else crosses
    // (a queued call would hand a Qt event from thread to thread). The dialog stops the worker
    // before it goes away.
    lanscan::FoundCameras* found = &found_;
    const int wake = wakeFd_;
    auto notify = [wake] {
        const uint64_t increment = 1;  // the eventfd's counter
        // The result can be ignored: a write to a full counter fails, but then the counter is not
        // zero and the wake-up is already pending.
        [[maybe_unused]] auto n = ::write(wake, &increment, sizeof increment);
    };
    listener_.start(
        scanAddress_, lanscan::kDialogWindowMs, lanscan::kDialogPauseMs,
        [found, notify](const lanscan::ScanReply& reply) {
            if (found->add(reply)) notify();
        },
        [found, notify] {
            // The end is marked before the wake-up, so the GUI thread finds the mark when it
            // looks.
            found->markEnded();
            notify();
        });
    requestTimer_->start(kScanRequestDelayMs);
}

void DlgScan::onWake()
{
    uint64_t count;
    // One read returns the whole counter and sets it to zero, so three notifications may arrive as
    // a single wake-up with count 3; the next read fails and ends the loop. The value is not used,
    // since takeReplies() fetches everything that waits.
    while (::read(wakeFd_, &count, sizeof count) > 0) {
    }
    takeReplies();
    if (found_.takeEnded()) scanEnded();
}

void DlgScan::takeReplies()
{
    for (const auto& reply : found_.takeNew()) {
        BookRecord r;
        r[BookRecord::Phone] = reply.phone;
        r[BookRecord::Ip] = reply.ip;
        // A scan reply supplies only phone and IP here, so the phone number doubles as the name
        // until the user modifies the camera.
        r[BookRecord::Name] = reply.phone;
        r[BookRecord::Mode] = "1";
        addScanRow(r);
        ++answered_;
    }
    // Once the listener has stopped, the status is left to scanEnded(), so a late wake-up does not
    // bring back the "scanning" text.
    if (listener_.running()) status_->setText(scanStatusText(true, answered_, leftOutCount()));
}

void DlgScan::scanEnded()
{
    // Replies may have come in between onWake()'s first take and the end mark; taking again puts
    // them in the list and in the final count.
    takeReplies();
    status_->setText(scanStatusText(false, answered_, leftOutCount()));
    emit scanFinished();
}

void DlgScan::setRow(QTreeWidgetItem* item, const BookRecord& r)
{
    const BookRecord clean = cleanRecord(r);
    // Column 0 is the row number, so record field c sits in column c + 1. rowRecord() reverses
    // this shift, and the two must change together. Since the fields are cleaned here, a record
    // read back can differ from the one passed in.
    for (int c = 0; c < BookRecord::Count; ++c) item->setText(c + 1, QString::fromStdString(clean[c]));
}

BookRecord DlgScan::rowRecord(const QTreeWidgetItem* item)
{
    BookRecord r;
    for (int c = 0; c < BookRecord::Count; ++c) r[c] = item->text(c + 1).toStdString();
    return r;
}

void DlgScan::addScanRow(const BookRecord& r)
{
    auto* item = new QTreeWidgetItem;
    setRow(item, r);
    // Inserting at scanRows_ appends, so scanned and hand-entered cameras stay in the order they
    // came.
    scanList_->insertTopLevelItem(scanRows_, item);
    ++scanRows_;
}

void DlgScan::addByHand()
{
    DlgAddCamera dlg(this);
    if (dlg.exec() != QDialog::Accepted) return;
    const CameraBookFields f = dlg.fields();
    BookRecord r;
    r[BookRecord::Phone] = f.phone;
    r[BookRecord::Ip] = f.ip;
    r[BookRecord::Name] = f.name;
    // Port 0 is stored as an empty field. With port 5060 and HTTP port 80 the record gets "5060"
    // and "80"; with port 0 both stay empty.
    r[BookRecord::Port] = f.port ? std::to_string(f.port) : std::string();
    r[BookRecord::Mode] = std::to_string(f.mode);
    r[BookRecord::Password] = f.password;
    r[BookRecord::Stun] = std::to_string(f.stun);
    // The HTTP port is kept only with a SIP port, as the phonebook always did.
    r[BookRecord::HttpPort] = f.port ? std::to_string(f.httpPort) : std::string();
    addScanRow(r);
}

void DlgScan::addToGroup()
{
    QTreeWidgetItem* sel = scanList_->currentItem();
    // An item can be current without being selected, so both are checked before the row is used.
    if (!sel || !sel->isSelected()) return;
    if (groups_->currentIndex() < 0) {
        ui::message(this, txt(tx::SelectGroupFirst));
        return;
    }
    const BookRecord r = rowRecord(sel);
    for (int i = 0; i < groupList_->topLevelItemCount(); ++i) {
        const BookRecord g = rowRecord(groupList_->topLevelItem(i));
        // All three fields must match, so the same phone and IP under another name counts as a
        // different camera and can be added.
        if (g[BookRecord::Ip] == r[BookRecord::Ip] && g[BookRecord::Phone] == r[BookRecord::Phone] &&
            g[BookRecord::Name] == r[BookRecord::Name])
            return;  // already in the group
    }
    // Both refusals, duplicate and full group, come before the list, the book and groupRows_ are
    // touched, which keeps the three in step.
    if (groupRows_ >= kGroupLimit) {
        ui::message(this, txt(tx::GroupLimitFour));
        return;
    }
    auto* item = new QTreeWidgetItem;
    item->setText(0, QString::number(groupRows_ + 1));
    setRow(item, r);
    groupList_->insertTopLevelItem(groupRows_, item);
    book_.addCamera(groups_->currentText().toStdString(), r);
    ++groupRows_;
}

void DlgScan::removeFromGroup()
{
    QTreeWidgetItem* sel = groupList_->currentItem();
    if (!sel || !sel->isSelected()) return;
    --groupRows_;
    // The record is read from the row, so the book entry has to be removed before the row is
    // deleted.
    book_.deleteCamera(groups_->currentText().toStdString(), rowRecord(sel));
    delete sel;
    // The numbers are closed up again: removing row 2 of 4 leaves rows 1, 2 and 3, and the next
    // camera added gets groupRows_ + 1, which is 4.
    for (int i = 0; i < groupList_->topLevelItemCount(); ++i)
        groupList_->topLevelItem(i)->setText(0, QString::number(i + 1));
}

void DlgScan::loadGroup(int index)
{
    selectedGroup_ = index;
    groupList_->clear();
    const auto cams = book_.cameras(groups_->itemText(index).toStdString());
    int n = 0;
    for (const auto& r : cams) {
        auto* item = new QTreeWidgetItem;
        item->setText(0, QString::number(++n));
        setRow(item, r);
        groupList_->addTopLevelItem(item);
    }
    // The count is taken from the book as it is, without applying kGroupLimit; a group already at
    // or over the limit is shown whole but takes no more cameras.
    groupRows_ = n;
}

void DlgScan::newGroup()
{
    DlgScanAddGroup dlg(book_, this);
    if (dlg.exec() != QDialog::Accepted) return;
    // The new group goes to the top, as in the constructor's reversed order, and so is always
    // index 0.
    groups_->insertItem(0, dlg.groupName());
    groups_->setCurrentIndex(0);
    selectedGroup_ = 0;
    groupList_->clear();
    groupRows_ = 0;
}

void DlgScan::deleteGroup()
{
    if (groups_->currentIndex() < 0) return;
    if (ui::message(this, txt(tx::DeleteGroupQ), ui::Buttons::YesNo) == ui::Answer::No) return;
    // The name is read from the selector, so the book is changed before the entry is removed.
    book_.deleteGroup(groups_->currentText().toStdString());
    groups_->removeItem(groups_->currentIndex());
    // Removing the current entry can make the selector move to another group, whose cameras would
    // not be loaded; clearing the selection keeps it in step with the empty list.
    groups_->setCurrentIndex(-1);
    selectedGroup_ = -1;
    groupList_->clear();
    groupRows_ = 0;
}

void DlgScan::modify()
{
    QTreeWidgetItem* sel = groupList_->currentItem();
    if (!sel || !sel->isSelected()) return;
    // The values before the edit are kept because the book is given both the old and the new
    // record.
    const BookRecord old = rowRecord(sel);
    DlgModCamera dlg(old, this);
    if (dlg.exec() != QDialog::Accepted) return;
    const BookRecord now = dlg.record();
    // The check runs after the dialog has closed, so a refused phone number discards the whole
    // edit and leaves row and book as they were.
    if (!isAsciiPhone(QString::fromStdString(now[BookRecord::Phone]))) {
        ui::message(this, txt(tx::PhoneNumberCharacters));
        return;
    }
    setRow(sel, now);
    book_.modifyCamera(groups_->currentText().toStdString(), old, now);
}

void DlgScan::apply()
{
    // Stored before accept() closes the dialog; empty when no group is selected.
    chosen_ = groups_->currentText();
    accept();
}

}  // namespace orv::client
