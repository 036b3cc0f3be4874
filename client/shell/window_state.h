#pragma once
// What the main window keeps from one run to the next, in [Window] of the settings file: its
// place and size, maximised or not, the layout and the one-view layout's view, the last group,
// and whether that group is connected at start. The captions keep their own [Caption] keys.
#include <QRect>
#include <QString>

#include <optional>
#include <string>

namespace orv::client {

struct WindowState {
    std::optional<QRect> geometry;  // none: the default size
    bool maximized = false;
    int layout = 1;      // a Layout
    int singleView = 0;  // the view the one-view layout shows, 0..3
    QString lastGroup;
    bool connectLastGroup = false;
};

// "x,y,w,h"; nothing for a text that is not four integers with a positive width and height.
std::optional<QRect> parseGeometry(const std::string& text);
std::string geometryText(const QRect& r);

WindowState readWindowState(const std::string& configPath);
// Writes everything but connectLastGroup (the settings dialog's).
void writeWindowState(const std::string& configPath, const WindowState& s);

}  // namespace orv::client
