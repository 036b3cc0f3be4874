// Pictures of the tool's steps for the documentation: runs the window offscreen against the
// cameras reachable from the current network namespace (make-shots.sh sets one up with the
// simulator), drives it like a user and saves each step as a PNG.
//
//   lanseek_shots OUTDIR MAC
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <cstdio>

#include "lanseek/src/dialogs.h"
#include "lanseek/src/main_form.h"
#include "lanseek/src/texts.h"
#include "lanseek/src/ui.h"

namespace {

// The job thread reports its end by a queued call to the form, so the wait has to process events
// here; a plain sleep would never let finishJob run.
void settle(lanseek::TuMainForm& f)
{
    while (f.busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Some extra rounds deliver what the last events posted themselves, such as repaints, before a
    // picture is taken.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Gives null when no child has both this name and this type, and the callers use the result at
// once, so the names must follow those in TuMainForm::build().
template <class W = QWidget>
W* w(QWidget& f, const char* n) { return f.findChild<W*>(n); }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: lanseek_shots OUTDIR MAC\n");
        return 2;
    }
    QApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    QStringList said;
    // Collecting the messages keeps a message box from stopping the run; they are printed at the
    // end.
    lanseek::ui::setMessagePresenter([&](QWidget*, const QString& t, lanseek::ui::Icon) { said << t; });
    QString pending;
    // Answering Accepted lets Button4Click go on to send the change with nobody at the screen.
    // Clearing the name makes it good for one picture.
    lanseek::ui::setDialogRunner([&](QDialog* d) {
        d->adjustSize();
        if (!pending.isEmpty()) d->grab().save(out + "/" + pending);
        pending.clear();
        return int(QDialog::Accepted);
    });
    ubix::CameraAccess cam;
    for (int lang : {0, 1}) {
        lanseek::TuMainForm form(cam, lanseek::Settings{"12345", "020000"}, lanseek::kLangEnglish);
        form.show();
        const QString sfx = lang ? "-zh" : "";
        // The form listens to activated, which setCurrentIndex does not emit, so the handler is
        // called directly.
        form.ComboBox1Change(lang);
        w<QComboBox>(form, "ComboBox1")->setCurrentIndex(lang);
        w<QLineEdit>(form, "MaskEdit1")->setText(QString::fromLocal8Bit(argv[2]));
        w<QTabWidget>(form, "PageControl1")->setCurrentIndex(0);
        form.grab().save(out + "/step1" + sfx + ".png");
        w<QPushButton>(form, "Button1")->click();
        QCoreApplication::processEvents();
        form.grab().save(out + "/scanning" + sfx + ".png");
        settle(form);
        form.grab().save(out + "/step2" + sfx + ".png");
        w<QRadioButton>(form, "RadioButton7")->click();
        w<QLineEdit>(form, "Edit11")->setText("10.231.1.60");
        w<QLineEdit>(form, "Edit13")->setText("255.255.255.0");
        w<QLineEdit>(form, "Edit15")->setText("10.231.1.1");
        form.grab().save(out + "/step3-network" + sfx + ".png");
        w<QTabWidget>(form, "PageControl1")->setCurrentIndex(1);
        // The order matters: RadioButton2 takes no click until the switch is on, and it in turn
        // opens the two edits typed into below.
        w<QRadioButton>(form, "RadioButton4")->click();
        w<QRadioButton>(form, "RadioButton2")->click();
        QTest::keyClicks(w<QLineEdit>(form, "Edit7"), "2468");
        QTest::keyClicks(w<QLineEdit>(form, "Edit10"), "2468");
        form.grab().save(out + "/step3-password" + sfx + ".png");
        pending = "help" + sfx + ".png";
        form.SpeedButton1Click();
        // The network change is sent once, in the English round, and the scan after it reads the
        // camera again.
        if (lang == 0) {
            w<QTabWidget>(form, "PageControl1")->setCurrentIndex(0);
            pending = "confirm.png";
            form.Button4Click();
            settle(form);
            w<QPushButton>(form, "Button1")->click();
            settle(form);
            w<QTabWidget>(form, "PageControl1")->setCurrentIndex(1);
            w<QRadioButton>(form, "RadioButton4")->click();
            w<QRadioButton>(form, "RadioButton2")->click();
        }
    }
    for (const QString& s : said) std::printf("message: %s\n", s.toUtf8().constData());
    return 0;
}
