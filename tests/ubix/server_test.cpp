// The four server entry points and the registry file they write.
#include "ubix/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/profile_file.h"

using namespace ubix;

namespace {

// Before each test, points ORV_REGISTRY_FILE into a fresh temporary directory, so that the entry
// points write there and not to the user's registry file. A test that needs another place changes
// the variable itself.
class Registry : public ::testing::Test {
 protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/orvub-reg-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir_ = tmpl;
        path_ = dir_ + "/sub/registry.ini";
        ::setenv("ORV_REGISTRY_FILE", path_.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("ORV_REGISTRY_FILE");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_, path_;
};

}  // namespace

TEST_F(Registry, RegisterWritesTheKeysAndUnregisterRemovesThem)
{
    orv::ProfileFile reg(path_);
    // SetUp only names this folder and does not make it.
    std::filesystem::create_directories(dir_ + "/sub");
    // Three seeds: the parent section and the unrelated class must outlive unregistering, while
    // Stale, a subkey that is not among the expected keys below, must be gone with the class.
    ASSERT_TRUE(reg.writeString("HKCR\\CLSID", "@", "root"));
    ASSERT_TRUE(reg.writeString("HKCR\\CLSID\\{535DF79E-5197-487A-BDC3-94C7DAB8D310}\\Stale", "@", "x"));
    ASSERT_TRUE(reg.writeString("HKCR\\Other.Class", "@", "kept"));

    ASSERT_EQ(DllRegisterServer(), kOk);
    ASSERT_EQ(DllRegisterServer(), kOk);     // twice is the same as once
    const std::string cls = classKey();
    EXPECT_EQ(cls, "HKCR\\CLSID\\{535DF79E-5197-487A-BDC3-94C7DAB8D310}");
    const std::pair<std::string, std::string> keys[] = {
        {cls, "CameraAccess Class"},
        {cls + "\\ProgID", "Ubix.CameraAccess.1"},
        {cls + "\\VersionIndependentProgID", "Ubix.CameraAccess"},
        {cls + "\\MiscStatus", "0"},
        {cls + "\\MiscStatus\\1", "132497"},
        {cls + "\\TypeLib", "{B5D20F45-E8F8-4C9A-BDFF-B72A68FDE78C}"},
        {cls + "\\Version", "1.2"},
        {cls + "\\Control", ""},
        {"HKCR\\Ubix.CameraAccess.1", "CameraAccess Class"},
        {"HKCR\\Ubix.CameraAccess.1\\CLSID", "{535DF79E-5197-487A-BDC3-94C7DAB8D310}"},
        {"HKCR\\Ubix.CameraAccess\\CurVer", "Ubix.CameraAccess.1"},
    };
    // hasKey is asked as well because Control's expected value is empty: comparing the text alone
    // would not show that the entry exists.
    for (auto& [k, v] : keys) {
        EXPECT_TRUE(reg.hasKey(k, "@")) << k;
        EXPECT_EQ(reg.getString(k, "@"), v) << k;
    }
    // The module's path depends on the build folder, so it is checked by file name and existence,
    // then reused for the bitmap entry.
    const std::string module = reg.getString(cls + "\\InprocServer32", "@");
    EXPECT_NE(module.find("libubix.so"), std::string::npos) << module;
    EXPECT_TRUE(std::filesystem::exists(module));
    EXPECT_EQ(reg.getString(cls + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(reg.getString(cls + "\\ToolboxBitmap32", "@"), module + ", 102");

    ASSERT_EQ(DllUnregisterServer(), kOk);
    // Matching parts of names covers the class key with its subkeys and both the versioned and
    // unversioned Ubix names.
    for (const auto& s : reg.sectionNames()) {
        EXPECT_EQ(s.find("535DF79E"), std::string::npos) << s;
        EXPECT_EQ(s.find("Ubix."), std::string::npos) << s;
    }
    EXPECT_EQ(reg.getString("HKCR\\CLSID", "@"), "root");
    EXPECT_EQ(reg.getString("HKCR\\Other.Class", "@"), "kept");
}

// Without ORV_REGISTRY_FILE the file is in its own configuration folder; the one an older version
// kept among the client's files moves there once and never over an existing one.
TEST_F(Registry, OwnConfigurationFolderTakesTheOlderFileOnce)
{
    ::unsetenv("ORV_REGISTRY_FILE");
    // setenv may invalidate the pointer from getenv, so the text is copied; afterwards the pointer
    // only tells whether the variable was set.
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    const std::string savedXdg = oldXdg ? oldXdg : "";
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    std::filesystem::create_directories(dir_ + "/orvane");
    std::ofstream(dir_ + "/orvane/registry.ini") << "[HKCR\\CLSID]\n@=old\n";
    // The call itself does the move, and has to make the ubix folder, which the test leaves out.
    EXPECT_EQ(ubix::registryPath(), dir_ + "/ubix/registry.ini");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/orvane/registry.ini"));
    EXPECT_EQ(orv::ProfileFile(dir_ + "/ubix/registry.ini").getString("HKCR\\CLSID", "@"), "old");
    // A different value in the old place shows which file wins: the second call must still give
    // "old".
    std::ofstream(dir_ + "/orvane/registry.ini") << "[HKCR\\CLSID]\n@=stale\n";
    EXPECT_EQ(ubix::registryPath(), dir_ + "/ubix/registry.ini");
    EXPECT_EQ(orv::ProfileFile(dir_ + "/ubix/registry.ini").getString("HKCR\\CLSID", "@"), "old");
    oldXdg ? ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Registry, UnwritablePlaceFails)
{
    ::setenv("ORV_REGISTRY_FILE", "/proc/orvub-no/registry.ini", 1);
    // Not even root can create a folder under /proc, so this fails for every user.
    EXPECT_EQ(DllRegisterServer(), kRegistryWriteFailed);
}

TEST(Server, ClassObjectAndUnload)
{
    // Starts non-null so that the check below proves a failed call clears it.
    void* obj = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllGetClassObject("{00000000-0000-0000-0000-000000000000}", &obj), kClassNotAvailable);
    EXPECT_EQ(obj, nullptr);
    // Lower case here, upper case in the registry: the class id must match either way.
    ASSERT_EQ(DllGetClassObject("{535df79e-5197-487a-bdc3-94c7dab8d310}", &obj), kOk);
    ASSERT_NE(obj, nullptr);
    // Holds even though obj was handed out and is still in use here.
    EXPECT_EQ(DllCanUnloadNow(), kOk);
}
