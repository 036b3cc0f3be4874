#include "client/shell/ui_message.h"

#include <QMessageBox>
#include <mutex>

namespace ui {
namespace {

Answer showBox(QWidget* parent, const Message& m)
{
    QMessageBox box(parent);
    box.setWindowTitle(QStringLiteral("Orvane"));
    box.setText(m.text);
    switch (m.buttons) {
    case Buttons::Ok:
        box.setStandardButtons(QMessageBox::Ok);
        box.setIcon(QMessageBox::Information);
        break;
    case Buttons::OkCancel:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box.setIcon(QMessageBox::Question);
        break;
    case Buttons::YesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setIcon(QMessageBox::Question);
        break;
    }
    switch (box.exec()) {
    case QMessageBox::Ok: return Answer::Ok;
    case QMessageBox::Yes: return Answer::Yes;
    case QMessageBox::No: return Answer::No;
    default: return m.buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
    }
}

Presenter& current()
{
    static Presenter p = showBox;
    return p;
}

}  // namespace

Answer message(QWidget* parent, const QString& text, Buttons buttons)
{
    Presenter p = current();
    return p(parent, Message{text, buttons});
}

Presenter setPresenter(Presenter p)
{
    Presenter old = current();
    current() = p ? std::move(p) : Presenter(showBox);
    return old;
}

}  // namespace ui
