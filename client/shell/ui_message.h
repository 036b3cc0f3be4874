#pragma once
// The one way the client shows a message box. Every dialog calls ui::message(); tests replace the
// presenter with a recorder that keeps the texts and answers questions.
#include <QString>
#include <functional>

class QWidget;

namespace ui {

enum class Buttons { Ok, OkCancel, YesNo };
enum class Answer { Ok, Cancel, Yes, No };

struct Message {
    QString text;
    Buttons buttons = Buttons::Ok;
};

using Presenter = std::function<Answer(QWidget* parent, const Message&)>;

// Shows the text (modal) and returns the button chosen.
Answer message(QWidget* parent, const QString& text, Buttons buttons = Buttons::Ok);

// Replaces the presenter (QMessageBox by default); returns the previous one. An empty function
// restores the default.
Presenter setPresenter(Presenter p);

}  // namespace ui
