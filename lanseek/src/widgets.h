// The tool's windows are laid out at fixed positions, as their forms were drawn: each child is a
// named widget at its rectangle.
#pragma once
#include <QRect>
#include <QWidget>

namespace lanseek {

// A new child W of parent with the object name name at the rectangle r.
template <class W>
W* placed(QWidget* parent, const char* name, QRect r)
{
    auto* w = new W(parent);
    w->setObjectName(name);
    w->setGeometry(r);
    return w;
}

}  // namespace lanseek
