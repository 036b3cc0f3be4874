/*
 * Reads a WAV file whole and feeds its samples to the sound output piece by piece from a worker
 * thread. ring() reads the file on the caller's thread, joins the previous ring's thread and
 * starts a new one, which paces itself between writes. playing_ is set by ring() and cleared by
 * the worker, so a request during a ring starts nothing new. The destructor cuts a running ring
 * short through quit_ and wake_.
 */
#include "client/camera/live/ringer.h"

#include "platform/debug.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

namespace orv::client {
namespace {

// The top byte is widened first: as an int, a value of 128 or more would be shifted into the sign
// bit.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::vector<uint8_t> readRingWav(const std::string& path, std::string* error)
{
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return std::vector<uint8_t>{};
    };
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail("cannot open");
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0)
        return fail("not a WAV file");
    bool haveFormat = false;
    size_t at = 12;
    while (at + 8 <= d.size()) {
        uint32_t len = le32(d.data() + at + 4);
        const size_t body = at + 8;
        if (len > d.size() - body) {
            // Streaming writers leave the data length open: take what the file holds.
            if (std::memcmp(d.data() + at, "data", 4) != 0) return fail("chunk runs past the end of the file");
            len = static_cast<uint32_t>(d.size() - body);
        }
        if (std::memcmp(d.data() + at, "fmt ", 4) == 0) {
            if (len < 16) return fail("short format chunk");
            const uint8_t* p = d.data() + body;
            if (le16(p) != 1 || le16(p + 2) != 1 || le32(p + 4) != 8000 || le16(p + 14) != 16)
                return fail("not 8000 Hz 16-bit mono PCM");
            haveFormat = true;
        } else if (std::memcmp(d.data() + at, "data", 4) == 0) {
            if (!haveFormat) return fail("data before format");
            // An odd last byte is half a sample and is dropped.
            return std::vector<uint8_t>(d.begin() + static_cast<long>(body),
                                        d.begin() + static_cast<long>(body + (len & ~1u)));
        }
        // Chunks start on even offsets, so an odd length is followed by a pad byte: a body at 20
        // with length 17 puts the next chunk at 38.
        at = body + len + (len & 1);
    }
    return fail("no sound data");
}

Ringer::Ringer(media::AudioPlayer* player, std::string path) : player_(player), path_(std::move(path)) {}

Ringer::~Ringer() { stopThread(); }

void Ringer::stopThread()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Reset after the join, when no worker is left to read it; otherwise the next ring would end
    // at once.
    quit_ = false;
}

bool Ringer::ring()
{
    // Counts requests, including those that find a ring playing or a bad file.
    ++rings_;
    if (playing_) return true;  // one ring at a time
    std::string why;
    std::vector<uint8_t> pcm = readRingWav(path_, &why);
    if (pcm.empty()) {
        orv::debugOut("ring %s: %s\n", path_.c_str(), why.c_str());
        return false;
    }
    // Assigning to thread_ while it is still joinable would terminate the program.
    stopThread();  // the last ring's thread has finished its sound
    playing_ = true;
    thread_ = std::thread([this, pcm = std::move(pcm)] {
        // 100 ms a piece; a piece the output does not take now is offered again shortly.
        constexpr size_t kPiece = 1600;
        size_t at = 0;
        // An output that stops taking sound (switched off) ends the ring after its length.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(pcm.size() / 16 + 2000);
        std::unique_lock<std::mutex> g(lock_);
        while (!quit_ && at < pcm.size() && std::chrono::steady_clock::now() < giveUp) {
            const size_t n = std::min(kPiece, pcm.size() - at);
            if (player_ && player_->write(pcm.data() + at, n)) {
                at += n;
                played_ += n;
            }
            // The first ten pieces go out 20 ms apart to build a lead of sound, later ones every
            // 90 ms, a little faster than they play. The wait releases lock_, which lets
            // stopThread() set quit_.
            wake_.wait_for(g, std::chrono::milliseconds(at < 16000 ? 20 : 90), [this] { return quit_; });
        }
        playing_ = false;
    });
    return true;
}

}  // namespace orv::client
