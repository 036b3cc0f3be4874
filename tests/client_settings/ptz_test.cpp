// PTZ panels and the preset and cruise dialogs: which command each control sends.
#include "settings_fixture.h"

#include "client/camera/ptz/dlg_ptz_config.h"
#include "client/camera/ptz/ptz_panels.h"

#include <QLineEdit>
#include <QPushButton>

using namespace orv;
using namespace orv::client;
using namespace settings_test;

// Checks the exact command text that PTZ controls produce, by clicking named buttons and comparing
// what was recorded. The panels hand their commands to a callback, while the preset and cruise
// dialogs use the fixture's fake camera link, which can also refuse a command as busy. List
// indexes count from 0 and the numbers in the commands from 1, a shift that runs through the
// preset and cruise tests. Confirmation questions are answered by replacing the dialog's ask
// function.
TEST_F(DialogTest, PanelButtonsSendTheirCommands)
{
    std::vector<std::string> sent;
    auto* panels = make<PtzPanels>([&](const std::string& t) { sent.push_back(t); });
    struct Case {
        int panel;
        const char* speed;  // speed list entry to choose first, or null
        const char* button;
        const char* want;
    };
    // Turn carries the direction and then the speed: Low, Medium and High give 1, 2 and 3, so
    // Up-Left at High is Turn(7,3). Cruise button C stands for path 3.
    const Case cases[] = {
        {0, "High", "UpLeftButton", "QD7210.Set.PTZ.Turn(7,3)"},
        {0, "Low", "DownRightButton", "QD7210.Set.PTZ.Turn(3,1)"},
        {0, "Medium", "HomeButton", "QD7210.Set.PTZ.Turn(5,2)"},
        {0, nullptr, "ZoomInButton", "QD7210.Set.PTZ.Zoom(1)"},
        {0, nullptr, "FocusButton", "QD7210.Set.PTZ.OnePushAF()"},
        {0, nullptr, "ZoomOutButton", "QD7210.Set.PTZ.Zoom(0)"},
        {1, nullptr, "Preset4", "QD7210.Set.PTZ.Preset(0,4,)"},
        {1, nullptr, "Preset16", "QD7210.Set.PTZ.Preset(0,16,)"},
        {2, nullptr, "C", "QD7210.Set.PTZ.Cruise(1,1,3,,,,,,,,,,,,,,,,)"},
        {2, nullptr, "Stop", "QD7210.Set.PTZ.Cruise(0,,,,,,,,,,,,,,,,,,)"},
        {3, nullptr, "StartButton", "QD7210.Set.PTZ.AutoPan(1,1)"},
        {3, nullptr, "StopButton", "QD7210.Set.PTZ.AutoPan(0,1)"},
    };
    for (const Case& c : cases) {
        panels->showPanel(c.panel);
        QWidget* p = panels->panel(c.panel);
        if (c.speed) {
            auto* speed = child<QComboBox>(p, "SpeedList");
            speed->setCurrentIndex(speed->findText(QString::fromLatin1(c.speed)));
        }
        // Cleared after the speed is chosen, so the comparison covers the click alone and fails if
        // it sends nothing or more than one command.
        sent.clear();
        click(p, c.button);
        EXPECT_EQ(sent, std::vector<std::string>{c.want}) << c.panel << " " << c.button;
    }
    EXPECT_EQ(child<QPushButton>(panels->panel(1), "Preset4")->text(), QStringLiteral("4"));
    EXPECT_EQ(child<QPushButton>(panels->panel(0), "UpLeftButton")->toolTip(), QStringLiteral("Up-Left"));
    panels->showPanel(3);  // "Auto Pan" alone
    // isVisibleTo() tells whether a panel would show if its parent did, so the check holds even
    // while panels itself is not on screen.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(panels->panel(i)->isVisibleTo(panels), i == 3);
    // Every button is reached by Tab; those with a glyph or a number say what they do.
    for (QPushButton* b : panels->findChildren<QPushButton*>()) {
        EXPECT_EQ(b->focusPolicy(), Qt::StrongFocus) << b->objectName().toStdString();
        // A button fails only when it has no accessible name and its text is shorter than two
        // characters: "Stop" passes by its text, "4" needs a name.
        EXPECT_FALSE(b->accessibleName().isEmpty() && b->text().size() < 2) << b->objectName().toStdString();
    }
    EXPECT_EQ(child<QPushButton>(panels->panel(0), "UpButton")->accessibleName(), QStringLiteral("Up"));
    EXPECT_EQ(child<QPushButton>(panels->panel(1), "Preset4")->accessibleName(), QStringLiteral("Preset 4"));
}

TEST_F(DialogTest, PresetDialogMovesAndSavesOnYes)
{
    camera::PresetNames names;
    names.names[2] = "Gate";
    auto* d = make<DlgConfigPreset>(names, cam.link());
    auto* list = child<QComboBox>(d, "PresetList");
    list->setCurrentIndex(2);
    EXPECT_EQ(child<QLineEdit>(d, "Name")->text(), QStringLiteral("Gate"));
    click(d, "UpLeftButton");
    click(d, "ZoomMiddleButton");
    EXPECT_EQ(cam.sent, (std::vector<std::string>{"QD7210.Set.PTZ.Turn(7,32)", "QD7210.Set.PTZ.Zoom(2)"}));

    cam.sent.clear();
    // Answers in place of a message box, which would wait for a user. After No nothing may be
    // sent, and the typed name must stay in the field, since the second Accept saves it.
    d->ask = [](const QString&) { return QMessageBox::No; };
    child<QLineEdit>(d, "Name")->setText(QStringLiteral("Door"));
    click(d, "Accept");
    EXPECT_TRUE(cam.sent.empty());
    QString asked;
    d->ask = [&](const QString& q) {
        asked = q;
        return QMessageBox::Yes;
    };
    click(d, "Accept");
    EXPECT_EQ(asked, QStringLiteral("Do you want to save preset?"));
    // List index 2 is preset 3 in the command.
    EXPECT_EQ(cam.sent, std::vector<std::string>{"QD7210.Set.PTZ.Preset(1,3,Door)"});
    // Leaving the entry and coming back makes the dialog load the name again, so this tests its
    // stored names and not just text left in the field.
    list->setCurrentIndex(0);
    list->setCurrentIndex(2);
    EXPECT_EQ(child<QLineEdit>(d, "Name")->text(), QStringLiteral("Door")) << "the new name is kept";
}

TEST_F(DialogTest, CruiseDialogQueriesFillsAndSaves)
{
    camera::PresetNames names;
    names.names[3] = "Gate";
    names.names[6] = "Yard";
    auto* d = make<DlgConfigCruise>(names, cam.link());
    // The constructor already asks for path 1; choosing index 2 then asks for path 3.
    EXPECT_EQ(cam.sent, std::vector<std::string>{"QD7210.Query.PTZ.Cruise(1,1)"});
    choose(d, "PathList", 2);
    EXPECT_EQ(cam.sent.back(), "QD7210.Query.PTZ.Cruise(1,3)");

    camera::CruisePath path;
    path.dwell = "15";
    // Steps hold preset numbers as text, counted from 1: "4" finds names[3], Gate, and "7" finds
    // names[6], Yard. Step 2 is left empty on purpose, to make a gap before step 3.
    path.steps[0] = "4";
    path.steps[1] = "7";
    path.steps[3] = "4";
    d->fill(path);
    EXPECT_EQ(child<QComboBox>(d, "DurationList")->currentText(), QStringLiteral("15"));
    EXPECT_EQ(d->stepName(0), QStringLiteral("Gate"));
    EXPECT_EQ(d->stepName(1), QStringLiteral("Yard"));
    EXPECT_EQ(d->stepName(2), QString());

    cam.sent.clear();
    d->ask = [](const QString&) { return QMessageBox::Yes; };
    // The expected command reads: dwell 15, path 3 from the list, count 2, then the steps 4, 7, 0,
    // 4, with 0 for each empty one.
    click(d, "Accept");
    // The empty third step ends the count at 2; later entries still go out.
    EXPECT_EQ(cam.sent, std::vector<std::string>{"QD7210.Set.PTZ.Cruise(2,15,3,2,4,7,0,4,0,0,0,0,0,0,0,0,0,0,0,0)"});
}

TEST_F(DialogTest, CruiseQueryWaitsForTheCamerasLastCommand)
{
    // Must be set before the dialog is made, because its constructor tries to send the query. A
    // busy link returns false and records nothing.
    cam.busy = true;  // the preset query is still unanswered
    auto* d = make<DlgConfigCruise>(camera::PresetNames{}, cam.link());
    EXPECT_TRUE(cam.sent.empty());
    cam.busy = false;
    // The repeated attempt needs the event loop, which the test has to run itself. The loop ends
    // at the first recorded command, and the 3 second limit turns a query that never comes into a
    // failure, not a hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (cam.sent.empty() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(cam.sent, std::vector<std::string>{"QD7210.Query.PTZ.Cruise(1,1)"});
    (void)d;
}
