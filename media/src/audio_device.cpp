/*
 * Moves 8000 Hz, 16-bit mono sound between a looping ring buffer owned by the caller and a sink or
 * source: memory, a file or a PortAudio stream. Playback devices empty the ring at their cursor
 * and leave zeroes behind; capture devices fill it and wake a waiting reader. The ring must stay
 * alive until stop() has returned. A playback device that was given a ring lock takes it while it
 * touches the ring, which keeps it apart from the writer.
 */
#include "media/audio_device.h"

#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "media/media_log.h"
#include "platform/debug.h"
#include "platform/thread.h"

namespace orv::media {

namespace {
constexpr uint32_t kBytesPerMs = 16;  // 8000 Hz, 16-bit mono

// The sound systems behind PortAudio (ALSA, JACK) print a line for every device they probe and
// do not find: about a hundred lines at each start on a machine without a sound card. Their
// reports become debug lines (shown with the media debug switch only). The report hooks are
// looked up at run time, as PortAudio may be built without either back-end.
void alsaReport(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  if (!mediaDebug() || fmt == nullptr) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // ALSA reports errors as negative errno values, while strerror wants them positive: -2 is looked
  // up as 2. With err 0 both the separator and the error text stay empty.
  orv::debugOut("ALSA %s:%d (%s) %s%s%s\n", file ? file : "?", line, function ? function : "?", text,
                err ? ": " : "", err ? std::strerror(err < 0 ? -err : err) : "");
}

void jackReport(const char* text) {
  if (mediaDebug() && text != nullptr) orv::debugOut("JACK %s\n", text);
}

using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
using JackHandler = void (*)(const char*);

void quietSoundSystems() {
  // Both PortAudio classes and the device listing come through here, but the hooks need setting
  // only once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    // dlsym returns null when no loaded library has the symbol, and that hook is then skipped. The
    // cast must repeat the library's real signature, as the compiler cannot check it.
    if (void* set = ::dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))
      reinterpret_cast<int (*)(AlsaHandler)>(set)(&alsaReport);
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
      if (void* set = ::dlsym(RTLD_DEFAULT, name)) reinterpret_cast<void (*)(JackHandler)>(set)(&jackReport);
  });
}

// Pa_Initialize with the sound systems' probing kept off the console.
bool initialisePortAudio() {
  // The hooks have to be in place first, because the probing happens inside Pa_Initialize.
  quietSoundSystems();
  return Pa_Initialize() == paNoError;
}

// Plays n bytes of the looping ring from cursor into dst (when not null) and zeroes them, so that
// an underrun sounds as silence; returns the new cursor.
uint32_t takeFromRing(uint8_t* ring, size_t size, uint32_t cursor, uint8_t* dst, size_t n) {
  // Each round stops at the end of the ring. With size 1000, cursor 900 and n 200 it takes 100
  // bytes, wraps to 0, takes 100 more and returns 100. The size must not be 0 and the cursor must
  // lie below it. If n exceeds the size, the second lap reads the zeroes left by the first.
  while (n) {
    const size_t run = std::min(n, size - cursor);
    if (dst) {
      std::memcpy(dst, ring + cursor, run);
      dst += run;
    }
    std::memset(ring + cursor, 0, run);
    n -= run;
    cursor = static_cast<uint32_t>((cursor + run) % size);
  }
  return cursor;
}
}  // namespace

// No thread is started: time passes only through advance(), which makes the output repeatable. The
// record of played bytes starts afresh here but survives stop().
bool NullAudioDevice::play(uint8_t* ring, size_t size) {
  std::lock_guard g(lock_);
  ring_ = ring;
  size_ = size;
  cursor_ = 0;
  played_.clear();
  return true;
}

void NullAudioDevice::stop() {
  std::lock_guard g(lock_);
  ring_ = nullptr;
}

void NullAudioDevice::advance(uint32_t ms) {
  std::lock_guard g(lock_);
  if (!ring_) return;
  const size_t n = static_cast<size_t>(ms) * kBytesPerMs;
  const size_t at = played_.size();
  // The resize may move the buffer, so the destination pointer is formed only afterwards.
  played_.resize(at + n);
  std::unique_lock<std::mutex> ring;
  // The device lock is already held here. Code that holds the ring lock must therefore not call a
  // method of this device that takes the device lock, or the two can deadlock.
  if (ringLock_) ring = std::unique_lock(*ringLock_);
  cursor_ = takeFromRing(ring_, size_, cursor_, played_.data() + at, n);
}

std::vector<uint8_t> NullAudioDevice::played() const {
  std::lock_guard g(lock_);
  return played_;
}

FileAudioDevice::FileAudioDevice(std::string path) : path_(std::move(path)) {}

// Destroying a std::thread that is still joinable ends the program, so the worker has to be joined
// first.
FileAudioDevice::~FileAudioDevice() { stop(); }

bool FileAudioDevice::open() {
  // The file is truncated only when it is first opened. Later play() calls append to it, and the
  // content is bare samples without a header.
  if (!out_.is_open()) out_.open(path_, std::ios::binary | std::ios::trunc);
  return out_.is_open() && out_.good();
}

bool FileAudioDevice::play(uint8_t* ring, size_t size) {
  // The old worker must be gone before cursor_ is reset and worker_ is assigned; assigning over a
  // joinable thread would end the program.
  stop();
  if (!open() || !ring || size == 0) return false;
  cursor_ = 0;
  worker_ = std::thread([this, ring, size] { run(ring, size); });
  return true;
}

void FileAudioDevice::stop() {
  {
    // The flag is set under the lock so that the worker cannot miss it between testing it and
    // going to sleep.
    std::lock_guard g(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the lock, because the worker needs the lock to leave its wait.
  if (worker_.joinable()) worker_.join();
  std::lock_guard g(lock_);
  // Cleared for the next play(), whose worker would otherwise quit at once.
  stopping_ = false;
}

void FileAudioDevice::run(uint8_t* ring, size_t size) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(10);
  const auto start = Clock::now();
  uint64_t played = 0;
  std::vector<uint8_t> chunk;
  orv::nameThisThread("audio-file");
  std::unique_lock g(lock_);
  while (!wake_.wait_for(g, kTick, [this] { return stopping_; })) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The amount due comes from the time since the start, not from the number of ticks, so late
    // wake-ups do not add up. Waking at 10, 21 and 30 ms gives 160, 336 and 480 bytes due, and
    // thus writes of 160, 176 and 144.
    const uint64_t due = static_cast<uint64_t>(ms) * kBytesPerMs;
    // A worker held up for longer than the ring lasts plays one ring's worth and skips the rest.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(due - played, size));
    played = due;
    chunk.resize(n);
    {
      std::unique_lock<std::mutex> shared;
      if (ringLock_) shared = std::unique_lock(*ringLock_);
      cursor_ = takeFromRing(ring, size, cursor_, chunk.data(), n);
    }
    // The file is written without the lock, so a slow disk does not hold up a thread that needs
    // the lock, such as one in stop().
    g.unlock();
    out_.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    out_.flush();
    g.lock();
  }
}

PortAudioDevice::PortAudioDevice() = default;

PortAudioDevice::~PortAudioDevice() {
  stop();
  // Balances this object's one successful Pa_Initialize. PortAudio counts these calls, so other
  // users of the library are not affected.
  if (initialised_) Pa_Terminate();
}

bool PortAudioDevice::open() {
  // A failed initialisation is tried again at the next call, a successful one is not repeated.
  if (!initialised_) initialised_ = initialisePortAudio();
  return initialised_ && Pa_GetDefaultOutputDevice() != paNoDevice;
}

namespace {
// Stops and closes an open PortAudio stream (playback or capture) and forgets it.
void closeStream(void*& stream) {
  if (!stream) return;
  // Once the stream is stopped the callback no longer runs, so the ring may be changed or freed
  // after this.
  Pa_StopStream(static_cast<PaStream*>(stream));
  Pa_CloseStream(static_cast<PaStream*>(stream));
  stream = nullptr;
}

int playCallback(const void*, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                 PaStreamCallbackFlags, void* self) {
  static_cast<PortAudioDevice*>(self)->render(static_cast<uint8_t*>(out), frames);
  return paContinue;
}
int captureCallback(const void* in, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* self) {
  static_cast<PortAudioCapture*>(self)->capture(static_cast<const uint8_t*>(in), frames);
  return paContinue;
}
}  // namespace

void PortAudioDevice::render(uint8_t* dst, size_t frames) {
  std::unique_lock<std::mutex> shared;
  if (ringLock_) {
    // This runs in PortAudio's audio callback, which must not wait for another thread; hence the
    // attempt instead of a blocking lock.
    shared = std::unique_lock(*ringLock_, std::try_to_lock);
    if (!shared.owns_lock()) {
      // The writer is in the ring right now: silence for this buffer, the cursor stays.
      std::memset(dst, 0, frames * 2);
      return;
    }
  }
  cursor_.store(takeFromRing(ring_, size_, cursor_.load(), dst, frames * 2));
}

bool PortAudioDevice::play(uint8_t* ring, size_t size) {
  // Ends the old callback before the ring and size it reads are replaced.
  stop();
  if (!open()) return false;
  ring_ = ring;
  size_ = size;
  cursor_ = 0;
  PaStream* s = nullptr;
  if (Pa_OpenDefaultStream(&s, 0, 1, paInt16, 8000, paFramesPerBufferUnspecified, playCallback, this) != paNoError)
    return false;
  // Stored before the start, so that stop() can close the stream if starting fails.
  stream_ = s;
  if (Pa_StartStream(s) != paNoError) {
    stop();
    return false;
  }
  return true;
}

void PortAudioDevice::stop() { closeStream(stream_); }

bool NullCaptureDevice::start(uint8_t* ring, size_t size) {
  std::lock_guard g(lock_);
  ring_ = ring;
  size_ = size;
  cursor_ = 0;
  return true;
}

void NullCaptureDevice::stop() {
  std::lock_guard g(lock_);
  ring_ = nullptr;
}

bool NullCaptureDevice::wait(int ms) {
  std::unique_lock g(lock_);
  // The signal is kept until a wait consumes it, so one given before the wait is not lost, while
  // several in a row count as one. A true result gives no amount; the cursor shows how far the
  // data has come.
  bool ok = cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return signalled_; });
  signalled_ = false;
  return ok;
}

void NullCaptureDevice::interruptWait() {
  {
    std::lock_guard g(lock_);
    // The wait ends with true, just as it does for new data, so the caller needs its own flag to
    // tell the two apart.
    signalled_ = true;
  }
  cv_.notify_all();
}

void NullCaptureDevice::feed(const uint8_t* pcm, size_t n) {
  {
    std::lock_guard g(lock_);
    // Samples fed while the device is stopped are discarded without a signal.
    if (!ring_) return;
    uint32_t c = cursor_;
    for (size_t i = 0; i < n; ++i) {
      ring_[c] = pcm[i];
      c = static_cast<uint32_t>((c + 1) % size_);
    }
    cursor_ = c;
    signalled_ = true;
  }
  cv_.notify_all();
}

namespace {
std::vector<AudioDeviceInfo> listDevices(bool input) {
  std::vector<AudioDeviceInfo> out;
  // Has its own pair of Pa_Initialize and Pa_Terminate, so it works with or without an open
  // device.
  if (!initialisePortAudio()) return out;
  const int n = Pa_GetDeviceCount();
  for (int i = 0; i < n; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (!info || (input ? info->maxInputChannels : info->maxOutputChannels) < 1) continue;
    // The id is PortAudio's index, not the position in this list: if device 0 has no input, the
    // first capture entry may carry id 1.
    out.push_back({i, info->name ? info->name : ""});
  }
  Pa_Terminate();
  return out;
}
}  // namespace

std::vector<AudioDeviceInfo> playbackDevices() { return listDevices(false); }
std::vector<AudioDeviceInfo> captureDevices() { return listDevices(true); }

// Picks the last input device listed. The -1 for an empty list can go straight to
// PortAudioCapture, which then tries the default input.
int talkBackCaptureDevice() {
  auto list = captureDevices();
  return list.empty() ? -1 : list.back().id;
}

PortAudioCapture::PortAudioCapture(int device) : device_(device) {}

PortAudioCapture::~PortAudioCapture() {
  stop();
  if (initialised_) Pa_Terminate();
}

void PortAudioCapture::capture(const uint8_t* src, size_t frames) {
  auto* d = this;
  size_t bytes = frames * 2;
  uint32_t c = d->cursor_.load();
  const uint32_t before = c;
  while (bytes && src) {
    size_t run = std::min(bytes, d->size_ - c);
    std::memcpy(d->ring_ + c, src, run);
    src += run;
    bytes -= run;
    c = static_cast<uint32_t>((c + run) % d->size_);
  }
  // Published before the signal, so a woken reader finds the new position.
  d->cursor_.store(c);
  // Wakes the reader only when the cursor enters another 960-byte block, which is 60 ms of sound.
  // Moving from 320 to 640 stays silent; moving from 800 to 1120 signals.
  if (before / 960 != c / 960) {
    {
      std::lock_guard g(d->lock_);
      d->signalled_ = true;
    }
    d->cv_.notify_all();
  }
}

bool PortAudioCapture::start(uint8_t* ring, size_t size) {
  stop();
  if (!initialised_) initialised_ = initialisePortAudio();
  if (!initialised_) return false;
  // The index is checked at every start, since the set of devices may differ from when it was
  // chosen. One out of range falls back to the default input.
  const PaDeviceIndex dev = device_ >= 0 && device_ < Pa_GetDeviceCount() ? device_ : Pa_GetDefaultInputDevice();
  if (dev == paNoDevice) return false;
  ring_ = ring;
  size_ = size;
  cursor_ = 0;
  PaStreamParameters in{};
  in.device = dev;
  in.channelCount = 1;
  in.sampleFormat = paInt16;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(dev);
  in.suggestedLatency = info ? info->defaultLowInputLatency : 0.05;
  PaStream* s = nullptr;
  if (Pa_OpenStream(&s, &in, nullptr, 8000, paFramesPerBufferUnspecified, paNoFlag, captureCallback, this) !=
      paNoError)
    return false;
  stream_ = s;
  if (Pa_StartStream(s) != paNoError) {
    stop();
    return false;
  }
  return true;
}

void PortAudioCapture::stop() { closeStream(stream_); }

bool PortAudioCapture::wait(int ms) {
  std::unique_lock g(lock_);
  bool ok = cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return signalled_; });
  signalled_ = false;
  return ok;
}

void PortAudioCapture::interruptWait() {
  {
    std::lock_guard g(lock_);
    signalled_ = true;
  }
  cv_.notify_all();
}

}  // namespace orv::media
