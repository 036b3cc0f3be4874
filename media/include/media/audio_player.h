// AudioPlayer: the client's single sound output, a 64000-byte looping buffer (4 seconds of
// 8000 Hz 16-bit mono) written ahead of the device's play cursor; and ViewAudio, the camera
// audio pass that a view's decode thread runs.
//
// Threads: views' decode threads write (only the view chosen for audio output); a second
// concurrent write is dropped, never waited for. The GUI thread turns sound on and off.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "media/audio_device.h"
#include "media/g729.h"
#include "media/media_session.h"

namespace orv::media {

class AudioPlayer {
 public:
  static constexpr uint32_t kBufferBytes = 64000;
  static constexpr uint32_t kLead = 5760;       // 360 ms
  static constexpr uint32_t kHighMark = 32000;  // 2 seconds

  explicit AudioPlayer(std::unique_ptr<AudioDevice> device);
  ~AudioPlayer();

  // Opens the device; false without a sound device (camera audio is then not played).
  bool create();
  bool created() const { return created_; }
  // Play position 0, buffer zeroed, looping playback; the next write lands kLead ahead.
  void start();
  void stop();
  // Writes PCM bytes ahead of the play cursor, never blocking. False when not written: another
  // write in progress, no device, or the bytes would reach more than 2 seconds ahead.
  bool write(const uint8_t* pcm, size_t n);

  // Sound for the whole client; starts off.
  void soundOff();
  void soundOn();
  bool soundIsOn() const { return soundOn_; }
  // The camera view whose audio is played.
  void setAudioView(int view) { audioView_ = view; }
  int audioView() const { return audioView_; }

  uint32_t writePosition() const { return writePos_; }
  AudioDevice& device() { return *device_; }

 private:
  void put(const uint8_t* src, size_t n);  // src null: silence

  // Held while the ring is written here and while the device takes from it; declared before the
  // device, which it outlives.
  std::mutex ringLock_;
  std::unique_ptr<AudioDevice> device_;
  std::unique_ptr<uint8_t[]> ring_;
  bool created_ = false;
  uint32_t writePos_ = 0;
  std::atomic<bool> justStarted_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> soundOn_{false};
  std::atomic<int> audioView_{0};
  std::mutex controlLock_;
};

// What the recorder takes from the audio pass.
class AudioRecordingSink {
 public:
  virtual ~AudioRecordingSink() = default;
  // Recording is on and its recording has started (a key frame came).
  virtual bool acceptsAudio() const = 0;
  virtual void audioPayload(const uint8_t* payload, size_t len, uint8_t payloadType) = 0;
};

class ViewAudio {
 public:
  static constexpr int kMaxDatagrams = 12;
  static constexpr size_t kMaxPassBytes = 1920;
  static constexpr size_t kEnoughBytes = 1100;

  ViewAudio(MediaDirectory& dir, int index, AudioPlayer* player, int view);
  void setRecorder(AudioRecordingSink* rec) { recorder_ = rec; }
  // One pass: up to 12 datagrams of the call, recorded, decoded and played.
  // Returns the number of payload bytes taken.
  size_t pass();

 private:
  MediaDirectory& dir_;
  int index_;
  AudioPlayer* player_;
  int view_;
  AudioRecordingSink* recorder_ = nullptr;
  G729Decoder g729_;
  uint8_t passBuf_[kMaxPassBytes];
  int16_t pcm_[kMaxPassBytes];
};

}  // namespace orv::media
