// What must hold before the tool's window opens: libpcap can be loaded, raw frames may be
// captured and sent (by the control's frame helper, which holds CAP_NET_RAW or runs as root; the
// tool itself holds no privilege), and the control is registered in the registry file in version
// 1.2 (written through the library's own register entry when not).
#pragma once
#include <string>

namespace lanseek {

enum class StartupProblem { None, NoPcap, NoCapability, RegisterFailed };

bool pcapLoadable();
// True when the control's frame helper may open a raw packet socket.
bool rawCapturePermitted();
// The CLSID key exists and its Version subkey reads "1.2".
bool controlRegistered();
// Registers the control when needed, then writes Version = "1.2". False when it stays missing.
bool ensureControlRegistered();

// Runs the checks in order and returns the first problem.
StartupProblem checkStartup();

// The command that grants the capability to the frame helper at `exe`.
std::string setcapCommand(const std::string& exe);

}  // namespace lanseek
