/*
 * Test doubles for the six services the shell is handed and for its camera scanner. One
 * FakeServices object plays all six, so calls made through different interfaces land in a single
 * log in the order they were made; all() packs it into the bundle the window takes. Accepted
 * commands and started recordings go to vectors of their own. Session state is kept per slot and
 * runs from startSession through sendCommand and answer to endSession, while the public result and
 * status fields let a test steer what the shell sees. FakeScanner counts the requests made of it
 * and keeps the callback it was started with, so a test can call that itself.
 */
#pragma once
// Services that record what the shell asks of them, so tests see the order and the arguments.
#include "client/shell/auto_scanner.h"
#include "client/camera/core/services.h"

#include <array>
#include <string>
#include <vector>

namespace shelltest {

using namespace orv::client;

class FakeServices final : public EndpointService,
                           public MediaService,
                           public AudioService,
                           public GroupService,
                           public ResolverService,
                           public RecorderService {
public:
    std::vector<std::string> log;
    // Returned by the endpoint's start after the call has been logged, so a refused start still
    // shows in log.
    int startResult = 0;
    // When false, a camera in HTTP tunnel mode leaves its "tunnel" line in the log but no
    // "subscribe" line.
    bool tunnelOk = true;
    // One flag per view. The recorder methods index it directly, so a view must be 0 to 3.
    std::vector<bool> recording = std::vector<bool>(4, false);
    // Slot and text of each accepted command; one refused by sendCommand leaves no entry.
    std::vector<std::string> commands;
    // View, folder and prefix separated by blanks; startUntil adds the end time, as in "0
    // /tmp/rec/ file 4600".
    std::vector<std::string> recordings;
    // The sessions as the endpoint keeps them: the call of each slot (startSession gives slot i
    // the call 100 + i, endSession takes it), its pending command and its lamps.
    std::array<int, CameraTable::kSlots> calls{};
    std::array<bool, CameraTable::kSlots> pending{};
    // Bit flags. endSession clears kStatusConnected alone and leaves the other bits as they were.
    std::array<uint32_t, CameraTable::kSlots> status{};

    int callOf(int index) const override { return slot(index) ? calls[static_cast<size_t>(index)] : 0; }
    int indexOfCall(int call) const override
    {
        // 0 marks a slot without a call, so a search for call 0 must find nothing instead of the
        // first free slot. Call 102 in slot 2 gives 2.
        for (size_t i = 0; i < calls.size() && call != 0; ++i)
            if (calls[i] == call) return static_cast<int>(i);
        return -1;
    }
    uint32_t sessionStatus(int index) const override { return slot(index) ? status[static_cast<size_t>(index)] : 0; }
    std::array<orv::camera::SessionStatus, CameraTable::kSlots> userStatuses{};
    orv::camera::SessionStatus userStatus(int index) const override
    {
        return slot(index) ? userStatuses[static_cast<size_t>(index)] : orv::camera::SessionStatus{};
    }

    // The sink is not kept, so this endpoint never reports anything back to the shell.
    int start(const EndpointSettings& s, EndpointStartSink&) override
    {
        log.push_back("endpoint.start " + s.localIp);
        return startResult;
    }
    void stop() override { log.push_back("stop"); }
    int startSession(int index, CameraEntry& e) override
    {
        log.push_back("session.start " + std::to_string(index) + " " + e.book.phone);
        // The call follows from the slot alone: a session started again in slot 1 gets 101 again.
        // A command still pending from the session before is forgotten.
        calls[static_cast<size_t>(index)] = 100 + index;
        pending[static_cast<size_t>(index)] = false;
        return 100 + index;
    }
    void endSession(int index, CameraEntry&) override
    {
        log.push_back("session.end " + std::to_string(index));
        calls[static_cast<size_t>(index)] = 0;
        pending[static_cast<size_t>(index)] = false;
        status[static_cast<size_t>(index)] &= ~kStatusConnected;
    }
    // As a camera's session: one command at a time, refused until the camera answered it.
    int sendCommand(int index, CameraEntry&, const std::string& text) override
    {
        // -1 means no session, 1 means an earlier command is still unanswered, 0 means accepted.
        if (calls[static_cast<size_t>(index)] == 0) return -1;
        if (pending[static_cast<size_t>(index)]) return 1;
        pending[static_cast<size_t>(index)] = true;
        commands.push_back(std::to_string(index) + " " + text);
        return 0;
    }
    // Plays the camera's reply: after it sendCommand accepts the next command for this slot.
    void answer(int index) { pending[static_cast<size_t>(index)] = false; }
    int sendDtmf(int index, CameraEntry&, const std::string& digits) override
    {
        log.push_back("dtmf " + std::to_string(index) + " " + digits);
        return 0;
    }
    int toggleTalk(int index, CameraEntry&) override
    {
        log.push_back("talk " + std::to_string(index));
        return 0;
    }
    void setLocalIp(const std::string& ip) override { log.push_back("media.ip " + ip); }
    int prepare(int index, CameraEntry&) override
    {
        log.push_back("media.prepare " + std::to_string(index));
        return 0;
    }
    void close(int index, CameraEntry&) override { log.push_back("media.close " + std::to_string(index)); }
    int start() override
    {
        log.push_back("audio.start");
        return 0;
    }
    void attachCamera(int index, CameraEntry& e) override
    {
        // A tunnel camera logs two lines, the tunnel first and then the subscription; in other
        // modes there is only the subscription.
        if (e.book.mode == kModeHttpTunnel) {
            log.push_back("tunnel " + std::to_string(index));
            if (!tunnelOk) return;
        }
        log.push_back("subscribe " + std::to_string(index));
    }
    void release(CameraTable&) override { log.push_back("release"); }
    void configure(const std::string&, const std::string&) override { log.push_back("resolver"); }
    bool isRecording(int view) const override { return recording[static_cast<size_t>(view)]; }
    int startUntil(int view, const std::string& folder, const std::string& prefix, int64_t end) override
    {
        // A start on a view that is already recording is accepted and recorded again. Leaving a
        // running recording alone is thus up to the shell, and the number of entries shows what it
        // decided.
        recording[static_cast<size_t>(view)] = true;
        recordings.push_back(std::to_string(view) + " " + folder + " " + prefix + " " + std::to_string(end));
        return 0;
    }
    int startRecording(int view, const std::string& folder, const std::string& prefix) override
    {
        recording[static_cast<size_t>(view)] = true;
        recordings.push_back(std::to_string(view) + " " + folder + " " + prefix);
        return 0;
    }
    void stopRecording(int view) override
    {
        recording[static_cast<size_t>(view)] = false;
        log.push_back("rec.stop " + std::to_string(view));
    }
    int snapshot(int view, const std::string& folder, const std::string& prefix) override
    {
        log.push_back("snapshot " + std::to_string(view) + " " + folder + " " + prefix);
        return 0;
    }
    ClientServices all() { return ClientServices{this, this, static_cast<AudioService*>(this), this, this, this}; }

    // Compares whole entries, unlike count, which compares only their beginning.
    bool has(const std::string& entry) const
    {
        for (const auto& l : log)
            if (l == entry) return true;
        return false;
    }
    static bool slot(int index) { return index >= 0 && index < CameraTable::kSlots; }
    int count(const std::string& prefix) const
    {
        int n = 0;
        for (const auto& l : log)
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
};

class FakeScanner final : public AutoScanner {
public:
    bool running() const override { return running_; }
    void start(FoundFn f) override
    {
        running_ = true;
        found = std::move(f);
        ++starts;
    }
    void sendRequest() override { ++requests; }
    void stop() override
    {
        running_ = false;
        ++stops;
    }
    // The write itself is the real scanner's; here the book gets what onCommit writes.
    void commit(std::function<void()> then) override
    {
        // onCommit runs before then, so what it writes to the book is in place when the shell's
        // continuation reads the book.
        ++commits;
        if (onCommit) onCommit();
        if (then) then();
    }
    // The callback of the latest start. stop does not clear it, so a test can still call it
    // afterwards.
    FoundFn found;
    std::function<void()> onCommit;
    int starts = 0, requests = 0, stops = 0, commits = 0;

private:
    bool running_ = false;
};

}  // namespace shelltest
