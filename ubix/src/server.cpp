/*
 * Makes the library an in-process COM-style server: it hands out a factory for CameraAccess
 * objects and records the class in a registry kept as an INI file. Registration and removal both
 * get the file from registryPath() and build their keys from the same constants, so a key added to
 * one needs a matching removal in the other. A client's path runs from DllGetClassObject to the
 * factory, whose CreateInstance makes the object. The live-object counter is the only state behind
 * DllCanUnloadNow.
 */
#include "ubix/server.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>

#include "platform/profile_file.h"
#include "platform/xdg.h"
#include "server_state.h"
#include "ubix/camera_access.h"

namespace ubix {
namespace {

std::atomic<int> liveObjects{0};

constexpr char kRoot[] = "HKCR\\";
constexpr char kDefault[] = "@";
constexpr char kToolboxBitmapId[] = "102";
constexpr char kMiscStatusContent[] = "132497";
constexpr char kTypeLibHelp[] = "ubix 1.2 Type Library";

// Matches the key itself or anything below it, ignoring case. The character after the prefix must
// be a backslash, so "HKCR\A.B" covers "HKCR\A.B\CLSID" but not its sibling "HKCR\A.B.1".
bool startsWithKey(const std::string& section, const std::string& key)
{
    if (section.size() < key.size() || strncasecmp(section.c_str(), key.c_str(), key.size()) != 0) return false;
    return section.size() == key.size() || section[key.size()] == '\\';
}

// Removes a key with every subkey below it.
bool deleteTree(orv::ProfileFile& reg, const std::string& key)
{
    bool ok = true;
    for (const auto& s : reg.sectionNames())
        if (startsWithKey(s, key)) ok = reg.deleteSection(s) && ok;
    return ok;
}

class Factory final : public ClassFactory {
 public:
    CameraAccess* CreateInstance() override { return new CameraAccess(); }
};

// Creates each missing parent folder of the file, open to the owner only. For "/a/b/r.ini" it
// makes "/a", then "/a/b". The mkdir results are ignored, since existing folders fail too; a real
// failure has to surface when the registry is written.
void createFolder(const std::string& file)
{
    auto slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    std::string dir = file.substr(0, slash);
    // Starting at 1 skips the leading slash, which would otherwise give an empty path.
    for (size_t p = 1; (p = dir.find('/', p)) != std::string::npos; ++p) ::mkdir(dir.substr(0, p).c_str(), 0700);
    ::mkdir(dir.c_str(), 0700);
}

}  // namespace

void serverObjectCreated() { ++liveObjects; }
void serverObjectDestroyed() { --liveObjects; }

// A non-empty ORV_REGISTRY_FILE wins outright and also bypasses the move of the older file.
std::string registryPath()
{
    if (const char* p = std::getenv("ORV_REGISTRY_FILE"); p && *p) return p;
    std::string base = orv::xdgHome(orv::XdgKind::Config);
    if (base.empty()) base = "/tmp/.config";
    const std::string path = base + "/ubix/registry.ini";
    // Older versions kept it among the client's files: moved once (never over a newer one).
    orv::moveFileOnce(base + "/orvane/registry.ini", path);
    return path;
}

std::string classKey() { return std::string(kRoot) + "CLSID\\" + kClsid; }

// Asks the loader which file holds DllRegisterServer, so the registered path follows wherever the
// library was loaded from. The bare name is the fallback when that lookup fails.
std::string modulePath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) && info.dli_fname) return info.dli_fname;
    return "libubix.so";
}

}  // namespace ubix

using namespace ubix;

// The static factory is not counted, so holding only a factory pointer does not keep the library
// loaded.
extern "C" HResult DllCanUnloadNow() { return liveObjects.load() == 0 ? kOk : kFalse; }

extern "C" HResult DllGetClassObject(const char* clsid, void** out)
{
    // One factory serves all callers and lives in static storage, so a caller must not delete it.
    static Factory factory;
    if (!out) return kNoInterface;
    *out = nullptr;
    if (!clsid || strcasecmp(clsid, kClsid) != 0) return kClassNotAvailable;
    *out = static_cast<ClassFactory*>(&factory);
    return kOk;
}

// Failed writes do not stop the run and nothing is rolled back, so an error return can leave a
// partial registration.
extern "C" HResult DllRegisterServer()
{
    const std::string path = registryPath();
    // The folder must exist before the registry file can be written there.
    createFolder(path);
    orv::ProfileFile reg(path);
    const std::string root = kRoot, cls = classKey(), module = modulePath();
    bool ok = true;
    auto put = [&](const std::string& key, const char* name, const std::string& value) {
        ok = reg.writeString(key, name, value) && ok;
    };
    // ProgIDs.
    for (const char* prog : {kProgId, kProgIdIndependent}) {
        const std::string k = root + prog;
        put(k, kDefault, kClassDescription);
        put(k + "\\CLSID", kDefault, kClsid);
    }
    put(root + kProgId + "\\Insertable", kDefault, "");
    put(root + kProgIdIndependent + "\\CurVer", kDefault, kProgId);
    // The class: its key and these subkeys are written anew.
    for (const char* sub : {"", "\\Programmable", "\\Control", "\\Insertable", "\\ToolboxBitmap32"})
        ok = reg.deleteSection(cls + sub) && ok;
    put(cls, kDefault, kClassDescription);
    put(cls + "\\ProgID", kDefault, kProgId);
    put(cls + "\\VersionIndependentProgID", kDefault, kProgIdIndependent);
    for (const char* sub : {"\\Programmable", "\\Control", "\\Insertable"}) put(cls + sub, kDefault, "");
    put(cls + "\\InprocServer32", kDefault, module);
    put(cls + "\\InprocServer32", "ThreadingModel", "Apartment");
    put(cls + "\\ToolboxBitmap32", kDefault, module + ", " + kToolboxBitmapId);
    put(cls + "\\MiscStatus", kDefault, "0");
    put(cls + "\\MiscStatus\\1", kDefault, kMiscStatusContent);
    put(cls + "\\TypeLib", kDefault, kLibid);
    put(cls + "\\Version", kDefault, kControlVersion);
    // The type library and its interfaces.
    const std::string lib = root + "TypeLib\\" + kLibid + "\\" + kControlVersion;
    put(lib, kDefault, kTypeLibHelp);
    put(lib + "\\0\\linux", kDefault, module);
    put(lib + "\\FLAGS", kDefault, "2");
    for (auto [iid, name] : {std::pair{kIidCameraAccess, "ICameraAccess"}, std::pair{kIidEvents, "_ICameraAccessEvents"}}) {
        const std::string k = root + "Interface\\" + iid;
        put(k, kDefault, name);
        put(k + "\\TypeLib", kDefault, kLibid);
        put(k + "\\TypeLib", "Version", kControlVersion);
    }
    return ok ? kOk : kRegistryWriteFailed;
}

extern "C" HResult DllUnregisterServer()
{
    orv::ProfileFile reg(registryPath());
    const std::string root = kRoot;
    bool ok = deleteTree(reg, classKey());
    ok = deleteTree(reg, root + kProgId) && ok;
    ok = deleteTree(reg, root + kProgIdIndependent) && ok;
    // Leaves out the version that registration appends, so every registered version of this type
    // library goes.
    ok = deleteTree(reg, root + "TypeLib\\" + kLibid) && ok;
    ok = deleteTree(reg, root + "Interface\\" + kIidCameraAccess) && ok;
    ok = deleteTree(reg, root + "Interface\\" + kIidEvents) && ok;
    return ok ? kOk : kRegistryWriteFailed;
}
