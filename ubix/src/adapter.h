// An open capture device: libpcap in immediate mode (a reply reaches the frame handler when it
// arrives, not when a capture block fills), promiscuous, snapshot 65536, read timeout 1000 ms,
// filtered to the cameras' EtherType.
//
// Threads: loop() runs on the capture worker; breakLoop() and send() may be called from any
// thread (libpcap allows pcap_breakloop from another thread and sends on a separate path).
#pragma once
#include <pcap/pcap.h>

#include <functional>
#include <memory>
#include <string>

#include "ubix/camera_access.h"

namespace ubix {

class Adapter {
 public:
    // Opens the device and sets the filter; nullptr when it cannot be opened, is not Ethernet or
    // the filter is refused.
    static std::unique_ptr<Adapter> open(const AdapterInfo& info, bool withFilter);
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    const AdapterInfo& info() const { return info_; }
    // Runs the dispatch loop until broken or failed; each frame goes to onFrame.
    int loop(const std::function<void(const uint8_t*, size_t)>& onFrame);
    void breakLoop();
    bool send(const uint8_t* data, size_t len);

 private:
    Adapter(pcap_t* p, AdapterInfo info) : pcap_(p), info_(std::move(info)) {}
    pcap_t* pcap_;
    AdapterInfo info_;
};

// Tests an IPv4 address (network order) with ICMP echo: up to three requests without payload,
// time-to-live 255, 1000 ms each; stops at the first request without any reply or at the first
// successful reply. True when the last reply was a success. Uses an ICMP datagram socket, else a
// raw socket; false when neither can be opened.
bool icmpEchoTest(uint32_t addr);

}  // namespace ubix
