#pragma once
// What a camera view takes its pictures from while its camera is connected: a decode thread that
// posts a picture-ready event to the view, and the newest picture for the GUI thread to draw.
#include <QEvent>
#include <QImage>
#include <QObject>

#include <functional>
#include <memory>

namespace orv::client {

// Posted to a view when a picture it has not taken yet is ready.
inline QEvent::Type pictureReadyEventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class PicturePath {
public:
    // Destruction stops and joins the path's thread.
    virtual ~PicturePath() = default;
    // GUI thread: the newest picture as an image of its own; false when none is new.
    virtual bool takePicture(QImage& out) = 0;
};

// Makes and starts the picture path of table entry tableIndex for view (number viewIndex).
using PicturePathFactory =
    std::function<std::unique_ptr<PicturePath>(int tableIndex, QObject* view, int viewIndex)>;

}  // namespace orv::client
