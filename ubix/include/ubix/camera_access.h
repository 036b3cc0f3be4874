// CameraAccess: finds cameras on the selected Ethernet adapter's segment with the layer-2 frames
// (ubix/frame.h), offers their settings as indexed properties, and sends one set request built
// from the current settings record.
//
// Threads: the creating thread (the "apartment") runs every method, property and event; a
// CameraAccess must not be called from two threads at once. The capture worker runs the frame
// handler. The found-camera table, CameraTotal, the statuses, AssignResult and the state of the
// running scan and set are shared between the two under mutex_ (held for one entry update or
// read, never across a wait or a send).
// Events are fired synchronously on the calling thread from inside Scan and Assign.
// Waits: Scan and Assign keep their protocol windows (replies are collected for the whole
// window, and a second, different reply is how a forger shows), waiting on a condition that
// the frame handler signals; a first reply or a set result ends a wait for it at once, and
// cancelWaits (any thread) ends every wait at once. Nothing polls.
//
// Value forms: IPv4 addresses are uint32_t whose four bytes in memory are the address in network
// order (what inet_addr returns). Texts cross as UTF-8; fields hold Latin-1 bytes (the code page
// of the frames); characters outside Latin-1 are written as '?'.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ubix/frame.h"

namespace ubix {

class Adapter;   // an open capture device (src/adapter.h)

// A capture device with an IPv4 address and the Ethernet link type.
struct AdapterInfo {
    std::string name;          // the capture library's device name (the interface name)
    std::string description;   // its description, else the interface name
    uint32_t ip = 0;           // first IPv4 address, network order
    uint32_t netmask = 0;      // its netmask, network order
    Mac mac{};                 // the adapter's hardware address
};
// The usable devices in the capture library's order: an IPv4 address and the Ethernet link type
// (loopback devices are never usable), and none when the frame helper may not open raw sockets.
std::vector<AdapterInfo> usableAdapters();

// The frame helper, ubix-l2helper: the small program beside libubix.so that holds cap_net_raw
// and owns the raw socket of the open adapter; libubix and its host hold no privilege.
// $ORV_UBIX_HELPER names another one (it gains nothing: the privilege is the file's).
std::string frameHelperPath();
// True when the helper may open raw sockets (it has its capability, or we run as root).
bool frameHelperPermitted();

// DISPIDs of ICameraAccess and of _ICameraAccessEvents.
enum DispId : int32_t {
    kDispBackColor = -501,
    kDispScan = 1, kDispCameraTotal, kDispArrIpAddr, kDispArrNetmask, kDispArrGateway,
    kDispArrPrimaryDns, kDispArrSecondaryDns, kDispArrHttpPort, kDispArrRtspPort,
    kDispArrStreamMode, kDispArrModelNo, kDispAssignResult, kDispIpAddr, kDispNetmask,
    kDispGateway, kDispPrimaryDns, kDispSecondaryDns, kDispHttpPort, kDispRtspPort,
    kDispStreamMode, kDispModelNo, kDispArrMacAddress, kDispMacAddress, kDispAssign,
    kDispArrStatus, kDispArrSipPort, kDispArrSipContactUrl, kDispArrHostname,
    kDispSipContactUrl, kDispHostname, kDispSipPort, kDispArrPppoeUsername,
    kDispArrPppoePassword, kDispPppoeUsername, kDispPppoePassword, kDispArrInfoVersion,
    kDispArrClientPsswordEnable, kDispArrClientPssword, kDispClientPsswordEnable,
    kDispClientPssword, kDispMessageID, kDispOLDTotal, kDispOLDescription, kDispOpenAdaptor,
};
enum EventId : int32_t { kEventAssignEnd = 1, kEventScanEnd = 2, kEventFoundCamera = 3 };

// Invoke flags (as the dispatch interface spells them) and the locale events are fired with.
constexpr uint16_t kDispatchMethod = 1, kDispatchPropertyGet = 2, kDispatchPropertyPut = 4;
constexpr uint32_t kLocaleUserDefault = 0x0400;

// A connected event sink (_ICameraAccessEvents): called with the event's DISPID, the user-default
// locale and the method flag; no arguments, the result is ignored.
class EventSink {
 public:
    virtual ~EventSink() = default;
    virtual void Invoke(int32_t dispid, uint32_t lcid, uint16_t flags) = 0;
};

constexpr int kMaxCameras = 20;

class CameraAccess {
 public:
    // Enumerates the adapters, opens usable adapter 0 and starts capturing on it.
    CameraAccess();
    ~CameraAccess();
    CameraAccess(const CameraAccess&) = delete;
    CameraAccess& operator=(const CameraAccess&) = delete;

    // Connection point for _ICameraAccessEvents. The sink must outlive its connection.
    uint32_t Advise(EventSink* sink);
    void Unadvise(uint32_t cookie);

    // ICameraAccess, in its order.
    void put_BackColor(uint32_t c);
    uint32_t get_BackColor() const;
    void Scan();
    int32_t get_CameraTotal() const;
    uint32_t get_arr_ip_addr(int32_t i) const;
    uint32_t get_arr_netmask(int32_t i) const;
    uint32_t get_arr_gateway(int32_t i) const;
    uint32_t get_arr_primary_dns(int32_t i) const;
    uint32_t get_arr_secondary_dns(int32_t i) const;
    uint16_t get_arr_http_port(int32_t i) const;
    uint16_t get_arr_rtsp_port(int32_t i) const;
    uint32_t get_arr_stream_mode(int32_t i) const;
    uint32_t get_arr_model_no(int32_t i) const;
    int32_t get_AssignResult() const;
    uint32_t get_ip_addr() const;
    void put_ip_addr(uint32_t v);
    uint32_t get_netmask() const;
    void put_netmask(uint32_t v);
    uint32_t get_gateway() const;
    void put_gateway(uint32_t v);
    uint32_t get_primary_dns() const;
    void put_primary_dns(uint32_t v);
    uint32_t get_secondary_dns() const;
    void put_secondary_dns(uint32_t v);
    uint16_t get_http_port() const;
    void put_http_port(uint16_t v);
    uint16_t get_rtsp_port() const;
    void put_rtsp_port(uint16_t v);
    uint32_t get_stream_mode() const;
    void put_stream_mode(uint32_t v);
    uint32_t get_model_no() const;
    void put_model_no(uint32_t v);
    std::string get_arr_mac_address(int32_t i) const;
    std::string get_mac_address() const;
    void put_mac_address(const std::string& v);
    void Assign();
    int32_t get_arr_status(int32_t i) const;
    uint16_t get_arr_sip_port(int32_t i) const;
    std::string get_arr_sip_contact_url(int32_t i) const;
    std::string get_arr_hostname(int32_t i) const;
    std::string get_sip_contact_url() const;
    void put_sip_contact_url(const std::string& v);
    std::string get_hostname() const;
    void put_hostname(const std::string& v);
    uint16_t get_sip_port() const;
    void put_sip_port(uint16_t v);
    std::string get_arr_pppoe_username(int32_t i) const;
    std::string get_arr_pppoe_password(int32_t i) const;
    std::string get_pppoe_username() const;
    void put_pppoe_username(const std::string& v);
    std::string get_pppoe_password() const;
    void put_pppoe_password(const std::string& v);
    std::string get_arr_info_version(int32_t i) const;
    uint16_t get_arr_Client_Pssword_Enable(int32_t i) const;
    std::string get_arr_Client_Pssword(int32_t i) const;
    uint16_t get_Client_Pssword_Enable() const;
    void put_Client_Pssword_Enable(uint16_t v);
    std::string get_Client_Pssword() const;
    void put_Client_Pssword(const std::string& v);
    uint16_t get_messageID() const;
    void put_messageID(uint16_t v);
    uint32_t get_OLDTotal() const;
    std::string get_OLDescription(uint32_t index) const;
    void OpenAdaptor(uint32_t index);

    // The frame handler (run by the capture worker; public for the decoder's tests and fuzzing).
    // Frames must be addressed to the open adapter (or be broadcast). Scan replies are taken only
    // while Scan runs; set results only from the camera the last set request went to, until the
    // next Scan or OpenAdaptor.
    void handleFrame(const uint8_t* data, size_t len);

    // Beyond the dispatch interface: what the frames' checks found, for the host to tell the user.
    // True while Scan collects replies.
    bool scanning() const;
    // Camera i answered the scan with two different replies: someone else answers for its MAC
    // address, its values cannot be trusted and Assign refuses to send it a set request.
    bool arrDisputed(int32_t i) const;
    // The last Assign was stopped: its target was disputed, or two different results came back
    // for it (AssignResult is then 0).
    bool assignDisputed() const;
    // The last scan met more distinct cameras than the table holds; the rest were left out.
    bool scanOverflowed() const;

    // The adapter that is open now: its name, or empty when none is open.
    std::string openAdapterName() const;

    // Waits until AssignResult is no longer -1, the waits are cancelled or the deadline has come,
    // and returns AssignResult (any thread; for a host that waits for a late result).
    int32_t waitAssignResult(std::chrono::steady_clock::time_point deadline) const;
    // Any thread: the host is closing. A running Scan or Assign ends its windows at once (Scan
    // tests no further camera with ICMP echo) and fires its event; waitAssignResult returns at
    // once. It holds for the rest of the object's life.
    void cancelWaits();

 private:
    struct Entry {
        CameraRecord rec;
        int32_t status = 0;
        bool disputed = false;
    };
    // A copy of entry i when i < CameraTotal.
    bool entry(int32_t i, Entry& out) const;
    template <class T, class F>
    T field(int32_t i, F get) const;

    void openAdapter(uint32_t index);
    void startWorker();
    void stopWorker();
    void captureLoop();
    void fire(int32_t dispid);
    void send(const Frame& f);
    Mac adapterMac() const;

    // Apartment-thread state.
    uint32_t backColor_ = 0x80000005;    // the stock window colour
    CameraRecord current_;
    Frame sendBuffer_;
    std::vector<AdapterInfo> adapters_;
    std::unique_ptr<Adapter> open_;
    std::vector<std::pair<uint32_t, EventSink*>> sinks_;
    uint32_t nextCookie_ = 1;

    // Shared with the capture worker, under mutex_.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::array<Entry, kMaxCameras> table_{};   // entries from total_ on are stale
    int32_t total_ = 0;
    int32_t assignResult_ = -1;
    bool scanning_ = false;
    bool overflowed_ = false;
    std::optional<Mac> setTarget_;                // where the last set request went
    std::optional<Received> setReply_;            // the first result for it
    bool assignDisputed_ = false;
    bool cancelled_ = false;                      // cancelWaits was called
    Mac ownMac_{};                                // the open adapter's address

    std::atomic<bool> running_{false};
    std::thread worker_;
};

}  // namespace ubix
