// The control's properties, frame handler and dispatch entry, without a network: frames are
// handed to the handler directly. As root the object lives in an empty namespace of its own, so
// that it opens none of the machine's adapters.
#include "ubix/camera_access.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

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
    Frame first = ubixtest::cameraReply(camMac(1), "192.168.0.100");
    feed(first);
    Frame again = ubixtest::cameraReply(camMac(1), "192.168.0.101");
    feed(again);
    feed(again);
    EXPECT_EQ(cam_->get_CameraTotal(), 1);
    in_addr a{cam_->get_arr_ip_addr(0)};
    EXPECT_STREQ(inet_ntoa(a), "192.168.0.100");    // the first reply wins
    EXPECT_EQ(cam_->get_arr_mac_address(0), "00-0A-1B-00-00-01");
    EXPECT_EQ(cam_->get_arr_http_port(0), 80);
    EXPECT_EQ(cam_->get_arr_info_version(0), std::string("\x01\x02", 2));

    for (int n = 2; n <= 21; ++n) feed(ubixtest::cameraReply(camMac(n), "10.231.9.9"));
    EXPECT_EQ(cam_->get_CameraTotal(), kMaxCameras);
    EXPECT_EQ(cam_->get_arr_mac_address(19), "00-0A-1B-00-00-14");
    // indexes outside the table give zero or empty
    for (int32_t i : {-1, 20, 21}) {
        EXPECT_EQ(cam_->get_arr_mac_address(i), "") << i;
        EXPECT_EQ(cam_->get_arr_ip_addr(i), 0u) << i;
        EXPECT_EQ(cam_->get_arr_http_port(i), 0) << i;
    }
}

TEST_F(Offline, SetResults)
{
    feed(ubixtest::cameraReply(camMac(1), "192.168.0.100"));
    // accepted from a camera not in the table: no entry changes, the result is accepted
    feed(ubixtest::cameraReply(camMac(9), "1.2.3.4", kSetAccepted));
    EXPECT_EQ(cam_->get_AssignResult(), 1);
    EXPECT_EQ(cam_->get_CameraTotal(), 1);
    // accepted from a known camera replaces its entry
    feed(ubixtest::cameraReply(camMac(1), "192.168.0.7", kSetAccepted));
    in_addr a{cam_->get_arr_ip_addr(0)};
    EXPECT_STREQ(inet_ntoa(a), "192.168.0.7");
    feed(ubixtest::cameraReply(camMac(1), "0.0.0.0", kSetRefused));
    EXPECT_EQ(cam_->get_AssignResult(), 0);
    // requests (also our own, when captured), unknown kinds, bad frames change nothing
    Frame req = buildScanRequest(camMac(5));
    feed(req);
    Frame odd = ubixtest::cameraReply(camMac(6), "1.1.1.1", FrameKind(9));
    feed(odd);
    Frame wrongType = ubixtest::cameraReply(camMac(7), "1.1.1.1");
    wrongType[off::kType] = 0x08;
    feed(wrongType);
    Frame shortOne = ubixtest::cameraReply(camMac(8), "1.1.1.1");
    cam_->handleFrame(shortOne.data(), 100);
    EXPECT_EQ(cam_->get_CameraTotal(), 1);
    EXPECT_EQ(cam_->get_AssignResult(), 0);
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

    feed(ubixtest::cameraReply(camMac(1), "192.168.0.100"));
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
