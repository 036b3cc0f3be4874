// The main window against simulated cameras: the silence watchdog closes a camera that stops
// sending after 30 seconds (on the receive thread's clock, which the test drives), and a
// camera's attention event rings, marks its view, and connects a camera that has no session.
#include "live_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>

using namespace livewin;

namespace {

// A 1-second 8000 Hz 16-bit mono tone as the ring sound.
void writeRingWav(const fs::path& path)
{
    std::vector<int16_t> s(8000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(8000 * std::sin(double(i) * 0.3));
    const uint32_t data = static_cast<uint32_t>(s.size() * 2);
    auto le32 = [](std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [](std::ofstream& f, uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream f(path, std::ios::binary);
    f.write("RIFF", 4);
    le32(f, 36 + data);
    f.write("WAVEfmt ", 8);
    le32(f, 16);
    le16(f, 1);
    le16(f, 1);
    le32(f, 8000);
    le32(f, 16000);
    le16(f, 2);
    le16(f, 16);
    f.write("data", 4);
    le32(f, data);
    f.write(reinterpret_cast<const char*>(s.data()), data);
}

int callsIn(const Camera& c, const char* state)
{
    int n = 0;
    for (const auto& v : c.control(R"({"cmd": "calls"})")["calls"].toArray())
        if (v.toObject()["state"].toString() == QLatin1String(state)) ++n;
    return n;
}

class WindowEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(addresses_.claimed()) << "no free loopback addresses";
        dir_ = fs::temp_directory_path() / ("client-window-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const std::vector<CamDef> cams = {
            {addresses_.at(1), "1101", "1111", {"--model", "7210"}},
            {addresses_.at(2), "1102", "2222", {"--model", "7250"}},
        };
        for (const auto& c : cams) cams_.push_back(std::make_unique<Camera>(c.ip, c.phone, c.password, c.extra, dir_));
        for (auto& c : cams_) ASSERT_TRUE(c->ready()) << "camera did not come up";
        // The ring sound is read from the working folder.
        writeRingWav(dir_ / "in_coming_call.wav");
        oldCwd_ = fs::current_path();
        fs::current_path(dir_);
        win_ = std::make_unique<LiveWindow>(dir_, addresses_.at(0), cams,
                                            [this] { return orv::media::monotonicMs() + offset_.load(); });
        ASSERT_TRUE(win_->start());
        ASSERT_TRUE(pumpUntil([&] { return win_->allDrawing(2, 2); }, 60000)) << "no pictures";
    }

    void TearDown() override
    {
        win_.reset();
        cams_.clear();
        std::error_code ec;
        fs::current_path(oldCwd_, ec);
        fs::remove_all(dir_, ec);
    }

    // Moves the receive thread's clock on by ms in steps of 5 s, 300 ms of real time apart, so a
    // camera that still sends (10 pictures a second) is heard well within every step.
    void advanceClock(uint32_t ms)
    {
        for (uint32_t done = 0; done < ms; done += 5000) {
            offset_ += std::min<uint32_t>(5000, ms - done);
            pumpFor(300);
        }
    }

    LoopbackBlock addresses_;  // the client, then the two cameras
    fs::path dir_, oldCwd_;
    std::atomic<uint32_t> offset_{0};
    std::vector<std::unique_ptr<Camera>> cams_;
    std::unique_ptr<LiveWindow> win_;
};

TEST_F(WindowEvents, CameraThatStopsSendingIsClosedAfterThirtySeconds)
{
    const int call = win_->view(0)->callHandle();
    ASSERT_GT(call, 0);
    ASSERT_EQ(callsIn(*cams_[0], "confirmed"), 1);

    // Camera 1 stops its media; what is on the way arrives first.
    ASSERT_TRUE(cams_[0]->control(R"({"cmd": "video", "on": false})")["ok"].toBool());
    ASSERT_TRUE(cams_[0]->control(R"({"cmd": "audio", "on": false})")["ok"].toBool());
    pumpFor(600);

    // 25 seconds of silence: the view keeps its call.
    advanceClock(25000);
    EXPECT_EQ(win_->view(0)->callHandle(), call) << "closed before 30 seconds of silence";

    // Past 30 seconds the view closes and the call ends at the camera.
    advanceClock(10000);
    EXPECT_TRUE(pumpUntil([&] { return win_->view(0)->callHandle() == 0; }, 5000)) << "silent camera not closed";
    EXPECT_EQ(win_->view(0)->picturePath(), nullptr);
    EXPECT_TRUE(pumpUntil([&] { return callsIn(*cams_[0], "confirmed") == 0; }, 10000)) << "no BYE at the camera";

    // The camera that kept sending kept its call through the same 35 seconds.
    EXPECT_GT(win_->view(1)->callHandle(), 0);
    const uint32_t drawn = win_->view(1)->picturesDrawn();
    EXPECT_TRUE(pumpUntil([&] { return win_->view(1)->picturesDrawn() > drawn + 2; }, 10000));
}

TEST_F(WindowEvents, AttentionRingsMarksTheViewAndConnectsACameraWithoutSession)
{
    // The group's subscriptions are made once the endpoint runs.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return cams_[0]->control(R"({"cmd": "subscriptions"})")["subscriptions"].toArray().size() == 1 &&
                   cams_[1]->control(R"({"cmd": "subscriptions"})")["subscriptions"].toArray().size() == 1;
        },
        15000))
        << "no eps subscription from the window";

    // A camera with a session calls for attention: ring and "Incoming Call" on its view.
    orv::client::Ringer& ringer = win_->live().ringer();
    ASSERT_FALSE(win_->view(0)->alarmed());
    ASSERT_TRUE(cams_[0]->control(R"({"cmd": "event", "kind": "attention_on"})")["ok"].toBool());
    ASSERT_TRUE(pumpUntil([&] { return win_->view(0)->alarmed(); }, 10000)) << "view not marked";
    EXPECT_GE(ringer.rings(), 1u);
    EXPECT_TRUE(pumpUntil([&] { return ringer.bytesPlayed() >= 8000; }, 5000)) << "ring not played";
    EXPECT_FALSE(win_->view(1)->alarmed());
    // The mark is drawn in red over the picture.
    const QImage shown = win_->view(0)->grab().toImage();
    int red = 0;
    for (int y = 0; y < 60 && y < shown.height(); ++y)
        for (int x = 0; x < 120 && x < shown.width(); ++x) {
            const QRgb c = shown.pixel(x, y);
            if (qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60) ++red;
        }
    EXPECT_GT(red, 10) << "no \"Incoming Call\" drawn";

    // The attention is over: the mark goes.
    ASSERT_TRUE(cams_[0]->control(R"({"cmd": "event", "kind": "attention_off"})")["ok"].toBool());
    EXPECT_TRUE(pumpUntil([&] { return !win_->view(0)->alarmed(); }, 10000));

    // A camera without a session calls for attention: its call is placed and its view shows
    // pictures again.
    win_->view(1)->closeSession();
    ASSERT_EQ(win_->view(1)->callHandle(), 0);
    ASSERT_TRUE(pumpUntil([&] { return callsIn(*cams_[1], "confirmed") == 0; }, 10000));
    const uint32_t rings = ringer.rings();
    ASSERT_TRUE(cams_[1]->control(R"({"cmd": "event", "kind": "attention_on"})")["ok"].toBool());
    EXPECT_TRUE(pumpUntil([&] { return ringer.rings() > rings; }, 10000));
    const uint32_t drawn = win_->view(1)->picturesDrawn();
    EXPECT_TRUE(pumpUntil(
        [&] { return win_->view(1)->callHandle() > 0 && win_->view(1)->picturesDrawn() > drawn + 2; }, 30000))
        << "attention did not connect the camera";
    EXPECT_EQ(callsIn(*cams_[1], "confirmed"), 1);
}

TEST(RingSound, OnlyPlayablePcmIsAccepted)
{
    const fs::path dir = fs::temp_directory_path() / ("ring-wav-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    writeRingWav(dir / "ok.wav");
    std::string why;
    EXPECT_EQ(orv::client::readRingWav((dir / "ok.wav").string(), &why).size(), 16000u) << why;
    // A file cut short inside its sound keeps what it holds (streaming writers leave the length
    // open).
    {
        std::ifstream f(dir / "ok.wav", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(f)), {});
        std::ofstream(dir / "cut.wav", std::ios::binary) << all.substr(0, 44 + 1000);
    }
    EXPECT_EQ(orv::client::readRingWav((dir / "cut.wav").string(), &why).size(), 1000u) << why;

    // Stereo, a broken format chunk, no sound data and a missing file are refused with a reason.
    std::string bytes;
    {
        std::ifstream f(dir / "ok.wav", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::string stereo = bytes;
    stereo[22] = 2;
    std::ofstream(dir / "stereo.wav", std::ios::binary) << stereo;
    std::string badFormat = bytes;
    badFormat[16] = 8;  // a format chunk too short to hold the format
    std::ofstream(dir / "bad-format.wav", std::ios::binary) << badFormat;
    std::ofstream(dir / "header-only.wav", std::ios::binary) << bytes.substr(0, 40);
    for (const char* name : {"stereo.wav", "bad-format.wav", "header-only.wav", "missing.wav"}) {
        why.clear();
        EXPECT_TRUE(orv::client::readRingWav((dir / name).string(), &why).empty()) << name;
        EXPECT_FALSE(why.empty()) << name;
    }
    fs::remove_all(dir);

    // The ring the program ships is one it can play: 1.8 s of 8000 Hz 16-bit mono.
    why.clear();
    EXPECT_EQ(orv::client::readRingWav(ORV_SOURCE_DIR "/data/in_coming_call.wav", &why).size(), 28800u) << why;
}

}  // namespace
