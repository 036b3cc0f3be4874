#pragma once
// The attention ring: ".//in_coming_call.wav" (8000 Hz, 16-bit mono PCM) played once through the
// client's sound output on a thread of its own, so the caller never waits for it.
#include "media/audio_player.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::client {

// The samples of a WAV file the sound output can play (8000 Hz, 16-bit, mono PCM); empty with a
// reason in *error for anything else.
std::vector<uint8_t> readRingWav(const std::string& path, std::string* error);

class Ringer {
public:
    explicit Ringer(media::AudioPlayer* player, std::string path = ".//in_coming_call.wav");
    ~Ringer();
    Ringer(const Ringer&) = delete;
    Ringer& operator=(const Ringer&) = delete;

    // Starts the ring unless one is playing; returns at once. False when the file cannot be
    // played (the reason goes to the debug output).
    bool ring();
    // Rings asked for, and bytes of ring sound handed to the sound output.
    uint32_t rings() const { return rings_; }
    uint64_t bytesPlayed() const { return played_; }

private:
    void stopThread();

    media::AudioPlayer* player_;
    std::string path_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool quit_ = false;
    std::atomic<bool> playing_{false};
    std::atomic<uint32_t> rings_{0};
    std::atomic<uint64_t> played_{0};
};

}  // namespace orv::client
