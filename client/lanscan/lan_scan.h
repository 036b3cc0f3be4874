#pragma once
// LAN camera scan: one UDP broadcast asks every camera on the segment to connect back to our TCP
// port and send its phone number and IP address. No Qt here: the dialog and the side panel get the
// replies through a callback that runs on the listening worker's thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lanscan {

inline constexpr uint16_t kScanPort = 54321;
inline constexpr char kScanPayload[7] = {'a', 'n', 'y', 't', 'h', 'i', 'n'};  // no terminator
inline constexpr uint32_t kDialogWindowMs = 8000;
inline constexpr uint32_t kDialogPauseMs = 2000;
inline constexpr uint32_t kAutoWindowMs = 9000;
inline constexpr uint32_t kAutoPauseMs = 500;
inline constexpr uint32_t kAcceptWaitMs = 2000;
// A camera that has connected has this long to send its record; other cameras are accepted and
// read meanwhile.
inline constexpr uint32_t kReplyWaitMs = 2000;
// Connections read at the same time; more wait in the listen backlog.
inline constexpr size_t kMaxOpenReplies = 64;
inline constexpr size_t kMaxReply = 1500;
// Cameras the phonebook lists for one scan; further answers are counted and left out.
inline constexpr size_t kDialogMaxCameras = 64;

// Where the request goes and where replies arrive. The defaults are the cameras' fixed ones;
// scanAddressFor() aims them at one interface; tests point both at loopback ports of their own.
struct ScanAddress {
    std::string requestHost = "255.255.255.255";
    uint16_t requestPort = kScanPort;
    std::string sourceHost = "0.0.0.0";
    uint16_t sourcePort = kScanPort;
    std::string listenHost = "0.0.0.0";
    uint16_t listenPort = kScanPort;
    // When set, the request leaves and the replies are taken through this interface only
    // (SO_BINDTODEVICE; without the privilege for it the addresses still pick the interface).
    std::string device;
};

// The scan on one interface: the request goes to the interface's broadcast address (for an
// interface without one, loopback for instance, the directed broadcast of its network), from
// its own address, bound to the device; the replies are awaited on the interface's own address,
// bound to the device. Empty when the interface has no IPv4 address.
std::optional<ScanAddress> scanAddressFor(const std::string& interfaceName);

struct ScanReply {
    std::string phone;
    std::string ip;
};

// The cameras one scan has found: a camera that answers again (same phone number and address)
// counts once, and at most `limit` are kept; the answers left out are counted. Thread-safe: the
// listening worker adds, the window's thread reads.
class FoundCameras {
public:
    explicit FoundCameras(size_t limit) : limit_(limit) {}
    // True when the reply is a camera not seen before and there is room for it.
    bool add(const ScanReply& r);
    // The cameras added since the last call, in their order.
    std::vector<ScanReply> takeNew();
    // The scan's end, noted by the worker and taken once by the window.
    void markEnded();
    bool takeEnded();
    void clear();
    size_t size() const;
    size_t dropped() const;

private:
    const size_t limit_;
    mutable std::mutex mu_;
    std::vector<ScanReply> found_;
    size_t taken_ = 0;    // found_[0, taken_) have been handed out
    bool ended_ = false;
    size_t dropped_ = 0;
};

// Reads a camera's record: offset 0 a NUL-terminated phone text with one trailing character that
// is dropped, offset 32 a NUL-terminated IP text. Only the bytes received are read. The texts are
// reduced to printable ASCII without the characters that carry structure in the camera book
// ('@', '=', '[', ']'), so a reply can never change the shape of ".\\group_list".
ScanReply parseReply(const uint8_t* data, size_t size);

// Sends the seven-byte request once from the source port; failures go to the debug output only.
// Returns true when the datagram was sent.
bool sendScanRequest(const ScanAddress& addr = {});

// The listening worker. start() opens the TCP listener and runs the accept loop on its own thread
// until the window has passed or stop() is called. onReply runs on the worker thread. Cameras
// that connect are read side by side, each with its own kReplyWaitMs deadline, so idle
// connections cannot use up the window of the others.
class ScanListener {
public:
    using ReplyFn = std::function<void(const ScanReply&)>;
    using DoneFn = std::function<void()>;

    ScanListener() = default;
    ~ScanListener();
    ScanListener(const ScanListener&) = delete;
    ScanListener& operator=(const ScanListener&) = delete;

    // Returns false when a worker is already running.
    bool start(const ScanAddress& addr, uint32_t windowMs, uint32_t pauseMs, ReplyFn onReply,
               DoneFn onDone = {});
    // Clears the running flag, wakes the worker and waits for it.
    void stop();
    bool running() const { return running_.load(); }
    // True once the listening socket is bound and listening (or failed to be).
    bool waitListening(uint32_t timeoutMs);

private:
    void run(ScanAddress addr, uint32_t windowMs, uint32_t pauseMs, ReplyFn onReply, DoneFn onDone);
    bool sleepFor(uint32_t ms);

    std::thread worker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopFlag_{false};
    int wakeFd_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    bool listening_ = false;
};

}  // namespace lanscan
