/*
 * Decides whether the tool can start by probing libpcap, then the frame helper's permission, then
 * the registry, stopping at the first that fails. The registry step may write, so it comes last
 * and is not reached after an earlier failure.
 */
#include "lanseek/src/startup.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/profile_file.h"
#include "ubix/camera_access.h"
#include "ubix/server.h"

namespace lanseek {
namespace {
constexpr const char* kPcapNames[] = {"libpcap.so.0.8", "libpcap.so.1", "libpcap.so"};
}  // namespace

bool pcapLoadable()
{
    for (const char* n : kPcapNames) {
        // RTLD_NOLOAD only finds a library already in the process. Each successful dlopen is
        // paired with a dlclose, as only the answer is wanted.
        if (void* h = ::dlopen(n, RTLD_LAZY | RTLD_NOLOAD)) {    // already mapped (we link it)
            ::dlclose(h);
            return true;
        }
        if (void* h = ::dlopen(n, RTLD_LAZY)) {
            ::dlclose(h);
            return true;
        }
    }
    return false;
}

bool rawCapturePermitted() { return ubix::frameHelperPermitted(); }

bool controlRegistered()
{
    orv::ProfileFile reg(ubix::registryPath());
    const std::string cls = ubix::classKey();
    return reg.hasKey(cls, "@") && reg.getString(cls + "\\Version", "@") == ubix::kControlVersion;
}

bool ensureControlRegistered()
{
    orv::ProfileFile reg(ubix::registryPath());
    const std::string cls = ubix::classKey();
    // An existing key with another version also leads here. Success is judged by the key being
    // present, and the version is written afterwards.
    if (!controlRegistered()) {
        DllRegisterServer();
        if (!reg.hasKey(cls, "@")) return false;
    }
    return reg.writeString(cls + "\\Version", "@", ubix::kControlVersion);
}

StartupProblem checkStartup()
{
    if (!pcapLoadable()) return StartupProblem::NoPcap;
    if (!rawCapturePermitted()) return StartupProblem::NoCapability;
    if (!ensureControlRegistered()) return StartupProblem::RegisterFailed;
    return StartupProblem::None;
}

std::string setcapCommand(const std::string& exe)
{
    return "sudo setcap cap_net_raw=ep '" + exe + "'";
}

}  // namespace lanseek
