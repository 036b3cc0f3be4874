// The control's properties, frame handler and dispatch entry, without a network: frames are
// handed to the handler directly. As root the object lives in an empty namespace of its own, so
// that it opens none of the machine's adapters.
#include "ubix/camera_access.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "netns.h"
#include "ubix/dispatch.h"

using namespace ubix;

namespace {

Mac camMac(int n) { return Mac{0x00, 0x0A, 0x1B, 0, 0, uint8_t(n)}; }

class Offline : public ::testing::Test {
 protected:
    void SetUp() override
    {
        if (::geteuid() == 0) {
            ASSERT_TRUE(ubixtest::haveRoot());
            ns_ = std::make_unique<ubixtest::Netns>(0);
            ASSERT_TRUE(ns_->ok());
        }
        cam_ = std::make_unique<CameraAccess>();
    }
    void TearDown() override
    {
        cam_.reset();
        ns_.reset();
    }
    void feed(const Frame& f) { cam_->handleFrame(f.data(), f.size()); }
    void waitScanning()
    {
        for (int i = 0; i < 500 && !cam_->scanning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(cam_->scanning());
    }
    // Runs a blocking method while the frames keep arriving, as a camera repeating itself would.
    void during(void (CameraAccess::*m)(), const std::vector<Frame>& frames)
    {
        std::atomic<bool> done{false};
        std::thread call([&] {
            ((*cam_).*m)();
            done = true;
        });
        while (!done) {
            for (const auto& f : frames) feed(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        call.join();
    }
    void scanWith(const std::vector<Frame>& frames) { during(&CameraAccess::Scan, frames); }
    void assignWith(const std::vector<Frame>& frames) { during(&CameraAccess::Assign, frames); }
    std::unique_ptr<ubixtest::Netns> ns_;
    std::unique_ptr<CameraAccess> cam_;
};

}  // namespace

TEST_F(Offline, StartsWithDefaults)
{
    EXPECT_EQ(cam_->get_AssignResult(), -1);
    EXPECT_EQ(cam_->get_CameraTotal(), 0);
    EXPECT_EQ(cam_->get_http_port(), 80);
    EXPECT_EQ(cam_->get_rtsp_port(), 554);
    EXPECT_EQ(cam_->get_sip_port(), 5060);
    EXPECT_EQ(cam_->get_Client_Pssword_Enable(), 1);
    EXPECT_EQ(cam_->get_mac_address(), "FF-FF-FF-FF-FF-FF");
    EXPECT_EQ(cam_->get_OLDTotal(), 0u);
    EXPECT_EQ(cam_->get_OLDescription(cam_->get_OLDTotal()), "");
    EXPECT_EQ(cam_->openAdapterName(), "");
}

TEST_F(Offline, RepliesFillTheTableOnceEachUpToTwenty)
{
    const Frame first = ubixtest::cameraReply(camMac(1), "127.0.0.1");
    std::vector<Frame> replies{first};
    for (int n = 2; n <= 21; ++n) replies.push_back(ubixtest::cameraReply(camMac(n), "127.0.0.2"));
    scanWith(replies);
    EXPECT_EQ(cam_->get_CameraTotal(), kMaxCameras);
    EXPECT_TRUE(cam_->scanOverflowed());                         // the 21st camera was left out
    EXPECT_EQ(cam_->get_arr_mac_address(0), "00-0A-1B-00-00-01");
    EXPECT_FALSE(cam_->arrDisputed(0));                          // the same reply again is no dispute
    in_addr a{cam_->get_arr_ip_addr(0)};
    EXPECT_STREQ(inet_ntoa(a), "127.0.0.1");
    EXPECT_EQ(cam_->get_arr_http_port(0), 80);
    EXPECT_EQ(cam_->get_arr_info_version(0), std::string("\x01\x02", 2));
    EXPECT_EQ(cam_->get_arr_mac_address(19), "00-0A-1B-00-00-14");
    // indexes outside the table give zero or empty
    for (int32_t i : {-1, 20, 21}) {
        EXPECT_EQ(cam_->get_arr_mac_address(i), "") << i;
        EXPECT_EQ(cam_->get_arr_ip_addr(i), 0u) << i;
        EXPECT_EQ(cam_->get_arr_http_port(i), 0) << i;
        EXPECT_FALSE(cam_->arrDisputed(i)) << i;
    }
}

// Replies that come when no scan runs, or that are addressed to another machine, are not taken;
// two different replies for one MAC address flag the camera and keep the first reply's values.
TEST_F(Offline, RepliesOnlyDuringAScanAndTwoDifferentOnesAreADispute)
{
    feed(ubixtest::cameraReply(camMac(1), "127.0.0.1"));
    Frame elsewhere = ubixtest::cameraReply(camMac(3), "127.0.0.3");
    std::fill_n(elsewhere.begin() + off::kDst, 6, 0x02);    // unicast to some other machine
    Frame forged = ubixtest::cameraReply(camMac(2), "127.0.0.2");
    forged[off::kPassword] = '9';
    scanWith({ubixtest::cameraReply(camMac(2), "127.0.0.2"), elsewhere, forged});
    ASSERT_EQ(cam_->get_CameraTotal(), 1);
    EXPECT_EQ(cam_->get_arr_mac_address(0), "00-0A-1B-00-00-02");
    EXPECT_TRUE(cam_->arrDisputed(0));
    EXPECT_EQ(cam_->get_arr_Client_Pssword(0), "");              // the first reply's values stay
    EXPECT_FALSE(cam_->scanOverflowed());
    // after the scan nothing more is taken
    feed(ubixtest::cameraReply(camMac(4), "127.0.0.4"));
    EXPECT_EQ(cam_->get_CameraTotal(), 1);
    // a disputed camera gets no set request: the result is 0 at once
    cam_->put_mac_address("00-0A-1B-00-00-02");
    auto t0 = std::chrono::steady_clock::now();
    cam_->Assign();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(cam_->get_AssignResult(), 0);
    EXPECT_TRUE(cam_->assignDisputed());
    // the next scan starts clean
    scanWith({ubixtest::cameraReply(camMac(2), "127.0.0.2")});
    EXPECT_FALSE(cam_->arrDisputed(0));
}

TEST_F(Offline, SetResultsOnlyFromTheTargetWhilePending)
{
    scanWith({ubixtest::cameraReply(camMac(1), "127.0.0.1")});
    // no set request sent yet: a result is not taken
    feed(ubixtest::cameraReply(camMac(1), "127.0.0.7", kSetAccepted));
    EXPECT_EQ(cam_->get_AssignResult(), -1);

    cam_->put_mac_address("00-0A-1B-00-00-01");
    // results from another camera, or for another machine, leave the result open
    Frame elsewhere = ubixtest::cameraReply(camMac(1), "127.0.0.8", kSetAccepted);
    std::fill_n(elsewhere.begin() + off::kDst, 6, 0x02);
    assignWith({ubixtest::cameraReply(camMac(9), "127.0.0.9", kSetAccepted), elsewhere});
    EXPECT_EQ(cam_->get_AssignResult(), -1);
    in_addr a{cam_->get_arr_ip_addr(0)};
    EXPECT_STREQ(inet_ntoa(a), "127.0.0.1");

    // the target's acceptance (repeated) replaces its entry
    assignWith({ubixtest::cameraReply(camMac(1), "127.0.0.7", kSetAccepted)});
    EXPECT_EQ(cam_->get_AssignResult(), 1);
    EXPECT_FALSE(cam_->assignDisputed());
    a.s_addr = cam_->get_arr_ip_addr(0);
    EXPECT_STREQ(inet_ntoa(a), "127.0.0.7");
    // a refusal from the same MAC for the same request contradicts it: the change is stopped
    feed(ubixtest::cameraReply(camMac(1), "0.0.0.0", kSetRefused));
    EXPECT_EQ(cam_->get_AssignResult(), 0);
    EXPECT_TRUE(cam_->assignDisputed());
    EXPECT_TRUE(cam_->arrDisputed(0));

    // requests (also our own, when captured), unknown kinds and bad frames change nothing
    scanWith({ubixtest::cameraReply(camMac(1), "127.0.0.1"), buildScanRequest(camMac(5)),
              ubixtest::cameraReply(camMac(6), "127.0.0.6", FrameKind(9))});
    Frame wrongType = ubixtest::cameraReply(camMac(7), "127.0.0.1");
    wrongType[off::kType] = 0x08;
    feed(wrongType);
    EXPECT_EQ(cam_->get_CameraTotal(), 1);
}

// A reply cut short (a camera that sends only the fields it has) is read zero-padded.
TEST_F(Offline, ShortReplyIsTaken)
{
    const Frame full = ubixtest::cameraReply(camMac(1), "127.0.0.1");
    std::thread scan([this] { cam_->Scan(); });
    waitScanning();
    cam_->handleFrame(full.data(), off::kHttpPort + 2);
    scan.join();
    ASSERT_EQ(cam_->get_CameraTotal(), 1);
    EXPECT_EQ(cam_->get_arr_http_port(0), 80);
    EXPECT_EQ(cam_->get_arr_rtsp_port(0), 0);
    EXPECT_EQ(cam_->get_arr_info_version(0), "");
}

TEST_F(Offline, CurrentRecordProperties)
{
    cam_->put_mac_address("0a-1B-2c-3D-4e-5F");
    EXPECT_EQ(cam_->get_mac_address(), "0A-1B-2C-3D-4E-5F");
    cam_->put_mac_address("0a,1B,2c,3D,4e,5F");
    EXPECT_EQ(cam_->get_mac_address(), "0A-1B-2C-3D-4E-5F");
    cam_->put_hostname("abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(cam_->get_hostname(), "abcdefghijklmnopqrst");    // 20 bytes
    cam_->put_Client_Pssword("caf\xc3\xa9\xe4\xb8\xad");          // é fits Latin-1, 中 does not
    EXPECT_EQ(cam_->get_Client_Pssword(), "caf\xc3\xa9?");
    cam_->put_messageID(0x1205);
    EXPECT_EQ(cam_->get_messageID(), 5);    // the low byte is kept
    cam_->put_model_no(0x10002);
    EXPECT_EQ(cam_->get_model_no(), 2u);
}

TEST_F(Offline, DispatchByDispid)
{
    Variant out;
    EXPECT_EQ(Invoke(*cam_, kDispSipPort, kDispatchPropertyGet, {}, &out), kOk);
    EXPECT_EQ(std::get<int64_t>(out), 5060);
    const Variant mac[] = {std::string("00-0a-1b-00-00-01")};
    EXPECT_EQ(Invoke(*cam_, kDispMacAddress, kDispatchPropertyPut, mac, nullptr), kOk);
    EXPECT_EQ(cam_->get_mac_address(), "00-0A-1B-00-00-01");
    const Variant port[] = {int64_t(0x10050)};
    EXPECT_EQ(Invoke(*cam_, kDispHttpPort, kDispatchPropertyPut, port, nullptr), kOk);
    EXPECT_EQ(cam_->get_http_port(), 0x50);

    scanWith({ubixtest::cameraReply(camMac(1), "127.0.0.1")});
    const Variant zero[] = {int64_t(0)};
    EXPECT_EQ(Invoke(*cam_, kDispArrMacAddress, kDispatchPropertyGet, zero, &out), kOk);
    EXPECT_EQ(std::get<std::string>(out), "00-0A-1B-00-00-01");
    EXPECT_EQ(Invoke(*cam_, kDispCameraTotal, kDispatchPropertyGet, {}, &out), kOk);
    EXPECT_EQ(std::get<int64_t>(out), 1);

    // faults: unknown member, wrong flag, argument count and type
    EXPECT_EQ(Invoke(*cam_, 45, kDispatchPropertyGet, {}, &out), kMemberNotFound);
    EXPECT_EQ(Invoke(*cam_, kDispCameraTotal, kDispatchPropertyPut, zero, nullptr), kMemberNotFound);
    EXPECT_EQ(Invoke(*cam_, kDispArrMacAddress, kDispatchPropertyGet, {}, &out), kBadParamCount);
    EXPECT_EQ(Invoke(*cam_, kDispHostname, kDispatchPropertyPut, zero, nullptr), kTypeMismatch);
    EXPECT_EQ(Invoke(*cam_, kDispOpenAdaptor, kDispatchMethod, mac, nullptr), kTypeMismatch);

    int32_t id = 0;
    EXPECT_EQ(GetIDOfName("OpenAdaptor", &id), kOk);
    EXPECT_EQ(id, 44);
    EXPECT_EQ(GetIDOfName("Client_Pssword", &id), kOk);
    EXPECT_EQ(id, 40);
    EXPECT_EQ(GetIDOfName("BackColor", &id), kOk);
    EXPECT_EQ(id, -501);
    EXPECT_EQ(GetIDOfName("openadaptor", &id), kUnknownName);
}

// A host waiting for a set result gets it as soon as it comes, not at the end of Assign's
// window; the host's close (cancelWaits) ends Scan's windows and any result wait at once.
TEST_F(Offline, WaitsEndWithTheResultOrTheHostsClose)
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    scanWith({ubixtest::cameraReply(camMac(1), "127.0.0.1")});
    EXPECT_EQ(cam_->waitAssignResult(Clock::now() + 50ms), -1) << "no request, no result: the deadline ends it";

    cam_->put_mac_address("00-0A-1B-00-00-01");
    std::atomic<bool> assignDone{false};
    std::thread assign([&] {
        cam_->Assign();
        assignDone = true;
    });
    auto result = std::async(std::launch::async, [&] { return cam_->waitAssignResult(Clock::now() + 60s); });
    const Frame accepted = ubixtest::cameraReply(camMac(1), "127.0.0.7", kSetAccepted);
    while (result.wait_for(20ms) != std::future_status::ready) feed(accepted);
    EXPECT_EQ(result.get(), 1);
    EXPECT_FALSE(assignDone) << "the host's wait lasted to the end of Assign's 1-second window";
    assign.join();

    const auto start = Clock::now();
    std::thread scan([&] { cam_->Scan(); });
    waitScanning();
    cam_->cancelWaits();
    scan.join();
    EXPECT_LT(Clock::now() - start, 1500ms) << "Scan sat out its 2-second collection window";
    EXPECT_FALSE(cam_->scanning());
    auto afterClose = std::async(std::launch::async, [&] {
        cam_->put_mac_address("00-0A-1B-00-00-02");
        cam_->Assign();
        return cam_->waitAssignResult(Clock::now() + 60s);
    });
    ASSERT_EQ(afterClose.wait_for(5s), std::future_status::ready) << "a wait after the close did not end at once";
    EXPECT_EQ(afterClose.get(), -1);
}
