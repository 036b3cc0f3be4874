#pragma once
// The cameras of the loaded group (at most four) with their book fields. Index i is shown by
// camera view i. Every operation holds the table's lock; code that reads or changes an entry
// across several steps takes lock() itself.
//
// A camera's session state (its call, the command awaiting a response, its lamps, its event
// subscription and its call's tunnel reference) is not kept here: it lives in the camera's
// session, which the window asks through EndpointService (services.h), nor is the loaded
// camera's group tunnel (its session keeps it). An entry holds only the book fields and whether
// the window opened the slot's media: see CameraEntry.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orv::client {

// Connection modes of a camera.
inline constexpr uint32_t kModeHttpTunnel = 0;
inline constexpr uint32_t kModePeerToPeer = 1;
inline constexpr uint32_t kModeSipServer = 2;

// The camera-book part of an entry.
struct CameraBookFields {
    std::string name;      // up to 39 characters
    std::string phone;     // up to 39
    std::string ip;        // up to 63
    std::string password;  // up to 167
    uint32_t port = 0;
    uint32_t httpPort = 0;
    uint32_t mode = kModePeerToPeer;
    uint32_t stun = 0;
};

struct CameraEntry {
    CameraBookFields book;
    // The media sockets of this slot are open: the window prepared them (MediaService::prepare)
    // when it started the slot's session, and the stop hook closes them. Set from the start on,
    // before any call exists, so that a second start waits for the first to end. The session
    // does not know these sockets: they are the window's, opened and closed through the table.
    bool mediaOpen = false;

    // The label of the camera: its name, or its phone number when the name is empty.
    const std::string& label() const { return book.name.empty() ? book.phone : book.name; }
};

class CameraTable {
public:
    static constexpr int kSlots = 16;
    static constexpr int kMaxCameras = 4;

    // Called under the lock when an entry's session is stopped, so that its media sockets close.
    using StopHook = std::function<void(int index, CameraEntry&)>;
    // Called under the lock when slot index gets a camera (entry) or loses it (nullptr): the
    // camera's session reads the entry's book fields there, once. Must take only leaf locks.
    using EntryHook = std::function<void(int index, const CameraEntry* entry)>;

    struct AddResult {
        int index = -1;                 // -1: the table is full
        bool overwroteSession = false;  // the slot still had its media open
    };

    CameraTable() = default;
    CameraTable(const CameraTable&) = delete;
    CameraTable& operator=(const CameraTable&) = delete;

    std::recursive_mutex& lock() const { return mu_; }
    void setStopHook(StopHook hook);
    // One hook (the endpoint's); it hears of every entry already in the table at once.
    void setEntryHook(EntryHook hook);

    AddResult add(const CameraBookFields& fields);
    // The entry at index, or nullptr outside 0 .. count-1. Hold lock() while using it.
    CameraEntry* get(int index);
    // When the entry's media are open: marks them closed and runs the stop hook.
    void stop(int index);
    void stopAll();
    void clear();
    int count() const;
    // A copy of the entry for readers on other threads; nullopt outside the table.
    std::optional<CameraEntry> snapshot(int index) const;

private:
    mutable std::recursive_mutex mu_;
    std::array<CameraEntry, kSlots> slots_{};
    int count_ = 0;
    StopHook stopHook_;
    EntryHook entryHook_;
};

}  // namespace orv::client
