// An open adapter: the frame helper (ubix-l2helper, the one program that holds cap_net_raw)
// started for it, with a raw socket bound to the adapter and to the cameras' EtherType (no
// promiscuous mode). Frames cross the helper's standard input and output (see the helper).
//
// Threads: loop() runs on the capture worker; breakLoop() and send() may be called from any
// thread (send() takes sendMutex_; breakLoop() writes an eventfd).
#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ubix/camera_access.h"

namespace ubix {

class Adapter {
 public:
    enum class LoopEnd { Broken, Gone };

    // Starts the helper for the adapter and waits until it is ready; nullptr when it cannot be
    // started, is not permitted to open the adapter or the adapter is not Ethernet.
    static std::unique_ptr<Adapter> open(const AdapterInfo& info);
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    const AdapterInfo& info() const { return info_; }
    // Hands each received frame to onFrame until breakLoop() (Broken) or until the helper has
    // gone (Gone).
    LoopEnd loop(const std::function<void(const uint8_t*, size_t)>& onFrame);
    void breakLoop();
    bool send(const uint8_t* data, size_t len);

 private:
    Adapter(AdapterInfo info, pid_t pid, int toHelper, int fromHelper, int wake);
    AdapterInfo info_;
    pid_t pid_;
    int toHelper_, fromHelper_, wake_;
    std::mutex sendMutex_;
};

// Tests an IPv4 address (network order) with ICMP echo: up to three requests without payload,
// time-to-live 255, 1000 ms each; stops at the first request without any reply or at the first
// successful reply. True when the last reply was a success. Uses an ICMP datagram socket, else a
// raw socket; false when neither can be opened.
bool icmpEchoTest(uint32_t addr);

}  // namespace ubix
