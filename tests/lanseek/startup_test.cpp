// Start-up checks: the registration through the library's own entry, the capability test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "lanseek/src/startup.h"
#include "platform/profile_file.h"
#include "ubix/server.h"

using namespace lanseek;

TEST(Startup, RegistersTheControlWhenMissingOrOld)
{
    char tmpl[] = "/tmp/orvub-start-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string dir = tmpl, path = dir + "/registry.ini";
    ::setenv("ORV_REGISTRY_FILE", path.c_str(), 1);
    // Opens the same scratch file directly, so the stored values are checked without going through
    // the functions under test.
    orv::ProfileFile reg(path);
    const std::string version = ubix::classKey() + "\\Version";

    // The scratch directory is new and holds no registry file yet, which stands for a control that
    // was never registered.
    EXPECT_FALSE(controlRegistered());
    ASSERT_TRUE(ensureControlRegistered());
    EXPECT_TRUE(controlRegistered());
    EXPECT_EQ(reg.getString(version, "@"), "1.2");
    EXPECT_EQ(reg.getString(ubix::classKey() + "\\InprocServer32", "ThreadingModel"), "Apartment");

    ASSERT_TRUE(reg.writeString(version, "@", "1.1"));    // an older registration
    // A version of 1.1 counts as not registered, so the next call has to write 1.2 over it.
    EXPECT_FALSE(controlRegistered());
    ASSERT_TRUE(ensureControlRegistered());
    EXPECT_EQ(reg.getString(version, "@"), "1.2");

    ::setenv("ORV_REGISTRY_FILE", "/proc/orvub-none/registry.ini", 1);    // cannot be written
    // Not even root can create a directory under /proc, so the write fails whoever runs the test.
    EXPECT_FALSE(ensureControlRegistered());
    ::unsetenv("ORV_REGISTRY_FILE");
    std::filesystem::remove_all(dir);
}

TEST(Startup, CaptureChecks)
{
    EXPECT_TRUE(pcapLoadable());
    EXPECT_EQ(rawCapturePermitted(), ::geteuid() == 0);
    // The quotes keep a path with spaces as one shell argument.
    EXPECT_EQ(setcapCommand("/opt/orvane/lib/ubix-l2helper"), "sudo setcap cap_net_raw=ep '/opt/orvane/lib/ubix-l2helper'");
}
