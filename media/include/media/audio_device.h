// Audio output and input devices behind small interfaces: PortAudio for real sound, and null
// devices driven by a virtual clock for tests and machines without sound.
//
// Output: the player owns a looping buffer; the device plays it from its play cursor and zeroes
// what it has played (so an underrun sounds as silence, not as the audio of 4 seconds ago).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::media {

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // Opens the device for 8000 Hz, 16-bit mono; false when there is none.
  virtual bool open() = 0;
  // Starts looping playback of ring (size bytes) from byte 0.
  virtual bool play(uint8_t* ring, size_t size) = 0;
  virtual void stop() = 0;
  // Byte offset in the ring of the next byte to be played.
  virtual uint32_t playCursor() const = 0;
  // The lock the ring's writer holds while it writes: the device holds it while it takes bytes
  // from the ring (a real-time callback only tries it and plays silence meanwhile). Given once,
  // before play(); the lock outlives the device's playing.
  virtual void shareRingLock(std::mutex* lock) { ringLock_ = lock; }

 protected:
  std::mutex* ringLock_ = nullptr;
};

// Plays in virtual time: advance(ms) plays 16 bytes a millisecond and keeps what was played.
class NullAudioDevice : public AudioDevice {
 public:
  bool open() override { return true; }
  bool play(uint8_t* ring, size_t size) override;
  void stop() override;
  uint32_t playCursor() const override { return cursor_.load(); }
  void advance(uint32_t ms);
  // Everything played since play(), in order.
  std::vector<uint8_t> played() const;
  bool playing() const { return ring_ != nullptr; }

 private:
  mutable std::mutex lock_;
  uint8_t* ring_ = nullptr;
  size_t size_ = 0;
  std::atomic<uint32_t> cursor_{0};
  std::vector<uint8_t> played_;
};

// The environment variable that names a file for FileAudioDevice. A client that finds it set
// plays into that file instead of the sound card.
inline constexpr const char* kAudioOutFileVariable = "ORV_AUDIO_OUT_FILE";

// Plays in real time into a file: a worker takes 16 bytes a millisecond of wall-clock time from
// the ring and appends them to the file, raw 16-bit little-endian mono PCM at 8000 Hz, silence
// included, so what was heard can be read back (tests, machines without a sound card).
// Threads: open(), play() and stop() on the player's side; the worker moves the play cursor and
// zeroes what it played, as a sound card's callback does.
class FileAudioDevice : public AudioDevice {
 public:
  explicit FileAudioDevice(std::string path);
  ~FileAudioDevice() override;
  // Creates or empties the file once; false when it cannot be written.
  bool open() override;
  bool play(uint8_t* ring, size_t size) override;
  void stop() override;
  uint32_t playCursor() const override { return cursor_.load(); }

 private:
  void run(uint8_t* ring, size_t size);

  std::string path_;
  std::ofstream out_;  // written by the worker only while it runs
  std::thread worker_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under lock_
  std::atomic<uint32_t> cursor_{0};
};

// The default PortAudio output device.
class PortAudioDevice : public AudioDevice {
 public:
  PortAudioDevice();
  ~PortAudioDevice() override;
  bool open() override;
  bool play(uint8_t* ring, size_t size) override;
  void stop() override;
  uint32_t playCursor() const override { return cursor_.load(); }
  // Device callback: plays frames samples from the ring into out.
  void render(uint8_t* out, size_t frames);

 private:
  bool initialised_ = false;
  void* stream_ = nullptr;
  uint8_t* ring_ = nullptr;
  size_t size_ = 0;
  std::atomic<uint32_t> cursor_{0};
};

// Audio input: the device writes into a looping capture buffer and signals every 960 bytes.
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual bool start(uint8_t* ring, size_t size) = 0;
  virtual void stop() = 0;
  virtual uint32_t captureCursor() const = 0;
  // Waits up to ms for a notification; false on timeout.
  virtual bool wait(int ms) = 0;
  // Ends a wait under way (or the next one) at once, as a notification would: the capture
  // thread's stop.
  virtual void interruptWait() {}
};

// Capture fed by the test: feed() writes PCM at the cursor and notifies.
class NullCaptureDevice : public CaptureDevice {
 public:
  bool start(uint8_t* ring, size_t size) override;
  void stop() override;
  uint32_t captureCursor() const override { return cursor_.load(); }
  bool wait(int ms) override;
  void interruptWait() override;
  void feed(const uint8_t* pcm, size_t n);

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool signalled_ = false;
  uint8_t* ring_ = nullptr;
  size_t size_ = 0;
  std::atomic<uint32_t> cursor_{0};
};

struct AudioDeviceInfo {
  int id = -1;  // PortAudio device index
  std::string description;
};
// The machine's sound outputs and inputs (empty without PortAudio devices).
std::vector<AudioDeviceInfo> playbackDevices();
std::vector<AudioDeviceInfo> captureDevices();
// The talk-back input: the last capture device of the list, or -1 for the default device.
int talkBackCaptureDevice();

class PortAudioCapture : public CaptureDevice {
 public:
  // device: a PortAudio device index, or -1 for the default input.
  explicit PortAudioCapture(int device = -1);
  ~PortAudioCapture() override;
  bool start(uint8_t* ring, size_t size) override;
  void stop() override;
  uint32_t captureCursor() const override { return cursor_.load(); }
  bool wait(int ms) override;
  void interruptWait() override;
  // Device callback: stores frames captured samples into the ring.
  void capture(const uint8_t* in, size_t frames);

 private:
  int device_ = -1;
  bool initialised_ = false;
  void* stream_ = nullptr;
  uint8_t* ring_ = nullptr;
  size_t size_ = 0;
  std::atomic<uint32_t> cursor_{0};
  std::mutex lock_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace orv::media
