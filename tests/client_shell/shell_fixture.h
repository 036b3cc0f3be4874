#pragma once
// Shared pieces of the client tests: one QApplication, a message-box recorder that answers
// questions, and a private temporary folder.
#include "client/shell/lang/language_table.h"
#include "client/shell/ui_message.h"

#include <QApplication>
#include <QWidget>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace shelltest {

inline QApplication& app()
{
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    static QApplication* a = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* a = new QApplication(argc, argv);
        orv::lang::languageTable().select(0, "/nonexistent/orvane_lang.BIN");  // built-in English
        return a;
    }();
    return *a;
}

// Records every message box and answers from a queue (Ok / Yes when the queue is empty).
class MessageRecorder {
public:
    MessageRecorder()
    {
        old_ = ui::setPresenter([this](QWidget*, const ui::Message& m) {
            seen.push_back(m);
            if (!answers.empty()) {
                auto a = answers.front();
                answers.pop_front();
                return a;
            }
            return m.buttons == ui::Buttons::YesNo ? ui::Answer::Yes : ui::Answer::Ok;
        });
    }
    ~MessageRecorder() { ui::setPresenter(old_); }
    std::vector<QString> texts() const
    {
        std::vector<QString> t;
        for (const auto& m : seen) t.push_back(m.text);
        return t;
    }
    std::vector<ui::Message> seen;
    std::deque<ui::Answer> answers;

private:
    ui::Presenter old_;
};

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/orvclientXXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeAll(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

}  // namespace shelltest

#include <QTimer>
#include <functional>

namespace shelltest {

// Runs `act` on the next modal dialog that opens (from inside its exec loop).
inline void onNextModal(std::function<void(QWidget*)> act)
{
    auto* t = new QTimer;
    t->setInterval(10);
    QObject::connect(t, &QTimer::timeout, [t, act] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            t->stop();
            t->deleteLater();
            act(w);
        }
    });
    t->start();
}

}  // namespace shelltest
