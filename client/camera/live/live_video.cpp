/*
 * Ties one view's decode thread to the widget that shows its pictures. The constructor wires the
 * picture handoff, the optional sound and the optional recorder to the VideoChannel; start()
 * installs the remaining callbacks and only then runs the thread. Pictures cross to the GUI
 * through the handoff: a posted event tells the view, which then calls takePicture(). started_
 * turns a repeated start() or stop() into a no-op, so the destructor can call stop() in either
 * state.
 */
#include "client/camera/live/live_video.h"

#include <QCoreApplication>
#include <QPointer>

#include "platform/debug.h"

namespace orv::client {

PicturePathFactory LiveVideo::factory(media::MediaDirectory& dir, media::AudioPlayer* player,
                                      std::function<recording::Recorder*(int viewIndex)> recorderOf)
{
    // The directory is captured by reference, so it must outlive the factory and the paths it
    // makes.
    return [&dir, player, recorderOf](int tableIndex, QObject* view, int viewIndex) -> std::unique_ptr<PicturePath> {
        auto live = std::make_unique<LiveVideo>(dir, tableIndex, view, player, viewIndex,
                                                recorderOf ? recorderOf(viewIndex) : nullptr);
        if (!live->start())
            orv::debugOut("view %d: no MPEG-4 decoder, only H.263 video is shown\n", viewIndex + 1);
        return live;
    };
}

LiveVideo::LiveVideo(media::MediaDirectory& dir, int tableIndex, QObject* view, media::AudioPlayer* player,
                     int viewIndex, recording::Recorder* recorder)
    : tableIndex_(tableIndex), recorder_(recorder)
{
    // The notice is raised on the decode thread; posting is the only thing it does. The channel
    // is stopped before the view goes away, so the view outlives every notice.
    handoff_.setNotify([view] { QCoreApplication::postEvent(view, new QEvent(pictureReadyEventType())); });
    if (player) audio_ = std::make_unique<media::ViewAudio>(dir, tableIndex, player, viewIndex);
    channel_ = std::make_unique<media::VideoChannel>(dir, tableIndex, handoff_);
    if (recorder_) {
        // The decode thread copies coded pictures, sound and shown pictures to the recorder.
        channel_->setRecorder(recorder_);
        if (audio_) audio_->setRecorder(recorder_);
        media::VideoChannel* ch = channel_.get();
        recording::Recorder* rec = recorder_;
        channel_->renderer().setPictureHook([ch, rec](const uint8_t* bgra, int w, int h) {
            ch->renderer().flags().recording = rec->recording();
            rec->shownPicture(bgra, w, h);
        });
    }
}

LiveVideo::~LiveVideo() { stop(); }

bool LiveVideo::start()
{
    if (started_) return true;
    const bool mpeg4 = channel_->initialise() == 0;
    if (recorder_) recorder_->setPictureSizeSource([ch = channel_.get()] { return ch->size(); });
    // The decode thread calls these callbacks, so they are in place before it starts.
    if (audio_) channel_->setAudioPass([a = audio_.get()] { a->pass(); });
    channel_->start();
    started_ = true;
    return mpeg4;
}

void LiveVideo::stop()
{
    if (!started_) return;
    // The thread ends first; then the recorder loses its size source, whose lambda holds a raw
    // pointer to the channel about to be destroyed.
    channel_->stop();
    if (recorder_) recorder_->setPictureSizeSource({});
    started_ = false;
}

bool LiveVideo::takePicture(QImage& out)
{
    if (!handoff_.take()) return false;
    const media::Picture& p = handoff_.front();
    // Four bytes a pixel: 640 x 480 needs 1228800 bytes. A shorter buffer would be read past its
    // end.
    if (p.width <= 0 || p.height <= 0 || p.bgra.size() < size_t(p.width) * size_t(p.height) * 4) return false;
    // The QImage only wraps the handoff's buffer; copy() gives the caller pixels that a later
    // take() cannot change.
    out = QImage(p.bgra.data(), p.width, p.height, p.width * 4, QImage::Format_RGB32).copy();
    return true;
}

}  // namespace orv::client
