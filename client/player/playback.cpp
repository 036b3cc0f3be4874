/*
 * Plays a recording through step(): take up waiting requests, read sound if due, show the next
 * picture if due, then tell the caller when to come back. The control calls only set atomics or
 * flags under reqLock_; decoding, read positions and pacing stay in the stepping thread. Pictures
 * and sound have separate due times, lastPicture_ and lastAudio_, measured on the one given clock.
 * Before the first successful open() the state is kStopped, so step() returns -1.
 */
#include "client/player/playback.h"

#include "media/g711.h"
#include "media/h264_depacketizer.h"
#include "media/mpeg4_headers.h"
#include "media/video_channel.h"
#include "media/yuv_convert.h"
#include "recording/avi_format.h"

#include <algorithm>
#include <cstdio>

namespace orv::player {

namespace {
// An H.263 header is a 22-bit start code, an 8-bit temporal reference, then the picture type
// field. That field's ninth bit, 0 for an intra picture, falls on bit 1 of the fifth byte, hence n
// > 4.
bool h263Intra(const uint8_t* p, size_t n) { return n > 4 && p[0] == 0 && p[1] == 0 && ((p[4] >> 1) & 1) == 0; }
}  // namespace

Playback::Playback(Output out, std::function<int64_t()> clockMs, std::string mpeg4Decoder)
    : out_(std::move(out)), clock_(std::move(clockMs)), mpeg4Decoder_(std::move(mpeg4Decoder))
{
}

Playback::~Playback() = default;

Playback::OpenError Playback::open(const std::string& path, std::string* why)
{
    // Read-only: a file without an index (still being recorded, or left by a crash) is read by
    // walking its chunks; the player never changes a file.
    const auto e = reader_.open(path);
    if (e != recording::AviReader::Error::None) {
        if (why) *why = e == recording::AviReader::Error::Open ? "cannot be opened" : "not a playable AVI file";
        return OpenError::File;
    }
    const uint32_t handler = reader_.videoHandler();
    if (handler != recording::avi::kHandlerH263 && handler != recording::avi::kHandlerXvid &&
        handler != recording::avi::kHandlerH264) {
        if (why) *why = "its video is neither H263, XVID nor H264";
        return OpenError::Codec;
    }
    h263_ = handler == recording::avi::kHandlerH263;
    h264_ = handler == recording::avi::kHandlerH264;
    const double rate = reader_.frameRate() > 0 ? reader_.frameRate() : 30.0;
    // Whole milliseconds, rounded down: 30 pictures a second give 33. The floor of 1 keeps very
    // high rates from giving 0.
    interval_ = std::max(1, int(1000.0 / rate));
    frameRate_ = rate;
    count_ = uint32_t(reader_.video().size());
    coded_.reserve(reader_.largestVideoChunk());
    // A decoder that cannot be created does not fail open(): decodeAndShow() then shows nothing,
    // while the sound still plays.
    const int w = reader_.width(), h = reader_.height();
    // One libavcodec context for the file, on the player thread, as a live view decodes.
    if (h263_)
        decoderReady_ = decoder_.create(media::VideoDecoder::kH263);
    else if (h264_)
        decoderReady_ = decoder_.create(media::VideoDecoder::kH264);
    else
        decoderReady_ = w > 0 && h > 0 && w <= 4096 && h <= 4096 && decoder_.create(mpeg4Decoder_);
    bgra_.clear();
    // Key frames by the pictures themselves: the recorder marks every picture in its index.
    key_.assign(count_, false);
    uint8_t head[kKeyScanBytes];
    for (uint32_t i = 0; i < count_; ++i) {
        const auto& c = reader_.video()[i];
        // Filler and unreadable chunks stay false in key_, so a seek does not land on them as key
        // frames.
        if (c.size <= recording::avi::kFillerLimit) continue;
        size_t got = 0;
        if (!reader_.readHead(c, head, sizeof head, &got)) continue;
        // An H.264 key picture begins with its parameter sets (or its IDR slice).
        key_[i] = h263_ ? h263Intra(head, got) : h264_ ? media::h264StartsKeyPicture(head, got) : media::mpeg4IsKeyFrame(head, got);
    }
    position_ = 0;
    shown_ = 0;
    audioChunk_ = audioOffset_ = 0;
    videoEnded_ = audioEnded_ = false;
    ended_ = false;
    speed_ = 1;
    state_ = kPlaying;
    lastState_ = kPlaying;
    const int64_t now = clock_();
    resetClock(now);
    lastAudio_ = now - kAudioReadMs;
    return OpenError::None;
}

// Restarts the pacing at now. lastPicture_ goes one interval back so that the next picture is due
// at once; start_ and counted_ must change together, because showNext() works out its lag from
// both.
void Playback::resetClock(int64_t now)
{
    start_ = now;
    counted_ = 0;
    lastPicture_ = now - interval_ / speed_;
}

uint32_t Playback::keyFrameAtOrBefore(uint32_t i) const
{
    if (key_.empty()) return 0;
    i = std::min<uint32_t>(i, uint32_t(key_.size() - 1));
    // Walks from i down to 0 with an unsigned index: testing before the decrement lets 0 be looked
    // at and still ends the loop.
    for (uint32_t k = i + 1; k-- > 0;)
        if (key_[k]) return k;
    return 0;
}

void Playback::setState(State s)
{
    // Any other state drops back to normal speed. The player thread notices the change by
    // comparing state_ with lastState_.
    if (s != kFastForward) speed_ = 1;
    state_ = s;
}

void Playback::fastForward()
{
    if (state_ != kFastForward) {
        speed_ = 2;
        state_ = kFastForward;
    } else {
        // state_ stays kFastForward here, so a comparison of states would miss the switch between
        // 2x and 4x.
        speed_ = speed_ == 2 ? 4 : 2;
        std::lock_guard<std::mutex> g(reqLock_);
        paceRequest_ = true;  // the pace changes: the player restarts its clock
    }
}

void Playback::stepOnce()
{
    std::lock_guard<std::mutex> g(reqLock_);
    stepRequest_ = true;
}

void Playback::seek(uint32_t i)
{
    std::lock_guard<std::mutex> g(reqLock_);
    // Seeks made between two steps overwrite each other; only the latest is carried out.
    seekRequest_ = i;
}

void Playback::applyRequests(int64_t now)
{
    bool step, pace;
    int64_t seek;
    {
        // Copied and cleared together under the lock but carried out after it, so a control call
        // does not wait for a decode.
        std::lock_guard<std::mutex> g(reqLock_);
        step = stepRequest_;
        pace = paceRequest_;
        seek = seekRequest_;
        stepRequest_ = false;
        paceRequest_ = false;
        seekRequest_ = -1;
    }
    // -1 is no State, so the comparison at the end sees a change and restarts the clock.
    if (pace) lastState_ = -1;
    // Example: picture 30 at 33 ms starts at byte 30 * 33 * 8 = 7920. With 4000-byte chunks, chunk
    // 0 is passed over and reading starts 3920 bytes into chunk 1. Setting lastAudio_ back makes
    // that read due at once.
    auto syncSound = [&](uint32_t picture) {
        // The sound from the picture's time on: 8 bytes a millisecond.
        uint64_t bytes = uint64_t(picture) * uint64_t(interval_.load()) * 8;
        audioChunk_ = 0;
        audioOffset_ = 0;
        const auto& a = reader_.audio();
        while (audioChunk_ < a.size() && bytes >= a[audioChunk_].size) bytes -= a[audioChunk_++].size;
        audioOffset_ = audioChunk_ < a.size() ? size_t(bytes) : 0;
        audioEnded_ = false;
        lastAudio_ = now - kAudioReadMs;
    };
    if (seek >= 0 && count_ > 0) {
        // Decoding has to restart at a key frame, since other pictures build on earlier ones. An
        // index past the end counts as the last picture.
        const uint32_t k = keyFrameAtOrBefore(uint32_t(std::min<int64_t>(seek, count_ - 1)));
        position_ = k;
        videoEnded_ = false;
        ended_ = false;
        syncSound(k);
        resetClock(now);
        // Show where the user went, also while paused.
        if (decodeAndShow(k)) position_ = k + 1;
    }
    if (step && count_ > 0) {
        // Set before the state comparison below, so the pause is recorded in lastState_ and a
        // later play counts as a change. A stopped player stays stopped.
        if (state_ != kStopped) state_ = kPaused;
        speed_ = 1;
        // The next picture that is not a filler frame.
        while (position_ < count_ && !decodeAndShow(position_)) ++position_;
        // The loop ends on the picture it showed, so position_ moves past it.
        if (position_ < count_) ++position_;
        else videoEnded_ = true;
        syncSound(position_);
    }
    const int s = state_;
    if (s != lastState_) {
        if (s == kPlaying || s == kFastForward) {
            resetClock(now);
            // In fast forward the pictures run ahead of the sound, so normal play lines the sound
            // up again. Entering fast forward leaves the sound where it is.
            if (s == kPlaying) syncSound(position_);
        }
        lastState_ = s;
    }
}

// True only when a picture was decoded and converted. Callers rely on false for fillers, failed
// reads and rejected data: stepping goes on to the next chunk, and a seek leaves position_ on the
// key frame.
bool Playback::decodeAndShow(uint32_t i)
{
    if (i >= count_) return false;
    const auto& c = reader_.video()[i];
    if (c.size <= recording::avi::kFillerLimit || !decoderReady_) return false;
    if (!reader_.read(c, coded_)) return false;
    // MPEG-4 pictures start with a start code.
    if (!h263_ && !h264_ && (coded_.size() < 3 || coded_[0] != 0 || coded_[1] != 0 || coded_[2] != 1)) return false;
    if (decoder_.decode(coded_.data(), coded_.size()) != 1) return false;
    const int w = decoder_.width(), h = decoder_.height();
    // H.263 pictures up to the size the live views show; MPEG-4 pictures at their own size.
    if (h263_ ? size_t(w) * size_t(h) * 3 / 2 > media::VideoChannel::kH263PictureLimit : (w > 4096 || h > 4096))
        return false;
    // The size limits above come first, so they bound this buffer. It only grows, and is reused
    // for smaller pictures.
    if (size_t(w) * size_t(h) * 4 > bgra_.size()) bgra_.resize(size_t(w) * size_t(h) * 4);
    if (media::convertYuv420(bgra_.data(), w * 4, decoder_.planes(), w, h, media::kCspBGRA) != 0) return false;
    ++shown_;
    // The pointer leads into bgra_, which the next picture overwrites, so a receiver that keeps
    // the picture must copy it.
    if (out_.picture) out_.picture(bgra_.data(), w, h, i);
    return true;
}

void Playback::showNext(int64_t now)
{
    if (position_ >= count_) {
        videoEnded_ = true;
        return;
    }
    const uint32_t i = position_++;
    decodeAndShow(i);  // filler frames and rejected pictures are not shown
    // Counted even when nothing was shown: a filler frame still takes up its time slot.
    ++counted_;
    const int ivl = std::max(1, interval_ / speed_);
    // Pictures that should have been taken by now, less those taken. At 33 ms, 330 ms after start_
    // with 6 taken, the lag is 10 - 6 = 4, over the limit of 3.
    const int64_t lag = (now - start_) / ivl - int64_t(counted_);
    if (lag > kSlowLimit) {
        char line[64];
        std::snprintf(line, sizeof line, "vid going slow %d diff\n", int(lag));
        if (out_.log) out_.log(line);
        // The last-picture time stays: the next picture comes at once.
    } else {
        lastPicture_ = now;
    }
}

// Gathers up to 4000 bytes across chunks. From a 6000-byte chunk the first read takes 4000 and
// leaves audioOffset_ at 4000; the next takes the other 2000 and fills up from the following
// chunk.
void Playback::readSound(int64_t now)
{
    if (audioEnded_ || now - lastAudio_ < kAudioReadMs) return;
    const auto& a = reader_.audio();
    soundBytes_.clear();
    while (soundBytes_.size() < kAudioReadBytes && audioChunk_ < a.size()) {
        const auto& c = a[audioChunk_];
        std::vector<uint8_t> buf;
        // An unreadable chunk is passed over, so the loop still reaches the end.
        if (!reader_.read(c, buf)) {
            ++audioChunk_;
            audioOffset_ = 0;
            continue;
        }
        const size_t take = std::min(kAudioReadBytes - soundBytes_.size(), buf.size() - audioOffset_);
        soundBytes_.insert(soundBytes_.end(), buf.begin() + long(audioOffset_), buf.begin() + long(audioOffset_ + take));
        audioOffset_ += take;
        if (audioOffset_ >= buf.size()) {
            ++audioChunk_;
            audioOffset_ = 0;
        }
    }
    if (soundBytes_.empty()) {
        audioEnded_ = true;
        return;
    }
    // Set before the checks below, so a short tail or an unsupported format also waits for the
    // next interval. Such sound is read through silently until it ends.
    lastAudio_ = now;
    if (soundBytes_.size() < kMinAudioBytes) return;
    const int format = reader_.audioFormat();
    if (format != recording::avi::kFormatALaw && format != recording::avi::kFormatMuLaw) return;
    pcm_.resize(soundBytes_.size());
    if (format == recording::avi::kFormatALaw) media::alawDecode(soundBytes_.data(), soundBytes_.size(), pcm_.data());
    else media::ulawDecode(soundBytes_.data(), soundBytes_.size(), pcm_.data());
    if (out_.sound) out_.sound(pcm_.data(), pcm_.size());
}

int64_t Playback::step()
{
    const int64_t now = clock_();
    applyRequests(now);
    if (ended_) return -1;
    // Read after applyRequests(), which may have paused the player for a single step.
    const int s = state_;
    if (s != kPlaying && s != kFastForward) return -1;
    // The sound keeps its own pace (a read every 500 ms of the clock) in fast forward too; only
    // the pictures come faster.
    readSound(now);
    const int ivl = std::max(1, interval_ / speed_);
    if (!videoEnded_ && now - lastPicture_ >= ivl) showNext(now);
    if (videoEnded_ && (audioEnded_ || !reader_.hasAudio())) {
        ended_ = true;
        return -1;
    }
    // If the video has ended here, the sound has not, or the check above would have returned; so
    // due gets a real time.
    int64_t due = videoEnded_ ? INT64_MAX : lastPicture_ + ivl;
    if (!audioEnded_) due = std::min(due, lastAudio_ + kAudioReadMs);
    // While catching up, lastPicture_ + ivl lies in the past; the result is then now, which means
    // step again at once.
    return std::max(due, now);
}

}  // namespace orv::player
