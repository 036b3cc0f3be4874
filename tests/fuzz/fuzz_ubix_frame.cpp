// Layer-2 frames from the wire: the decoder, the round trip of what it decodes, and the control's
// frame handler fed a run of frames cut from the input (the table must stay within its 20
// entries). The control is made in an empty network namespace when the process may make one, so
// that it opens none of the machine's adapters; there a worker keeps a scan and a set open.
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ubix/camera_access.h"
#include "ubix/frame.h"

namespace {
ubix::CameraAccess* control = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const bool isolated = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
    control = new ubix::CameraAccess();
    // Scan replies are taken only during a scan and set results only while a set is pending:
    // a worker keeps both open. Only in a namespace of our own, where the scan's ICMP tests of
    // the addresses the input brings reach no one.
    if (isolated)
        std::thread([] {
            for (;;) {
                control->Scan();
                control->Assign();
            }
        }).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (auto got = ubix::decodeFrame(data, size)) {
        if (size > ubix::kFrameLen) std::abort();
        ubix::Frame back = ubix::encodeReply(got->rec, got->kind);
        // every byte but the padding and the unused tail survives the round trip; a short frame
        // reads as if padded with zeros
        for (size_t i = 0; i < ubix::kFrameLen; ++i) {
            const bool padding = i == ubix::off::kPppoeUser + ubix::kPppoeLen ||
                                 i == ubix::off::kPppoePassword + ubix::kPppoeLen ||
                                 i >= ubix::off::kPassword + ubix::kPasswordLen;
            const uint8_t sent = i < size ? data[i] : 0;
            if (!padding && back[i] != sent) std::abort();
        }
        if (got->rec.hostname.str().size() > ubix::kHostnameLen) std::abort();
    }
    ubix::parseMac(std::string(reinterpret_cast<const char*>(data), size));

    // A run of frames: each 336-byte piece, and pieces of other lengths, go to the handler.
    size_t at = 0;
    while (at < size) {
        size_t n = std::min(size - at, size_t(data[at] & 1 ? ubix::kFrameLen : (data[at] % 64) + 1));
        control->handleFrame(data + at, n);
        at += n;
    }
    int32_t total = control->get_CameraTotal();
    if (total < 0 || total > ubix::kMaxCameras) std::abort();
    for (int32_t i = 0; i < total; ++i) {
        const std::string mac = control->get_arr_mac_address(i);
        if (!mac.empty() && mac.size() != 17) std::abort();    // empty: a new scan has begun since
    }
    return 0;
}
