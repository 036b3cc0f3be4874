// The tool's message boxes and modal dialogs go through here, so that tests can answer them.
#pragma once
#include <QString>
#include <functional>

class QDialog;
class QWidget;

namespace lanseek::ui {

enum class Icon { Information, Warning };

// A message box with the caption "UBIX" and the given owner.
void message(QWidget* owner, const QString& text, Icon icon);
using MessagePresenter = std::function<void(QWidget* owner, const QString& text, Icon icon)>;
// Replaces the presenter (an empty function restores the message box); returns the old one.
MessagePresenter setMessagePresenter(MessagePresenter p);

// Runs a dialog modally and returns its result (QDialog::Accepted / Rejected).
int exec(QDialog* dialog);
using DialogRunner = std::function<int(QDialog*)>;
DialogRunner setDialogRunner(DialogRunner r);

}  // namespace lanseek::ui
