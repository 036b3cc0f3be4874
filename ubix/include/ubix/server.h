// The library's in-process server entry points, and the registry file that stands in for the
// classes root of the registry.
//
// The registry file is an INI file: one section per key ("HKCR\CLSID\{...}\InprocServer32"), the
// key's default value under "@", named values as entries. Its path is $ORV_REGISTRY_FILE, else
// $XDG_CONFIG_HOME/ubix/registry.ini (XDG_CONFIG_HOME when absolute, else ~/.config); a file older
// versions kept in $XDG_CONFIG_HOME/orvane/ is moved there once, never over an existing one.
#pragma once
#include <cstdint>
#include <string>

namespace ubix {

class CameraAccess;

using HResult = int32_t;
constexpr HResult kOk = 0;
constexpr HResult kFalse = 1;
constexpr HResult kClassNotAvailable = int32_t(0x80040111);
constexpr HResult kRegistryWriteFailed = int32_t(0x80040151);   // the registry file could not be written
constexpr HResult kNoInterface = int32_t(0x80004002);

constexpr char kClsid[] = "{535DF79E-5197-487A-BDC3-94C7DAB8D310}";
constexpr char kLibid[] = "{B5D20F45-E8F8-4C9A-BDFF-B72A68FDE78C}";
constexpr char kIidCameraAccess[] = "{3836CFEE-1A10-4CBF-A283-4AC8209555AD}";
constexpr char kIidEvents[] = "{5C44CB29-AEA8-4FA9-95CF-BEF412F50CE3}";
constexpr char kProgId[] = "Ubix.CameraAccess.1";
constexpr char kProgIdIndependent[] = "Ubix.CameraAccess";
constexpr char kClassDescription[] = "CameraAccess Class";
constexpr char kControlVersion[] = "1.2";

// The class factory handed out by DllGetClassObject.
class ClassFactory {
 public:
    virtual ~ClassFactory() = default;
    virtual CameraAccess* CreateInstance() = 0;   // delete the object to release it
};

std::string registryPath();
// "HKCR\CLSID\{535DF79E-...}": the class's key (the section name in the registry file).
std::string classKey();
// The path of the loaded library (the InprocServer32 value).
std::string modulePath();

}  // namespace ubix

extern "C" {
// S_OK (0) when no CameraAccess object is alive, S_FALSE (1) otherwise.
ubix::HResult DllCanUnloadNow();
// The class factory for kClsid (as text, either letter case) with kIidClassFactory; otherwise
// kClassNotAvailable and *out = nullptr.
ubix::HResult DllGetClassObject(const char* clsid, void** out);
// Writes the class's keys into the registry file; kRegistryWriteFailed when it cannot.
ubix::HResult DllRegisterServer();
// Removes them (the CLSID root is kept).
ubix::HResult DllUnregisterServer();
}
