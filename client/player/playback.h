#pragma once
// Playback: plays one AVI recording (ours, or another writer's with an idx1 index): H.263 and
// MPEG-4 ("H263", "XVID") pictures through the same decoders as live video, A-law and µ-law
// sound. The player thread calls step() and waits until the time it returns (or until a
// control changes); the clock is given, so tests run it on virtual time.
//
// Threads: open(), step() and the decoders belong to the player thread. setState(), fastForward(),
// stepOnce() and seek() may come from any thread (the GUI); they only set requests that the next
// step takes up. position(), pictureCount() and the other figures are atomics.
#include "media/video_decoder.h"
#include "recording/avi_reader.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orv::player {

class Playback {
public:
    enum State { kPlaying = 0, kPaused = 1, kFastForward = 2, kStep = 4, kStopped = 5 };
    enum class OpenError { None, File, Codec };
    static constexpr int64_t kAudioReadMs = 500;     // sound is read every 500 ms ...
    static constexpr size_t kAudioReadBytes = 4000;  // ... up to 4000 bytes (500 ms of 8 kHz)
    static constexpr size_t kMinAudioBytes = 160;
    static constexpr int kSlowLimit = 3;             // pictures behind before catching up
    static constexpr size_t kKeyScanBytes = 256;

    struct Output {
        // A decoded picture: 32-bit BGRA, top row first; index is its place among the video chunks.
        std::function<void(const uint8_t* bgra, int width, int height, uint32_t index)> picture;
        // 16-bit PCM at 8000 Hz.
        std::function<void(const int16_t* pcm, size_t samples)> sound;
        // Diagnostic lines ("vid going slow %d diff").
        std::function<void(const std::string&)> log;
    };

    // mpeg4Decoder: libavcodec's name of the MPEG-4 decoder (a name it does not know leaves MPEG-4
    // files without pictures).
    Playback(Output out, std::function<int64_t()> clockMs, std::string mpeg4Decoder = media::VideoDecoder::kMpeg4);
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Opens a file read-only and starts playing it. A file without an index (one a recorder is
    // still writing, or one a crash left) plays up to its last whole chunk.
    OpenError open(const std::string& path, std::string* why = nullptr);
    // One step at the clock's now; returns when the next step is due (clock ms), or -1 when
    // there is nothing to do until a control changes (paused, stopped) or the file has ended.
    int64_t step();
    bool ended() const { return ended_; }

    void setState(State s);
    State state() const { return State(state_.load()); }
    // First press 2x, a second press 4x, then back to 2x.
    void fastForward();
    int speed() const { return speed_; }
    // Shows the next picture and pauses.
    void stepOnce();
    // Goes to the key frame at or before picture index i.
    void seek(uint32_t i);

    uint32_t pictureCount() const { return count_; }  // video chunks, filler frames included
    uint32_t position() const { return position_; }   // the next picture to show
    uint32_t picturesShown() const { return shown_; }
    int intervalMs() const { return interval_.load(); }
    // Pictures a second as the file states it (30 when it does not).
    double frameRate() const { return frameRate_.load(); }
    int64_t durationMs() const { return int64_t(count_) * interval_; }
    int width() const { return reader_.width(); }
    int height() const { return reader_.height(); }
    bool hasPictureDecoder() const { return decoderReady_; }
    // The key frame at or before i (0 when there is none).
    uint32_t keyFrameAtOrBefore(uint32_t i) const;

private:
    void showNext(int64_t now);
    bool decodeAndShow(uint32_t i);
    void readSound(int64_t now);
    void applyRequests(int64_t now);
    void resetClock(int64_t now);

    Output out_;
    std::function<int64_t()> clock_;
    std::string mpeg4Decoder_;
    recording::AviReader reader_;
    bool h263_ = false;
    bool h264_ = false;
    media::VideoDecoder decoder_;
    bool decoderReady_ = false;
    std::vector<uint8_t> coded_, bgra_;
    std::vector<uint8_t> soundBytes_;
    std::vector<int16_t> pcm_;
    std::vector<bool> key_;

    std::atomic<int> state_{kStopped};
    std::atomic<int> speed_{1};
    std::atomic<uint32_t> count_{0}, position_{0}, shown_{0};
    std::atomic<bool> ended_{false};
    std::atomic<int> interval_{33};  // set by open() on the player thread, read by the GUI
    std::atomic<double> frameRate_{30.0};  // likewise

    // Requests from other threads.
    std::mutex reqLock_;
    bool stepRequest_ = false;
    bool paceRequest_ = false;  // the fast-forward speed changed: restart the clock
    int64_t seekRequest_ = -1;

    // Player thread.
    int64_t start_ = 0;         // clock time of picture 0 at the current speed
    uint32_t counted_ = 0;      // pictures since start_
    int64_t lastPicture_ = 0;
    int64_t lastAudio_ = -kAudioReadMs;
    size_t audioChunk_ = 0, audioOffset_ = 0;  // read position in the sound
    bool videoEnded_ = false, audioEnded_ = false;
    int lastState_ = kStopped;  // the state the last step saw
};

}  // namespace orv::player
