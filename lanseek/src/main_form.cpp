/*
 * Runs the main window: it looks for one camera by its MAC address, shows its settings and sends
 * changes to it. A click handler prepares the values and starts one job thread for the scan or the
 * change; the events raised there return to the window thread as queued calls, and finishJob then
 * joins the thread and opens the controls again. The MAC of the last scan names the target of
 * later changes. What was sent is noted before the job starts, since the result handler depends on
 * it. Handlers that use the camera control return at once while a job runs.
 */
#include "lanseek/src/main_form.h"

#include <arpa/inet.h>

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>
#include <chrono>

#include "lanseek/src/dialogs.h"
#include "lanseek/src/mac_rules.h"
#include "lanseek/src/texts.h"
#include "lanseek/src/ui.h"
#include "lanseek/src/widgets.h"

namespace lanseek {
namespace {

using namespace std::chrono_literals;

constexpr char kCaption[] = "Lanseek V.1.2.5  ";
// The longer accepted form: 12 digits and 5 dashes.
constexpr int kMaxMacEntry = 17;
constexpr int kMaxPassword = 10;
// Waiting for the set result after AssignEnd: given up once more than 9 whole seconds have
// passed (the clock read in whole seconds), that is after 10 s.
constexpr auto kResultGiveUp = 10s;

QString tr8(TextId id, int lang) { return QString::fromUtf8(text(id, lang)); }

// The value is in network byte order, as in_addr holds it: on a little-endian machine 0x3C01E70A
// gives 10.231.1.60. A failed conversion leaves the buffer empty and gives an empty text.
QString dotted(uint32_t addr)
{
    in_addr a{addr};
    char buf[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return QString::fromLatin1(buf);
}

// The socket library's dotted-address parser: a text that is not an address gives
// 255.255.255.255.
uint32_t parseDotted(const QString& s) { return ::inet_addr(s.trimmed().toLatin1().constData()); }

}  // namespace

// Connects the control's events to the form. Runs on the job thread.
class TuMainForm::Sink : public ubix::EventSink {
 public:
    explicit Sink(TuMainForm* f) : form_(f) {}
    // Widgets belong to the window thread, so nothing here touches them; the queued calls find the
    // form's methods by name, which must therefore stay invokable and keep their parameter types.
    void Invoke(int32_t dispid, uint32_t, uint16_t) override
    {
        if (dispid == ubix::kEventScanEnd) {
            QMetaObject::invokeMethod(form_, "CameraAccess1ScanEnd", Qt::QueuedConnection);
        } else if (dispid == ubix::kEventAssignEnd) {
            // Waiting here holds up the job thread and not the window, which goes on painting and
            // can be closed.
            int result = form_->waitForAssignResult();
            QMetaObject::invokeMethod(form_, "CameraAccess1AssignEnd", Qt::QueuedConnection, Q_ARG(int, result));
        }
        // FoundCamera is not handled.
    }

 private:
    TuMainForm* form_;
};

TuMainForm::TuMainForm(ubix::CameraAccess& cam, Settings settings, int language)
    : cam_(cam), settings_(std::move(settings)), sink_(std::make_unique<Sink>(this)), language_(language)
{
    setObjectName("TuMainForm");
    build();
    setWindowTitle(QString::fromUtf8(kCaption));
    // From here until Unadvise the control holds a pointer to sink_, so the control has to outlive
    // the form.
    cookie_ = cam_.Advise(sink_.get());
    operation_ = kNone;
    passwordSource_ = kSentOld;
    // Set before applyTexts, which writes this mode's name into Label20.
    ipMode_ = 2;
    // Setting the index in code does not emit activated, so the texts are applied by the separate
    // call that follows.
    ComboBox1->setCurrentIndex(language_ == kLangChinese ? 1 : 0);
    applyTexts();
    MaskEdit1->setText(QString::fromStdString(settings_.defaultMacEntry()));
    // With fewer than two adapters there is nothing to choose: Button2 stays hidden and no dialog
    // is made.
    if (cam_.get_OLDTotal() > 1) {
        Button2->show();
        selectDlg_ = new TSelectDlg(this);
        // The entries are added in index order because Button2Click hands the list position to
        // OpenAdaptor as the adapter number.
        for (uint32_t i = 0; i < cam_.get_OLDTotal(); ++i)
            selectDlg_->list()->addItem(QString::fromStdString(cam_.get_OLDescription(i)));
        selectDlg_->list()->setCurrentIndex(0);
    }
}

TuMainForm::~TuMainForm()
{
    cam_.cancelWaits();  // a running scan or change ends its waits now: the window does not hang
    // Joined before Unadvise, since the job thread may call into sink_ until it ends. Destroying a
    // std::thread that is still joinable would end the program.
    if (job_.joinable()) job_.join();
    cam_.Unadvise(cookie_);
}

void TuMainForm::build()
{
    setFixedSize(611, 566);
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QFont title = font();
    title.setBold(true);

    // Step 1
    Label21 = placed<QLabel>(this, "Label21", {16, 8, 400, 20});
    Label21->setFont(title);
    Label1 = placed<QLabel>(this, "Label1", {16, 40, 80, 22});
    MaskEdit1 = placed<QLineEdit>(this, "MaskEdit1", {96, 38, 160, 24});
    MaskEdit1->setMaxLength(kMaxMacEntry);
    MaskEdit1->setPlaceholderText("00AABBCCDDEE");
    MaskEdit1->installEventFilter(this);
    connect(MaskEdit1, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (t != t.toUpper()) {            // letters are kept upper case, pasted ones too
            int pos = MaskEdit1->cursorPosition();
            // setText raises textChanged again, but the text is upper case by then and the
            // recursion stops. It also moves the cursor to the end, hence the saved position.
            MaskEdit1->setText(t.toUpper());
            MaskEdit1->setCursorPosition(pos);
        }
    });
    SpeedButton1 = placed<QToolButton>(this, "SpeedButton1", {262, 38, 24, 24});
    SpeedButton1->setText("?");
    Button1 = placed<QPushButton>(this, "Button1", {296, 36, 96, 28});
    Button2 = placed<QPushButton>(this, "Button2", {400, 36, 140, 28});
    Button2->hide();
    Label3 = placed<QLabel>(this, "Label3", {366, 8, 100, 22});
    Label3->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ComboBox1 = placed<QComboBox>(this, "ComboBox1", {470, 6, 133, 24});
    ComboBox1->addItems({"English", "Tradition Chinese"});

    // Step 2
    Label22 = placed<QLabel>(this, "Label22", {16, 80, 400, 20});
    Label22->setFont(title);
    struct Pair { QLabel** name; const char* n; QLabel** value; const char* v; int x, y; };
    const Pair pairs[] = {
        {&Label19, "Label19", &Label20, "Label20", 30, 108},  {&Label7, "Label7", &Label14, "Label14", 30, 133},
        {&Label11, "Label11", &Label15, "Label15", 30, 158},  {&Label13, "Label13", &Label16, "Label16", 320, 108},
        {&Label10, "Label10", &Label17, "Label17", 320, 133}, {&Label12, "Label12", &Label18, "Label18", 320, 158},
    };
    // Each row sets two members through their addresses, the value 125 pixels to the right of its
    // caption: Label19 at x 30 goes with Label20 at 155.
    for (const auto& p : pairs) {
        *p.name = placed<QLabel>(this, p.n, {p.x, p.y, 120, 22});
        *p.value = placed<QLabel>(this, p.v, {p.x + 125, p.y, 140, 22});
    }

    // Step 3
    Label23 = placed<QLabel>(this, "Label23", {16, 192, 400, 20});
    Label23->setFont(title);
    PageControl1 = placed<QTabWidget>(this, "PageControl1", {16, 216, 579, 300});
    // The pages are made without a parent; addTab gives them one, and they are then deleted with
    // the tab widget.
    TabSheet1 = new QWidget;
    TabSheet1->setObjectName("TabSheet1");
    TabSheet2 = new QWidget;
    TabSheet2->setObjectName("TabSheet2");
    PageControl1->addTab(TabSheet1, QString());
    PageControl1->addTab(TabSheet2, QString());

    RadioButton6 = placed<QRadioButton>(TabSheet1, "RadioButton6", {20, 12, 150, 22});
    RadioButton7 = placed<QRadioButton>(TabSheet1, "RadioButton7", {180, 12, 120, 22});
    RadioButton8 = placed<QRadioButton>(TabSheet1, "RadioButton8", {310, 12, 120, 22});
    struct Row { QLabel** label; const char* l; QLineEdit** edit; const char* e; int x, y; };
    const Row rows[] = {
        {&Label28, "Label28", &Edit11, "Edit11", 20, 50},  {&Label30, "Label30", &Edit13, "Edit13", 20, 80},
        {&Label32, "Label32", &Edit15, "Edit15", 20, 110}, {&Label29, "Label29", &Edit12, "Edit12", 20, 140},
        {&Label31, "Label31", &Edit14, "Edit14", 20, 170}, {&Label33, "Label33", &Edit16, "Edit16", 300, 50},
        {&Label34, "Label34", &Edit17, "Edit17", 300, 80},
    };
    // Works like the table of step 2, with the edit 118 pixels right of its label: Label28 at x
    // 20, Edit11 at 138.
    for (const auto& r : rows) {
        *r.label = placed<QLabel>(TabSheet1, r.l, {r.x, r.y, 115, 22});
        *r.edit = placed<QLineEdit>(TabSheet1, r.e, {r.x + 118, r.y, 140, 22});
    }
    Edit16->setMaxLength(int(ubix::kPppoeLen));
    Edit17->setMaxLength(int(ubix::kPppoeLen));
    Edit17->setEchoMode(QLineEdit::Password);
    Button4 = placed<QPushButton>(TabSheet1, "Button4", {450, 225, 100, 28});

    Label24 = placed<QLabel>(TabSheet2, "Label24", {20, 12, 250, 22});
    RadioButton4 = placed<QRadioButton>(TabSheet2, "RadioButton4", {40, 40, 80, 22});
    RadioButton5 = placed<QRadioButton>(TabSheet2, "RadioButton5", {140, 40, 80, 22});
    Panel1 = placed<QFrame>(TabSheet2, "Panel1", {20, 70, 530, 140});
    Panel1->setFrameShape(QFrame::StyledPanel);
    RadioButton1 = placed<QRadioButton>(Panel1, "RadioButton1", {10, 8, 300, 22});
    RadioButton2 = placed<QRadioButton>(Panel1, "RadioButton2", {10, 36, 300, 22});
    Label26 = placed<QLabel>(Panel1, "Label26", {30, 72, 140, 22});
    Edit7 = placed<QLineEdit>(Panel1, "Edit7", {175, 72, 150, 22});
    Label27 = placed<QLabel>(Panel1, "Label27", {30, 102, 140, 22});
    Edit10 = placed<QLineEdit>(Panel1, "Edit10", {175, 102, 150, 22});
    for (QLineEdit* e : {Edit7, Edit10}) {
        e->setMaxLength(kMaxPassword);
        e->setEchoMode(QLineEdit::Password);
        e->installEventFilter(this);
    }
    Button5 = placed<QPushButton>(TabSheet2, "Button5", {330, 225, 100, 28});
    Button3 = placed<QPushButton>(TabSheet2, "Button3", {450, 225, 100, 28});

    // Each set of radio buttons is one exclusive group of its own: the on/off pair shares its
    // parent with the panel that holds the old/new pair, and parent-based exclusivity would let
    // a click on the checked "on" clear it.
    for (auto set : {std::initializer_list<QRadioButton*>{RadioButton6, RadioButton7, RadioButton8},
                     std::initializer_list<QRadioButton*>{RadioButton4, RadioButton5},
                     std::initializer_list<QRadioButton*>{RadioButton1, RadioButton2}}) {
        auto* g = new QButtonGroup(this);
        for (QRadioButton* r : set) g->addButton(r);
    }

    ProgressBar1 = placed<QProgressBar>(this, "ProgressBar1", {16, 530, 300, 18});
    // An empty range makes the bar show activity without a percentage, as the length of a job is
    // not known.
    ProgressBar1->setRange(0, 0);
    ProgressBar1->hide();
    LabelBusy = placed<QLabel>(this, "LabelBusy", {326, 528, 270, 22});
    LabelBusy->hide();

    // Everything of step 3 starts disabled.
    for (QWidget* w : std::initializer_list<QWidget*>{RadioButton1, RadioButton2, RadioButton4, RadioButton5, RadioButton6,
                                                      RadioButton7, RadioButton8, Edit7, Edit10, Edit11, Edit12, Edit13,
                                                      Edit14, Edit15, Edit16, Edit17, Button3, Button4, Button5})
        w->setEnabled(false);
    // The password page stays closed until a scan finds a camera whose second info byte is 2.
    PageControl1->setTabEnabled(1, false);

    connect(Button1, &QPushButton::clicked, this, &TuMainForm::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TuMainForm::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TuMainForm::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TuMainForm::Button4Click);
    connect(Button5, &QPushButton::clicked, this, &TuMainForm::Button5Click);
    connect(SpeedButton1, &QToolButton::clicked, this, &TuMainForm::SpeedButton1Click);
    // activated reports the user's choices alone; code that sets the index has to update the texts
    // itself.
    connect(ComboBox1, &QComboBox::activated, this, &TuMainForm::ComboBox1Change);
    // A change of choice toggles two buttons, and only the one turned on acts. The camera's mode
    // numbers differ from the button order: RadioButton6 is 1, RadioButton7 is 0 and RadioButton8
    // is 2.
    for (QRadioButton* r : {RadioButton6, RadioButton7, RadioButton8})
        connect(r, &QRadioButton::toggled, this, [this, r](bool on) {
            if (on) setModeEnables(r == RadioButton6 ? 1 : r == RadioButton7 ? 0 : 2);
        });
    // One click toggles both buttons of a pair, so the handler runs twice. It reads the state of
    // the buttons and not the signal's argument, and the second run gives the same outcome.
    connect(RadioButton4, &QRadioButton::toggled, this, [this](bool) { passwordSwitchChanged(); });
    connect(RadioButton5, &QRadioButton::toggled, this, [this](bool) { passwordSwitchChanged(); });
    connect(RadioButton1, &QRadioButton::toggled, this, [this](bool) { passwordChoiceChanged(); });
    connect(RadioButton2, &QRadioButton::toggled, this, [this](bool) { passwordChoiceChanged(); });

    confirmDlg_ = new TOKBottomDlg(this);
    helpDlg_ = new TOKBottomDlg1(this);
}

// Checks typed keys, not pasted text. The dashed form of a MAC address gets in by paste or from
// code, as macKeyAccepted refuses "-"; searchMacFromEntry checks the whole text when the scan
// starts.
bool TuMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QString t = key->text();
        // Edit keys (backspace, arrows, shortcuts) carry no printable text and pass.
        if (t.size() == 1 && t[0].isPrint()) {
            const char32_t c = t[0].unicode();
            // The filter is installed on three edits, so whatever is not MaskEdit1 is one of the
            // two password edits.
            const bool ok = watched == MaskEdit1 ? macKeyAccepted(c) : passwordKeyAccepted(c);
            if (!ok) {
                QApplication::beep();
                // Returning true swallows the key before the edit sees it.
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TuMainForm::applyTexts()
{
    const bool zh = language_ == kLangChinese;
    // Names such as Label1 and Label19 also occur in the dialogs, which are children of this form.
    // findChild prefers the most direct child, so the form's own label is found.
    for (const ControlText& t : mainFormTexts()) {
        const QString s = QString::fromUtf8(zh ? t.chinese : t.english);
        QWidget* w = t.prop == Prop::Tab ? findChild<QWidget*>(t.name) : findChild<QWidget*>(t.name);
        if (!w) continue;
        switch (t.prop) {
        case Prop::Text:
            if (auto* l = qobject_cast<QLabel*>(w)) l->setText(s);
            else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(s);
            break;
        case Prop::ToolTip: w->setToolTip(s); break;
        case Prop::Tab: PageControl1->setTabText(PageControl1->indexOf(w), s); break;
        }
    }
    Label20->setText(QString::fromUtf8(modeText(ipMode_, language_)));
    // A language change during a job renews the busy text too. operation_ is kNone in a scan
    // because just the change buttons set it and CameraAccess1AssignEnd resets it.
    if (ProgressBar1->isVisible())
        LabelBusy->setText(tr8(operation_ == kNone ? kBusyScan : kBusyAssign, language_));
}

void TuMainForm::ComboBox1Change(int index)
{
    language_ = index == 1 ? kLangChinese : kLangEnglish;
    applyTexts();
}

void TuMainForm::clearDisplay()
{
    for (QLabel* l : {Label14, Label15, Label16, Label17, Label18, Label20}) l->clear();
    for (QLineEdit* e : {Edit11, Edit12, Edit13, Edit14, Edit15, Edit16, Edit17}) e->clear();
    // With these off, no change can be sent until a scan has found a camera again and
    // CameraAccess1ScanEnd has enabled what it supports.
    for (QWidget* w : std::initializer_list<QWidget*>{Button3, Button4, Button5, RadioButton1, RadioButton2, RadioButton4,
                                                      RadioButton5, RadioButton6, RadioButton7, RadioButton8, Edit7,
                                                      Edit10, Label24})
        w->setEnabled(false);
}

void TuMainForm::Button1Click()
{
    if (busy()) return;
    auto mac = searchMacFromEntry(MaskEdit1->text().toStdString());
    if (!mac) {
        ui::message(this, tr8(kMacFormat, language_), ui::Icon::Warning);
        return;
    }
    // Kept for the later changes, which go to the camera that was searched for even if the entry
    // has been edited since.
    searchMac_ = *mac;
    // Forgets the password read from the previous camera, so it cannot be sent to the next one.
    oldPassword_.clear();
    clearDisplay();
    // Paints the emptied fields at once, before the job starts.
    repaint();
    startJob(true);
}

// Runs on the window thread while the busy state still holds, because finishJob is posted after
// it.
void TuMainForm::CameraAccess1ScanEnd()
{
    int found = -1;
    for (int32_t i = 0; i < cam_.get_CameraTotal(); ++i) {
        // A plain text comparison: the entry gave upper-case pairs joined by dashes, and the
        // control's text has to have the same form to match. The first match is taken.
        if (cam_.get_arr_mac_address(i) == searchMac_) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        // When there were too many replies the camera may have been among those not kept, so the
        // user is told that instead of a failed search.
        ui::message(this, tr8(cam_.scanOverflowed() ? kTooManyReplies : kSearchFailed, language_), ui::Icon::Warning);
        return;
    }
    const int i = found;
    if (cam_.arrDisputed(i)) {
        // Someone else answers for this MAC address: none of its values is shown or used.
        ui::message(this, tr8(kRepliesDisputed, language_), ui::Icon::Warning);
        return;
    }
    Label14->setText(dotted(cam_.get_arr_ip_addr(i)));
    Label15->setText(dotted(cam_.get_arr_netmask(i)));
    Label16->setText(dotted(cam_.get_arr_gateway(i)));
    Label17->setText(dotted(cam_.get_arr_primary_dns(i)));
    Label18->setText(dotted(cam_.get_arr_secondary_dns(i)));
    std::string info = cam_.get_arr_info_version(i);
    // Padding with zeros lets the bytes below be read from a shorter text as well. A text holding
    // just the byte 1 passes the first test but has 0 as its second byte, so neither page is
    // opened.
    info.resize(4, '\0');
    if (info[0] != 1 || info[2] != 0) {
        Label20->clear();     // this camera cannot be changed
        return;
    }
    // The second byte tells what can be changed: 1 opens the network page, 2 the network and the
    // password page. Bytes 1, 2, 0 therefore open both, and 1, 1, 0 the first alone.
    if (info[1] == 1 || info[1] == 2) {
        for (QWidget* w : std::initializer_list<QWidget*>{Button4, RadioButton6, RadioButton7, RadioButton8}) w->setEnabled(true);
        // The edits start from the camera's own values because Button4Click sends all of them; a
        // field the user leaves alone goes back as it was read.
        Edit11->setText(Label14->text());
        Edit13->setText(Label15->text());
        Edit15->setText(Label16->text());
        Edit12->setText(Label17->text());
        Edit14->setText(Label18->text());
        Edit16->setText(QString::fromStdString(cam_.get_arr_pppoe_username(i)));
        Edit17->setText(QString::fromStdString(cam_.get_arr_pppoe_password(i)));
        ipMode_ = cam_.get_arr_model_no(i);
        // A mode other than 0, 1 or 2 selects no button and leaves Label20 empty.
        QRadioButton* radio = ipMode_ == 0 ? RadioButton7 : ipMode_ == 1 ? RadioButton6 : ipMode_ == 2 ? RadioButton8 : nullptr;
        if (radio) {
            radio->setChecked(true);
            // Called as well as setChecked, which emits no toggled when the button was already
            // checked from an earlier scan.
            setModeEnables(int(ipMode_));
            Label20->setText(QString::fromUtf8(modeText(ipMode_, language_)));
        }
    }
    if (info[1] == 2) {
        PageControl1->setTabEnabled(1, true);
        for (QWidget* w : std::initializer_list<QWidget*>{Label24, RadioButton4, RadioButton5, Button3, Button5}) w->setEnabled(true);
        Edit7->clear();
        Edit10->clear();
        if (cam_.get_arr_Client_Pssword_Enable(i) == 1) RadioButton4->setChecked(true);
        else RadioButton5->setChecked(true);
        // Called directly for the same reason: the button may have been checked before, and the
        // choice below it still has to be brought in line.
        passwordSwitchChanged();
        // Kept so that the switch can be changed while the camera's present password is sent along
        // with it.
        oldPassword_ = cam_.get_arr_Client_Pssword(i);
    }
}

void TuMainForm::setNetworkEditsEnabled(bool address, bool pppoe)
{
    for (QWidget* w : std::initializer_list<QWidget*>{Label28, Label29, Label30, Label31, Label32, Edit11, Edit12, Edit13,
                                                      Edit14, Edit15})
        w->setEnabled(address);
    for (QWidget* w : std::initializer_list<QWidget*>{Label33, Label34, Edit16, Edit17}) w->setEnabled(pppoe);
}

// Mode 0 opens the address edits, mode 2 the PPPoE edits, and mode 1 closes both groups.
void TuMainForm::setModeEnables(int mode)
{
    setNetworkEditsEnabled(mode == 0, mode == 2);
}

void TuMainForm::passwordSwitchChanged()
{
    if (RadioButton4->isChecked()) {
        RadioButton1->setEnabled(true);
        RadioButton2->setEnabled(true);
        // Turning the switch on starts from the old password. The direct call after it is needed
        // when RadioButton1 was checked already and no signal comes.
        RadioButton1->setChecked(true);
        passwordChoiceChanged();
    } else if (RadioButton5->isChecked()) {
        RadioButton1->setEnabled(false);
        RadioButton2->setEnabled(false);
        for (QWidget* w : std::initializer_list<QWidget*>{Label26, Label27, Edit7, Edit10}) w->setEnabled(false);
        Edit7->clear();
        Edit10->clear();
    }
}

void TuMainForm::passwordChoiceChanged()
{
    // RadioButton2 can stay checked while the switch is off, so being checked is not enough to
    // open the edits.
    const bool fresh = RadioButton2->isChecked() && RadioButton2->isEnabled();
    for (QWidget* w : std::initializer_list<QWidget*>{Label26, Label27, Edit7, Edit10}) w->setEnabled(fresh);
}

void TuMainForm::Button4Click()
{
    if (busy()) return;
    confirmDlg_->setLanguage(language_);
    if (ui::exec(confirmDlg_) != QDialog::Accepted) return;
    // All values are handed over before startJob, since the job thread reads them from the control
    // and the window thread must not change them meanwhile.
    cam_.put_mac_address(searchMac_);
    cam_.put_ip_addr(parseDotted(Edit11->text()));
    cam_.put_netmask(parseDotted(Edit13->text()));
    cam_.put_gateway(parseDotted(Edit15->text()));
    cam_.put_primary_dns(parseDotted(Edit12->text()));
    cam_.put_secondary_dns(parseDotted(Edit14->text()));
    if (RadioButton6->isChecked()) cam_.put_model_no(1);
    else if (RadioButton7->isChecked()) cam_.put_model_no(0);
    else if (RadioButton8->isChecked()) cam_.put_model_no(2);
    cam_.put_pppoe_username(Edit16->text().toStdString());
    cam_.put_pppoe_password(Edit17->text().toStdString());
    cam_.put_messageID(kNetworkChange);
    // Tells CameraAccess1AssignEnd which of the two changes the result belongs to.
    operation_ = kNetworkChange;
    startJob(false);
}

void TuMainForm::Button3Click()
{
    if (busy()) return;
    // The entries are checked only when a new password is to be sent; with RadioButton1 the edits
    // are closed and not used.
    if (RadioButton4->isChecked() && RadioButton2->isChecked()) {
        if (Edit7->text().isEmpty()) {
            ui::message(this, tr8(kPasswordMissing, language_), ui::Icon::Warning);
            return;
        }
        if (Edit7->text() != Edit10->text()) {
            ui::message(this, tr8(kPasswordsDiffer, language_), ui::Icon::Warning);
            return;
        }
    }
    cam_.put_mac_address(searchMac_);
    cam_.put_messageID(kPasswordChange);
    cam_.put_Client_Pssword_Enable(RadioButton4->isChecked() ? 1 : 0);
    if (RadioButton1->isChecked()) {
        cam_.put_Client_Pssword(oldPassword_);
        // Noted because a success has to update oldPassword_ differently for each source.
        passwordSource_ = kSentOld;
    } else {
        cam_.put_Client_Pssword(Edit7->text().toStdString());
        passwordSource_ = kSentNew;
    }
    operation_ = kPasswordChange;
    startJob(false);
}

void TuMainForm::Button5Click()
{
    if (busy()) return;
    // Comes first so that the window shows what is sent: switching on runs passwordSwitchChanged,
    // which selects RadioButton1 and closes the edits.
    RadioButton4->setChecked(true);
    cam_.put_mac_address(searchMac_);
    cam_.put_messageID(kPasswordChange);
    cam_.put_Client_Pssword_Enable(1);
    cam_.put_Client_Pssword(settings_.defaultMonitorPassword);
    operation_ = kPasswordChange;
    passwordSource_ = kSentDefault;
    startJob(false);
}

int TuMainForm::waitForAssignResult()
{
    // Ends with the result, at the deadline, or at once when the window closes (cancelWaits).
    return cam_.waitAssignResult(std::chrono::steady_clock::now() + kResultGiveUp);
}

// A result of 1 is success, and every other value counts as failure. The dispute test goes first,
// so a disputed answer is not reported as either.
void TuMainForm::CameraAccess1AssignEnd(int result)
{
    auto disableNetwork = [this] {
        setNetworkEditsEnabled(false, false);
        Button4->setEnabled(false);
    };
    if (cam_.assignDisputed()) {
        // Two different answers for the camera: the change stops here until a clean scan.
        ui::message(this, tr8(kRepliesDisputed, language_), ui::Icon::Warning);
        clearDisplay();
        // clearDisplay empties the address and PPPoE edits but does not disable them; this does.
        disableNetwork();
        oldPassword_.clear();
        operation_ = kNone;
        return;
    }
    if (operation_ == kPasswordChange) {
        if (result == 1) {
            ui::message(this, tr8(kAssignOk, language_), ui::Icon::Information);
            // After a success the camera holds the password just sent, so the next choice of the
            // old one has to mean that. For kSentOld nothing changes. Edit7 still has the sent
            // text, as the pages were disabled during the job.
            if (passwordSource_ == kSentDefault) oldPassword_ = settings_.defaultMonitorPassword;
            else if (passwordSource_ == kSentNew) oldPassword_ = Edit7->text().toStdString();
        } else {
            ui::message(this, tr8(kAssignFailed, language_), ui::Icon::Warning);
            for (QWidget* w : std::initializer_list<QWidget*>{Edit7, Edit10, RadioButton4, RadioButton5}) w->setEnabled(false);
            disableNetwork();
        }
    } else {
        if (result == 1) {
            ui::message(this, tr8(kAssignOk, language_), ui::Icon::Information);
            ui::message(this, tr8(kRebootNotice, language_), ui::Icon::Information);
            // The values on screen may no longer hold after the change, so the network controls
            // stay closed until a scan finds the camera again.
            disableNetwork();
        } else {
            ui::message(this, tr8(kAssignFailed, language_), ui::Icon::Warning);
        }
    }
    operation_ = kNone;
}

void TuMainForm::SpeedButton1Click()
{
    // Set at each showing because a language change does not reach the dialogs. Help has no busy
    // test, as it does not use the camera control.
    helpDlg_->setLanguage(language_);
    ui::exec(helpDlg_);
}

void TuMainForm::Button2Click()
{
    if (busy() || !selectDlg_) return;
    selectDlg_->setLanguage(language_);
    if (ui::exec(selectDlg_) != QDialog::Accepted) return;
    // currentIndex is -1 when nothing is selected, which becomes adapter 0 here and not a huge
    // unsigned number.
    cam_.OpenAdaptor(uint32_t(std::max(0, selectDlg_->list()->currentIndex())));
    // What was found through the former adapter no longer counts, so a new scan is needed.
    clearDisplay();
}

// The caller must have checked busy(): assigning to job_ while it still holds a joinable thread
// would end the program.
void TuMainForm::startJob(bool scan)
{
    setBusy(true, scan ? "scan" : "assign");
    job_ = std::thread([this, scan] {
        if (scan) cam_.Scan();
        else cam_.Assign();
        // Queued because a thread cannot join itself; the window thread does it. Being posted
        // last, it runs after the scan or assign handler that the same job posted.
        QMetaObject::invokeMethod(this, "finishJob", Qt::QueuedConnection);
    });
}

void TuMainForm::finishJob()
{
    // Returns almost at once, since posting this call was the last thing the job did.
    if (job_.joinable()) job_.join();
    setBusy(false, nullptr);
    // Sent after the busy state is lifted, so a receiver can start the next job from here.
    emit jobFinished();
}

// The kind of job is read only when switching on, so null is accepted when switching off.
void TuMainForm::setBusy(bool on, const char* what)
{
    // Disabling PageControl1 covers all of step 3 but keeps each control's own setting: one that a
    // handler enabled or disabled during the job shows that state once the pages open again.
    for (QWidget* w : {static_cast<QWidget*>(Button1), static_cast<QWidget*>(Button2), static_cast<QWidget*>(MaskEdit1),
                       static_cast<QWidget*>(PageControl1)})
        w->setEnabled(!on);
    ProgressBar1->setVisible(on);
    LabelBusy->setVisible(on);
    if (on) LabelBusy->setText(tr8(std::string_view(what) == "scan" ? kBusyScan : kBusyAssign, language_));
    // Override cursors are stacked, so each call with true needs exactly one with false, or the
    // busy cursor stays.
    if (on) QApplication::setOverrideCursor(Qt::BusyCursor);
    else QApplication::restoreOverrideCursor();
}

}  // namespace lanseek
