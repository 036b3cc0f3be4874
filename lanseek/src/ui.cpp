/*
 * Sends message boxes and modal dialogs through two replaceable functions, which start out as the
 * real Qt calls. Both calls block until the box or dialog is answered, unless a replacement
 * returns at once.
 */
#include "lanseek/src/ui.h"

#include <QDialog>
#include <QMessageBox>

namespace lanseek::ui {
namespace {

void showBox(QWidget* owner, const QString& text, Icon icon)
{
    QMessageBox box(icon == Icon::Warning ? QMessageBox::Warning : QMessageBox::Information,
                    QStringLiteral("UBIX"), text, QMessageBox::Ok, owner);
    box.exec();
}

MessagePresenter& presenter()
{
    // Created on first use and returned by reference, so the setter can replace it in place.
    static MessagePresenter p = showBox;
    return p;
}

DialogRunner& runner()
{
    static DialogRunner r = [](QDialog* d) { return d->exec(); };
    return r;
}

}  // namespace

void message(QWidget* owner, const QString& text, Icon icon) { presenter()(owner, text, icon); }

MessagePresenter setMessagePresenter(MessagePresenter p)
{
    MessagePresenter old = presenter();
    // Calling an empty std::function throws, so the default is put back instead.
    presenter() = p ? std::move(p) : MessagePresenter(showBox);
    return old;
}

int exec(QDialog* d) { return runner()(d); }

DialogRunner setDialogRunner(DialogRunner r)
{
    DialogRunner old = runner();
    runner() = r ? std::move(r) : DialogRunner([](QDialog* d) { return d->exec(); });
    return old;
}

}  // namespace lanseek::ui
