// The control on a real link: a veth pair in a namespace of the test's own, with the camera
// simulator's layer-2 responder or a raw-socket peer on the far end. Needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "netns.h"
#include "ubix/camera_access.h"

using namespace ubix;
using namespace std::chrono;

namespace {

const char kCamMacText[] = "02:00:00:00:72:10";
const Mac kCamMac{0x02, 0, 0, 0, 0x72, 0x10};

// Counts events and notes when each came, relative to the start of the call.
class Recorder : public EventSink {
 public:
    void Invoke(int32_t dispid, uint32_t lcid, uint16_t flags) override
    {
        EXPECT_EQ(lcid, kLocaleUserDefault);
        EXPECT_EQ(flags, kDispatchMethod);
        if (dispid >= 1 && dispid <= 3) {
            ++count[dispid];
            at[dispid] = duration_cast<milliseconds>(steady_clock::now() - start).count();
        }
    }
    void reset()
    {
        count[1] = count[2] = count[3] = 0;
        start = steady_clock::now();
    }
    int count[4] = {};
    long at[4] = {};
    steady_clock::time_point start = steady_clock::now();
};

class Wire : public ::testing::Test {
 protected:
    void SetUp() override
    {
        if (!ubixtest::haveRoot()) GTEST_SKIP() << "needs root and iproute2 (namespaces, raw frames)";
        ns_ = std::make_unique<ubixtest::Netns>(links());
        ASSERT_TRUE(ns_->ok());
    }
    void TearDown() override
    {
        if (cam_ && cookie_) cam_->Unadvise(cookie_);
        cam_.reset();
        ns_.reset();
    }
    virtual int links() const { return 1; }
    void create()
    {
        cam_ = std::make_unique<CameraAccess>();
        cookie_ = cam_->Advise(&events_);
    }
    long timed(void (CameraAccess::*m)())
    {
        events_.reset();
        auto t0 = steady_clock::now();
        ((*cam_).*m)();
        return duration_cast<milliseconds>(steady_clock::now() - t0).count();
    }
    std::unique_ptr<ubixtest::Netns> ns_;
    std::unique_ptr<CameraAccess> cam_;
    Recorder events_;
    uint32_t cookie_ = 0;
};

std::string dotted(uint32_t a)
{
    in_addr x{a};
    return inet_ntoa(x);
}

}  // namespace

TEST_F(Wire, ScanAndAssignWithTheSimulator)
{
    ubixtest::Camsim sim(ns_->camNs(), "10.231.1.2", "cam0", kCamMacText, "10.231.1.0/24");
    ASSERT_TRUE(sim.ready());
    create();
    ASSERT_EQ(cam_->get_OLDTotal(), 1u);
    EXPECT_EQ(cam_->get_OLDescription(0), "pc0");
    EXPECT_EQ(cam_->openAdapterName(), "pc0");

    long took = timed(&CameraAccess::Scan);
    ASSERT_EQ(cam_->get_CameraTotal(), 1);
    EXPECT_EQ(events_.count[kEventFoundCamera], 1);
    EXPECT_EQ(events_.count[kEventScanEnd], 1);
    EXPECT_GE(events_.at[kEventFoundCamera], 2000);
    EXPECT_LT(events_.at[kEventFoundCamera], 2600);
    EXPECT_LT(took, 6000);
    EXPECT_EQ(cam_->get_arr_mac_address(0), "02-00-00-00-72-10");
    EXPECT_EQ(dotted(cam_->get_arr_ip_addr(0)), "10.231.1.2");
    EXPECT_EQ(cam_->get_arr_sip_port(0), 5060);
    EXPECT_EQ(cam_->get_arr_info_version(0), std::string("\x01\x02", 2));
    EXPECT_EQ(cam_->get_arr_status(0), 1);    // it answers the ICMP echo

    // a network change reaches the camera and is answered with its new settings
    cam_->put_mac_address("02-00-00-00-72-10");
    cam_->put_ip_addr(inet_addr("10.231.1.77"));
    cam_->put_netmask(inet_addr("255.255.255.0"));
    cam_->put_gateway(inet_addr("10.231.1.1"));
    cam_->put_primary_dns(inet_addr("10.231.1.1"));
    cam_->put_model_no(0);
    cam_->put_messageID(2);
    took = timed(&CameraAccess::Assign);
    EXPECT_EQ(cam_->get_AssignResult(), 1);
    EXPECT_EQ(events_.count[kEventAssignEnd], 1);
    EXPECT_LT(took, 2000);
    EXPECT_NE(sim.state().find("\"10.231.1.77\""), std::string::npos) << sim.state();
    EXPECT_EQ(dotted(cam_->get_arr_ip_addr(0)), "10.231.1.77");   // the accepted reply replaced the entry

    // a refusing camera gives 0
    ASSERT_EQ(sim.ctl("l2 refuse=true"), 0);
    timed(&CameraAccess::Assign);
    EXPECT_EQ(cam_->get_AssignResult(), 0);
    EXPECT_EQ(events_.count[kEventAssignEnd], 1);

    // a password set goes out as kind 5 and is accepted
    ASSERT_EQ(sim.ctl("l2 refuse=false"), 0);
    cam_->put_messageID(5);
    cam_->put_Client_Pssword_Enable(1);
    cam_->put_Client_Pssword("24680");
    timed(&CameraAccess::Assign);
    EXPECT_EQ(cam_->get_AssignResult(), 1);
    EXPECT_NE(sim.state().find("\"monitor_password_enable\": 1"), std::string::npos) << sim.state();
}

TEST_F(Wire, SilentCameraLeavesTheResultOpen)
{
    create();
    cam_->put_mac_address("02-00-00-00-00-99");    // nobody
    cam_->put_messageID(2);
    long took = timed(&CameraAccess::Assign);
    EXPECT_EQ(cam_->get_AssignResult(), -1);
    EXPECT_EQ(events_.count[kEventAssignEnd], 1);
    EXPECT_GE(took, 3900);
    EXPECT_LT(took, 5000);
}

// A raw peer answers the scan: three replies of one camera, then 21 others; a late camera.
TEST_F(Wire, TableRulesOnTheWire)
{
    auto peerOwner = ns_->inCameraNs([] { return std::make_unique<ubixtest::WirePeer>("cam0"); });
    auto& peer = *peerOwner;
    ASSERT_TRUE(peer.ok());
    create();
    std::atomic<bool> sawRequest{false};
    std::thread cams([&] {
        auto req = peer.nextOfKind(kScanRequest, 3000);
        if (!req) return;
        sawRequest = std::equal(req->begin(), req->begin() + 6, Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}.begin()) &&
                     req->size() == kFrameLen;
        std::this_thread::sleep_for(1200ms);
        for (int i = 0; i < 3; ++i) peer.send(ubixtest::cameraReply(kCamMac, "10.231.1.2"));
        for (int n = 1; n <= 21; ++n)
            peer.send(ubixtest::cameraReply(Mac{2, 0, 0, 0, 1, uint8_t(n)}, n == 1 ? "10.231.1.200" : "10.231.1.2"));
    });
    long took = timed(&CameraAccess::Scan);
    cams.join();
    EXPECT_TRUE(sawRequest);
    EXPECT_EQ(cam_->get_CameraTotal(), kMaxCameras);
    EXPECT_EQ(cam_->get_arr_mac_address(0), "02-00-00-00-72-10");
    EXPECT_EQ(dotted(cam_->get_arr_ip_addr(0)), "10.231.1.2");
    EXPECT_FALSE(cam_->arrDisputed(0));
    EXPECT_EQ(cam_->get_arr_mac_address(19), "02-00-00-00-01-13");    // the 21st never got in
    EXPECT_TRUE(cam_->scanOverflowed());
    EXPECT_EQ(events_.count[kEventFoundCamera], 1);
    EXPECT_GE(events_.at[kEventFoundCamera], 2000);
    EXPECT_LT(events_.at[kEventFoundCamera], 2600);
    EXPECT_EQ(cam_->get_arr_status(0), 1);
    EXPECT_EQ(cam_->get_arr_status(1), 0);    // nobody at 10.231.1.200
    EXPECT_EQ(cam_->get_arr_status(2), 1);
    EXPECT_GE(took, 3000);                    // the silent address was tested
}

// A reply that comes after the scan has ended is not taken.
TEST_F(Wire, ReplyAfterTheScanIsNotTaken)
{
    auto peerOwner = ns_->inCameraNs([] { return std::make_unique<ubixtest::WirePeer>("cam0"); });
    auto& peer = *peerOwner;
    ASSERT_TRUE(peer.ok());
    create();
    std::atomic<bool> scanDone{false};
    std::thread late([&] {
        if (!peer.nextOfKind(kScanRequest, 3000)) return;
        while (!scanDone) std::this_thread::sleep_for(20ms);
        peer.send(ubixtest::cameraReply(kCamMac, "10.231.1.2"));
    });
    long took = timed(&CameraAccess::Scan);
    scanDone = true;
    late.join();
    EXPECT_GE(took, 4900);
    EXPECT_EQ(events_.count[kEventFoundCamera], 0);
    EXPECT_EQ(events_.count[kEventScanEnd], 1);
    // give the late reply time to reach the adapter
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cam_->get_CameraTotal(), 0);
}

// A forger on the segment answers for the simulated camera: its scan reply makes the camera
// disputed and no set request goes to it; its "refused" beside the camera's "accepted" stops a
// change; its results from another MAC address or with no set pending are not taken.
TEST_F(Wire, ForgerAnsweringForTheSimulatorIsCaught)
{
    ubixtest::Camsim sim(ns_->camNs(), "10.231.1.2", "cam0", kCamMacText, "10.231.1.0/24");
    ASSERT_TRUE(sim.ready());
    auto forgerOwner = ns_->inCameraNs([] { return std::make_unique<ubixtest::WirePeer>("cam0"); });
    auto& forger = *forgerOwner;
    ASSERT_TRUE(forger.ok());
    create();
    Frame forged = ubixtest::cameraReply(kCamMac, "10.231.1.2");
    std::memcpy(&forged[off::kPassword], "6666", 4);

    std::thread answers([&] {
        if (forger.nextOfKind(kScanRequest, 3000)) forger.send(forged);
    });
    timed(&CameraAccess::Scan);
    answers.join();
    ASSERT_EQ(cam_->get_CameraTotal(), 1);
    EXPECT_TRUE(cam_->arrDisputed(0));

    cam_->put_mac_address("02-00-00-00-72-10");
    cam_->put_messageID(5);
    cam_->put_Client_Pssword_Enable(1);
    cam_->put_Client_Pssword("24680");
    timed(&CameraAccess::Assign);
    EXPECT_EQ(cam_->get_AssignResult(), 0);
    EXPECT_TRUE(cam_->assignDisputed());
    EXPECT_EQ(events_.count[kEventAssignEnd], 1);
    EXPECT_FALSE(forger.nextOfKind(kPasswordSet, 300));    // nothing went out

    // a clean scan; then the forger answers the set request with "refused" beside the camera
    timed(&CameraAccess::Scan);
    ASSERT_EQ(cam_->get_CameraTotal(), 1);
    EXPECT_FALSE(cam_->arrDisputed(0));
    forger.send(ubixtest::cameraReply(Mac{2, 0, 0, 0, 0, 0x66}, "10.231.1.66", kSetAccepted));    // nothing pending
    std::thread refuse([&] {
        if (forger.nextOfKind(kPasswordSet, 3000)) {
            forger.send(ubixtest::cameraReply(Mac{2, 0, 0, 0, 0, 0x66}, "10.231.1.66", kSetAccepted));
            forger.send(ubixtest::cameraReply(kCamMac, "0.0.0.0", kSetRefused));
        }
    });
    timed(&CameraAccess::Assign);
    refuse.join();
    EXPECT_EQ(cam_->get_AssignResult(), 0);
    EXPECT_TRUE(cam_->assignDisputed());
    EXPECT_TRUE(cam_->arrDisputed(0));
}

class TwoLinks : public Wire {
    int links() const override { return 2; }
};

TEST_F(TwoLinks, AdapterChoice)
{
    auto peerOwner = ns_->inCameraNs([] { return std::make_unique<ubixtest::WirePeer>("cam1"); });
    auto& peer1 = *peerOwner;
    ASSERT_TRUE(peer1.ok());
    create();
    ASSERT_EQ(cam_->get_OLDTotal(), 2u);
    std::set<std::string> names{cam_->get_OLDescription(0), cam_->get_OLDescription(1)};
    EXPECT_EQ(names, (std::set<std::string>{"pc0", "pc1"}));
    EXPECT_EQ(cam_->get_OLDescription(2), "");

    uint32_t idx = cam_->get_OLDescription(0) == "pc1" ? 0 : 1;
    cam_->OpenAdaptor(idx);
    EXPECT_EQ(cam_->openAdapterName(), "pc1");
    EXPECT_EQ(cam_->get_AssignResult(), -1);
    std::thread cam([&] {
        auto req = peer1.nextOfKind(kScanRequest, 3000);
        if (req) peer1.send(ubixtest::cameraReply(kCamMac, "10.231.2.2"));
    });
    timed(&CameraAccess::Scan);
    cam.join();
    EXPECT_EQ(cam_->get_CameraTotal(), 1);
    EXPECT_EQ(cam_->get_arr_mac_address(0), "02-00-00-00-72-10");

    // an index past the list: nothing open, a scan finds nothing
    cam_->OpenAdaptor(2);
    EXPECT_EQ(cam_->openAdapterName(), "");
    timed(&CameraAccess::Scan);
    EXPECT_EQ(cam_->get_CameraTotal(), 0);
    EXPECT_EQ(events_.count[kEventScanEnd], 1);
}
