#pragma once
// The picture path of one camera view: a decode thread (the view's VideoChannel) takes the call's
// video datagrams from the media session, decodes and renders them, and publishes each finished
// picture through a PictureHandoff. The decode thread only posts a PictureReadyEvent to the view;
// the view takes the picture on the GUI thread. The same thread drives the view's camera audio.
#include "client/camera/view/picture_path.h"
#include "media/audio_player.h"
#include "media/media_session.h"
#include "media/picture_handoff.h"
#include "media/video_channel.h"
#include "recording/recorder.h"

#include <QEvent>
#include <QImage>
#include <QObject>
#include <memory>

namespace orv::client {

class LiveVideo final : public PicturePath {
public:
    // tableIndex: the camera's entry (and media session); view: the widget notified of pictures;
    // player may be null (no camera sound); viewIndex is the view number the player selects by.
    LiveVideo(media::MediaDirectory& dir, int tableIndex, QObject* view, media::AudioPlayer* player,
              int viewIndex, recording::Recorder* recorder = nullptr);
    // Stops and joins the decode thread.
    ~LiveVideo() override;
    LiveVideo(const LiveVideo&) = delete;
    LiveVideo& operator=(const LiveVideo&) = delete;

    // Starts the decode thread. False when the MPEG-4 decoder could not be loaded (H.263 still
    // decodes, the thread runs anyway).
    bool start();
    void stop();

    // GUI thread: the newest published picture as an image of its own; false when none is new.
    bool takePicture(QImage& out) override;

    int tableIndex() const { return tableIndex_; }
    // The view's recorder (null when the view does not record).
    recording::Recorder* recorder() const { return recorder_; }
    // A factory for DlgCamera::setPicturePath: starts a LiveVideo of the entry for the view.
    // recorderOf(viewIndex) gives the view's recorder (fed by the decode thread), or null.
    static PicturePathFactory factory(media::MediaDirectory& dir, media::AudioPlayer* player,
                                      std::function<recording::Recorder*(int viewIndex)> recorderOf = {});
    const media::VideoChannel& channel() const { return *channel_; }
    media::VideoChannel& channel() { return *channel_; }

private:
    int tableIndex_;
    media::PictureHandoff handoff_;
    std::unique_ptr<media::ViewAudio> audio_;
    std::unique_ptr<media::VideoChannel> channel_;
    recording::Recorder* recorder_ = nullptr;
    bool started_ = false;
};

}  // namespace orv::client
