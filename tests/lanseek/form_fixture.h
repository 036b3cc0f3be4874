// A TuMainForm over a real CameraAccess, offscreen. As root the control lives in a namespace of
// the test's own (empty, or with veth links to cameras); without root it opens no adapter.
// Message boxes and dialogs are answered by recorders.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <chrono>
#include <memory>
#include <vector>

#include "../ubix/netns.h"
#include "lanseek/src/main_form.h"
#include "lanseek/src/texts.h"
#include "lanseek/src/ui.h"

namespace lanseektest {

inline QApplication* app()
{
    static QApplication* a = [] {
        static int argc = 1;
        static char name[] = "test_lanseek";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return a;
}

struct Shown {
    QString text;
    lanseek::ui::Icon icon;
};

class FormTest : public ::testing::Test {
 protected:
    // links: veth links to the cameras' namespace (root only); 0 = none.
    void open(int links = 0, int lang = lanseek::kLangEnglish)
    {
        app();
        if (::geteuid() == 0) {
            ns_ = std::make_unique<ubixtest::Netns>(links);
            ASSERT_TRUE(ns_->ok());
        }
        oldPresenter_ = lanseek::ui::setMessagePresenter(
            [this](QWidget*, const QString& t, lanseek::ui::Icon i) { shown_.push_back({t, i}); });
        oldRunner_ = lanseek::ui::setDialogRunner([this](QDialog* d) {
            dialogs_.push_back(d->objectName());
            return answer_;
        });
        cam_ = std::make_unique<ubix::CameraAccess>();
        lanseek::Settings s{"13579", "020000"};
        form_ = std::make_unique<lanseek::TuMainForm>(*cam_, s, lang);
        form_->show();
    }
    void TearDown() override
    {
        form_.reset();
        cam_.reset();
        ns_.reset();
        if (oldPresenter_) lanseek::ui::setMessagePresenter(oldPresenter_);
        if (oldRunner_) lanseek::ui::setDialogRunner(oldRunner_);
    }
    template <class W = QWidget>
    W* w(const char* name)
    {
        W* x = form_->findChild<W*>(name);
        EXPECT_NE(x, nullptr) << name;
        return x;
    }
    QString label(const char* name) { return w<QLabel>(name)->text(); }
    void type(const char* edit, const QString& keys)
    {
        auto* e = w<QLineEdit>(edit);
        e->setFocus();
        QTest::keyClicks(e, keys);
    }
    void click(const char* name) { w<QAbstractButton>(name)->click(); }
    // Waits for the running job; `during` runs every 50 ms while it lasts.
    void waitJob(const std::function<void()>& during = {})
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (form_->busy() && std::chrono::steady_clock::now() < end) {
            if (during) during();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        ASSERT_FALSE(form_->busy());
    }
    // Scans for `mac` while the given reply frames keep arriving at the control (fed to its frame
    // handler, as the capture worker would).
    void scanWithReplies(const QString& mac, const std::vector<ubix::Frame>& replies)
    {
        auto* e = w<QLineEdit>("MaskEdit1");
        e->setText(mac);
        shown_.clear();
        click("Button1");
        ASSERT_TRUE(form_->busy());
        waitJob([&] {
            for (const auto& f : replies) cam_->handleFrame(f.data(), f.size());
        });
    }
    static ubix::Frame reply(const ubix::Mac& mac, std::array<uint8_t, 4> info, uint16_t mode,
                             const char* password = "", uint16_t passwordOn = 0)
    {
        // A loopback address: the scan tests it with an ICMP echo, which must stay on this machine
        // also when the test runs without a namespace.
        ubix::Frame f = ubixtest::cameraReply(mac, "127.0.0.1", ubix::kScanReply, info);
        auto r = ubix::decodeFrame(f.data(), f.size())->rec;
        r.model_no = mode;
        r.gateway = ::inet_addr("10.231.1.1");
        r.pppoe_username.set("ppp-user");
        r.pppoe_password.set("ppp-secret");
        r.Client_Pssword.set(password);
        r.Client_Pssword_Enable = passwordOn;
        return ubix::encodeReply(r, ubix::kScanReply);
    }
    QStringList shownTexts() const
    {
        QStringList l;
        for (const auto& s : shown_) l << s.text;
        return l;
    }

    std::unique_ptr<ubixtest::Netns> ns_;
    std::unique_ptr<ubix::CameraAccess> cam_;
    std::unique_ptr<lanseek::TuMainForm> form_;
    std::vector<Shown> shown_;
    QStringList dialogs_;
    int answer_ = QDialog::Accepted;
    lanseek::ui::MessagePresenter oldPresenter_;
    lanseek::ui::DialogRunner oldRunner_;
};

}  // namespace lanseektest
