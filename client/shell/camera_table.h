#pragma once
// The cameras of the loaded group (at most four) with their book fields and session state.
// Index i is shown by camera view i. Every operation holds the table's lock; code that reads or
// changes an entry across several steps takes lock() itself.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orv::client {

// Session status bits, drawn by the side panel's lamps.
inline constexpr uint32_t kStatusConnected = 0x1;  // the session is up
inline constexpr uint32_t kStatusReachable = 0x2;  // the camera's event subscription is active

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
    // Session state.
    int tunnel = 0;                            // tunnel handle (mode 0)
    std::array<uint8_t, 12> tunnelAddr{};      // tunnel address (mode 0)
    int callHandle = 0;                        // 0: no session
    int inUse = 0;                             // non-zero once a session has been started
    uint32_t status = 0;                       // kStatus* bits
    void* subscription = nullptr;              // event subscription, owned by its service

    // The label of the camera: its name, or its phone number when the name is empty.
    const std::string& label() const { return book.name.empty() ? book.phone : book.name; }
};

class CameraTable {
public:
    static constexpr int kSlots = 16;
    static constexpr int kMaxCameras = 4;

    // Called under the lock when an entry's session is stopped, so that its media sockets close.
    using StopHook = std::function<void(int index, CameraEntry&)>;

    struct AddResult {
        int index = -1;                 // -1: the table is full
        bool overwroteSession = false;  // the slot still carried a started session
    };

    CameraTable() = default;
    CameraTable(const CameraTable&) = delete;
    CameraTable& operator=(const CameraTable&) = delete;

    std::recursive_mutex& lock() const { return mu_; }
    void setStopHook(StopHook hook);

    AddResult add(const CameraBookFields& fields);
    // The entry at index, or nullptr outside 0 .. count-1. Hold lock() while using it.
    CameraEntry* get(int index);
    // The entry whose call handle equals handle (handle 0 never matches), with its index.
    CameraEntry* findByCall(int handle, int* index = nullptr);
    // When the entry's in-use value equals handle and is not 0: clear it and close its media.
    void stop(int index, int handle);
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
};

}  // namespace orv::client
