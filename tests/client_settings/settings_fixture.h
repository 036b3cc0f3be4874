#pragma once
// A QApplication on the offscreen platform with the built-in English texts, and a camera link
// that records what a dialog sends.
#include "client/camera/dialog/camera_dialog.h"
#include "client/shell/lang/language_table.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace settings_test {

inline QApplication& app()
{
    static int argc = 1;
    static char name[] = "orvane-test";
    static char* argv[] = {name, nullptr};
    static QApplication* a = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* a = new QApplication(argc, argv);
        orv::lang::languageTable().select(0, "/nonexistent/orvane_lang.BIN");  // built-in English
        return a;
    }();
    return *a;
}

// The camera as the dialog sees it: present or gone, taking commands or busy.
struct FakeCamera {
    bool present = true;
    bool busy = false;
    std::vector<std::string> sent;
    orv::client::CameraLink link()
    {
        return {[this] { return present; },
                [this](const std::string& t) {
                    if (busy) return false;
                    sent.push_back(t);
                    return true;
                }};
    }
};

template <class T = QAbstractButton>
T* child(QObject* parent, const char* name)
{
    T* w = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

inline void click(QObject* parent, const char* name)
{
    if (auto* b = child(parent, name)) b->click();
}

inline void choose(QObject* parent, const char* name, int index)
{
    if (auto* c = child<QComboBox>(parent, name)) c->setCurrentIndex(index);
}

}  // namespace settings_test

namespace settings_test {

// Dialogs made by a test; those still open at its end are deleted, closed ones are deleted by
// Qt (they delete themselves on close).
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override { app(); }
    void TearDown() override
    {
        for (auto& d : made_)
            if (d) delete d.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    template <class D, class... A>
    D* make(A&&... args)
    {
        D* d = new D(std::forward<A>(args)...);
        made_.emplace_back(d);
        return d;
    }
    FakeCamera cam;

private:
    std::vector<QPointer<QWidget>> made_;
};

}  // namespace settings_test
