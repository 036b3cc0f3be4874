#include "client/shell/window_state.h"

#include "client/shell/settings/general_config.h"

#include <cstdio>

namespace orv::client {

using orv::settings::GeneralConfig;
using orv::settings::Key;

std::optional<QRect> parseGeometry(const std::string& text)
{
    int x = 0, y = 0, w = 0, h = 0, used = 0;
    if (std::sscanf(text.c_str(), "%d,%d,%d,%d%n", &x, &y, &w, &h, &used) != 4 ||
        used != static_cast<int>(text.size()))
        return std::nullopt;
    if (w <= 0 || h <= 0) return std::nullopt;
    return QRect(x, y, w, h);
}

std::string geometryText(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + "," + std::to_string(r.width()) + "," +
           std::to_string(r.height());
}

WindowState readWindowState(const std::string& configPath)
{
    const GeneralConfig cfg(configPath);
    WindowState s;
    s.geometry = parseGeometry(cfg.getText(Key::WindowGeometry));
    s.maximized = cfg.getInt(Key::WindowMaximized) != 0;
    const int layout = cfg.getInt(Key::WindowLayout);
    s.layout = layout == 0 ? 0 : 1;  // the one-view or the four-view layout
    const int single = cfg.getInt(Key::WindowSingleView);
    s.singleView = single >= 0 && single <= 3 ? single : 0;
    s.lastGroup = QString::fromStdString(cfg.getText(Key::LastGroup));
    s.connectLastGroup = cfg.getInt(Key::ConnectLastGroup) != 0;
    return s;
}

void writeWindowState(const std::string& configPath, const WindowState& s)
{
    GeneralConfig cfg(configPath);
    if (s.geometry) cfg.setText(Key::WindowGeometry, geometryText(*s.geometry));
    cfg.setInt(Key::WindowMaximized, s.maximized ? 1 : 0);
    cfg.setInt(Key::WindowLayout, s.layout);
    cfg.setInt(Key::WindowSingleView, s.singleView);
    cfg.setText(Key::LastGroup, s.lastGroup.toStdString());
}

}  // namespace orv::client
