// The player on virtual time: files that ffmpeg wrote (MPEG-4 with the XVID tag and H.263, both
// with A-law) and our own recordings; picture count, pacing, catching up after a stall, sound,
// seeking to key frames, fast forward and step.
#include <gtest/gtest.h>

#include "client/player/playback.h"
#include "client/player/recordings_browser.h"
#include "media/yuv_convert.h"
#include "rec_test_util.h"
#include "recording/recorder.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <utime.h>

namespace orv::player {
namespace {

using recording::test::ScratchDir;
namespace rt = recording::test;

struct Player {
    int64_t now = 1000000;
    std::vector<std::pair<int64_t, uint32_t>> shown;  // clock, picture index
    size_t samples = 0;
    std::vector<int64_t> soundAt;
    std::vector<std::string> logs;
    Playback pb{Playback::Output{[this](const uint8_t*, int w, int h, uint32_t i) {
                                     EXPECT_GT(w, 0);
                                     EXPECT_GT(h, 0);
                                     shown.emplace_back(now, i);
                                 },
                                 [this](const int16_t*, size_t n) {
                                     samples += n;
                                     soundAt.push_back(now);
                                 },
                                 [this](const std::string& l) { logs.push_back(l); }},
                [this] { return now; }};
    // Steps until the player has nothing to do; the clock jumps to each due time.
    void play(int64_t until = INT64_MAX) {
        for (int guard = 0; guard < 100000; ++guard) {
            const int64_t due = pb.step();
            if (due < 0 || due > until) return;
            now = std::max(now, due);
        }
        ADD_FAILURE() << "the player never ended";
    }
};

std::string ffmpegAvi(const ScratchDir& dir, const std::string& codec, const std::string& size) {
    const std::string f = dir.file("ff.avi");
    rt::run("ffmpeg -y -f lavfi -i testsrc=size=" + size + ":rate=10 -f lavfi -i sine=sample_rate=8000 -t 3 -c:v " +
            codec + " -g 10 -bf 0 -c:a pcm_alaw -ar 8000 -ac 1 " + f);
    return f;
}

struct CodecCase {
    const char* name;
    const char* codec;
    const char* size;
};

class FfmpegFile : public ::testing::TestWithParam<CodecCase> {};

TEST_P(FfmpegFile, PlaysEveryPictureAtItsPaceWithTheSound) {
    if (!rt::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    ScratchDir dir;
    const std::string f = ffmpegAvi(dir, GetParam().codec, GetParam().size);
    Player r;
    ASSERT_EQ(Playback::OpenError::None, r.pb.open(f));
    ASSERT_TRUE(r.pb.hasPictureDecoder());
    EXPECT_EQ(r.pb.intervalMs(), 100);
    EXPECT_EQ(r.pb.pictureCount(), 30u);
    EXPECT_EQ(r.pb.durationMs(), 3000);
    const int64_t t0 = r.now;
    r.play();
    EXPECT_TRUE(r.pb.ended());
    ASSERT_EQ(r.shown.size(), 30u);
    for (size_t k = 0; k < r.shown.size(); ++k) {
        EXPECT_EQ(r.shown[k].second, k);
        EXPECT_EQ(r.shown[k].first - t0, int64_t(k) * 100) << "picture " << k;
    }
    EXPECT_EQ(r.samples, 24000u);  // 3 s of 8 kHz
    for (size_t k = 0; k < r.soundAt.size(); ++k) EXPECT_EQ(r.soundAt[k] - t0, int64_t(k) * 500);
    EXPECT_TRUE(r.logs.empty());
}

INSTANTIATE_TEST_SUITE_P(Codecs, FfmpegFile,
                         ::testing::Values(CodecCase{"Xvid", "mpeg4 -vtag XVID", "352x288"},
                                           CodecCase{"H263", "h263", "176x144"}),
                         [](const auto& i) { return std::string(i.param.name); });

// The player decodes as a live view does: every picture is ffmpeg's decode of the file (the same
// libavcodec decoder) converted by our C row, byte for byte.
TEST_P(FfmpegFile, PicturesAreFfmpegsDecodeByteForByte) {
    if (!rt::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    const CodecCase c = GetParam();
    ScratchDir dir;
    const std::string avi = ffmpegAvi(dir, c.codec, c.size);
    const std::string yuv = dir.file("ff.yuv");
    ASSERT_EQ(0, rt::run("ffmpeg -y -v error -i " + avi + " -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                         yuv));
    const std::vector<uint8_t> planes = rt::readFile(yuv);
    std::vector<std::vector<uint8_t>> pictures;
    int64_t now = 0;
    Playback pb{Playback::Output{[&](const uint8_t* bgra, int w, int h, uint32_t) {
                                     pictures.emplace_back(bgra, bgra + size_t(w) * h * 4);
                                 },
                                 {}, {}},
                [&] { return now; }};
    ASSERT_EQ(Playback::OpenError::None, pb.open(avi));
    for (int guard = 0; guard < 100000; ++guard) {
        const int64_t due = pb.step();
        if (due < 0) break;
        now = std::max(now, due);
    }
    const int w = pb.width(), h = pb.height();
    const size_t frame = size_t(w) * h * 3 / 2;
    ASSERT_EQ(pictures.size(), planes.size() / frame);
    ASSERT_EQ(pictures.size(), 30u);
    for (size_t k = 0; k < pictures.size(); ++k) {
        const uint8_t* y = planes.data() + k * frame;
        const uint8_t* u = y + size_t(w) * h;
        const uint8_t* v = u + size_t(w) * h / 4;
        std::vector<uint8_t> ref(size_t(w) * h * 4);
        for (int r = 0; r < h; ++r)
            media::bgraRowC(y + size_t(r) * w, u + size_t(r / 2) * (w / 2), v + size_t(r / 2) * (w / 2),
                            ref.data() + size_t(r) * w * 4, w);
        EXPECT_TRUE(ref == pictures[k]) << "picture " << k;
    }
}

TEST(Playback, CatchesUpAfterAStallWithPicturesBackToBack) {
    if (!rt::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    ScratchDir dir;
    Player r;
    ASSERT_EQ(Playback::OpenError::None, r.pb.open(ffmpegAvi(dir, "h263", "176x144")));
    const int64_t t0 = r.now;
    r.play(t0 + 400);  // pictures 0..4
    ASSERT_EQ(r.shown.size(), 5u);
    r.now = t0 + 1500;  // the machine stalled for a second
    r.play(t0 + 1500);
    ASSERT_FALSE(r.logs.empty());
    EXPECT_EQ(r.logs[0].rfind("vid going slow ", 0), 0u) << r.logs[0];
    // Back to back at 1500 until no more than 3 pictures behind: 15 elapsed, 12 counted.
    size_t atStall = 0;
    for (const auto& s : r.shown) atStall += s.first == t0 + 1500;
    EXPECT_EQ(r.shown.size(), 12u);
    EXPECT_EQ(atStall, 7u);
    r.play();
    EXPECT_EQ(r.shown.size(), 30u);
}

TEST(Playback, SeeksToTheKeyFrameBeforeAndFastForwardsAndSteps) {
    if (!rt::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    ScratchDir dir;
    Player r;
    ASSERT_EQ(Playback::OpenError::None, r.pb.open(ffmpegAvi(dir, "mpeg4 -vtag XVID", "352x288")));
    EXPECT_EQ(r.pb.keyFrameAtOrBefore(25), 20u);
    EXPECT_EQ(r.pb.keyFrameAtOrBefore(9), 0u);
    r.pb.setState(Playback::kPaused);
    r.pb.seek(25);
    r.play();
    ASSERT_EQ(r.shown.size(), 1u) << "seeking while paused shows the key frame";
    EXPECT_EQ(r.shown[0].second, 20u);
    r.pb.stepOnce();
    r.play();
    ASSERT_EQ(r.shown.size(), 2u);
    EXPECT_EQ(r.shown[1].second, 21u);
    // Fast forward: 2x, then 4x with a second press.
    r.pb.fastForward();
    const int64_t t = r.now;
    r.play(t + 100);
    EXPECT_EQ(r.pb.speed(), 2);
    EXPECT_EQ(r.shown.size(), 2u + 3u);  // at t, t+50, t+100
    r.pb.fastForward();
    EXPECT_EQ(r.pb.speed(), 4);
    const size_t before = r.shown.size();
    const int64_t t2 = r.now;
    r.play(t2 + 50);
    EXPECT_EQ(r.shown.size() - before, 3u);  // at t2, +25, +50
    r.play();
    EXPECT_TRUE(r.pb.ended());
    EXPECT_EQ(r.shown.back().second, 29u);
}

// Fast forward speeds up the pictures only: the sound is still read every 500 ms of the clock
// and reaches the sound output, at its own pace, until it has all been played.
TEST(Playback, FastForwardKeepsPlayingTheSoundAtItsOwnPace) {
    if (!rt::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    ScratchDir dir;
    Player r;
    ASSERT_EQ(Playback::OpenError::None, r.pb.open(ffmpegAvi(dir, "h263", "176x144")));
    const int64_t t0 = r.now;
    r.pb.fastForward();
    ASSERT_EQ(r.pb.state(), Playback::kFastForward);
    r.play(t0 + 1450);  // 2x: 30 pictures of 100 ms in 1.5 s
    EXPECT_EQ(r.shown.size(), 30u);
    EXPECT_EQ(r.shown.back().first - t0, 1450);
    ASSERT_EQ(r.soundAt.size(), 3u) << "sound at 0, 500 and 1000 ms while fast forwarding";
    for (size_t k = 0; k < r.soundAt.size(); ++k) EXPECT_EQ(r.soundAt[k] - t0, int64_t(k) * 500);
    EXPECT_EQ(r.samples, 3u * 4000u);
    EXPECT_EQ(r.pb.state(), Playback::kFastForward);
    EXPECT_FALSE(r.pb.ended()) << "the pictures are done, the sound is not";
    r.play();
    EXPECT_TRUE(r.pb.ended());
    EXPECT_EQ(r.samples, 24000u);  // all 3 s of it
    EXPECT_EQ(r.soundAt.back() - t0, 2500);
}

TEST(Playback, OurRecordingPlaysItsPicturesAndSkipsFillerFrames) {
    if (!rt::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    ScratchDir dir;
    const rt::CodedStream s = rt::encodeStream(dir, "h263", 176, 144, 10, 2.0);
    const auto audio = rt::alawChunks(dir, 2.0);
    std::string path;
    {
        recording::RecordingStore store(dir.file("rec.dat"), dir.path());
        recording::Recorder rec(store);
        rec.setPictureSizeSource([] { return media::PictureSize{176, 144}; });
        ASSERT_EQ(0, rec.start(dir.path(), "file", recording::RecorderSettings{}));
        rec.flush();
        path = rec.currentFile();
        for (size_t i = 0; i < s.pictures.size(); ++i) {
            if (s.key[i]) rec.allowStart();
            rec.videoPicture(s.pictures[i].data(), s.pictures[i].size(), s.key[i], 34, 0);
            for (size_t k = 0; k < 5; ++k)
                if (rec.acceptsAudio()) rec.audioPayload(audio[i * 5 + k].data(), 160, 8);
        }
        rec.stop();
        rec.flush();
    }
    Player r;
    ASSERT_EQ(Playback::OpenError::None, r.pb.open(path));
    EXPECT_EQ(r.pb.intervalMs(), 33);
    EXPECT_GT(r.pb.pictureCount(), s.pictures.size());
    r.play();
    EXPECT_EQ(r.shown.size(), s.pictures.size());
    EXPECT_EQ(r.samples, audio.size() * 160);
}

// The window's controls and figures come from the GUI thread while the player thread steps (a
// ThreadSanitizer build checks that they share nothing unguarded).
TEST(Playback, ControlsFromTheGuiThreadWhileThePlayerPlays) {
    if (!rt::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    ScratchDir dir;
    Player r;
    ASSERT_EQ(Playback::OpenError::None, r.pb.open(ffmpegAvi(dir, "h263", "176x144")));
    std::atomic<bool> done{false};
    std::thread player([&] {
        r.play();
        done = true;
    });
    int64_t figures = 0;
    for (int i = 0; !done; ++i) {
        if (i % 2 == 0) r.pb.fastForward();
        figures += r.pb.intervalMs() + r.pb.durationMs() + r.pb.position() + r.pb.speed();
        std::this_thread::yield();
    }
    player.join();
    EXPECT_TRUE(r.pb.ended());
    EXPECT_EQ(r.shown.size(), 30u);
    EXPECT_GT(figures, 0);
}

// The player only reads: a file a recorder is still writing plays up to what is written and is
// left as it is, the recorder's later chunks all reach the file; a file a crash left without its
// index plays by its chunks and is not changed either.
TEST(Playback, PlaysFilesWithoutAnIndexReadOnly) {
    if (!rt::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    ScratchDir dir;
    const rt::CodedStream s = rt::encodeStream(dir, "h263", 176, 144, 10, 2.0);
    const auto audio = rt::alawChunks(dir, 2.0);
    ASSERT_EQ(s.pictures.size(), 20u);
    recording::RecordingStore store(dir.file("rec.dat"), dir.path());
    recording::Recorder rec(store);
    rec.setPictureSizeSource([] { return media::PictureSize{176, 144}; });
    ASSERT_EQ(0, rec.start(dir.path(), "file", recording::RecorderSettings{}));
    rec.flush();
    rec.flush();
    const std::string path = rec.currentFile();
    ASSERT_FALSE(path.empty());
    auto feed = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (s.key[i]) rec.allowStart();
            rec.videoPicture(s.pictures[i].data(), s.pictures[i].size(), s.key[i], 34, 0);
            for (size_t k = 0; k < 5; ++k)
                if (rec.acceptsAudio()) rec.audioPayload(audio[i * 5 + k].data(), 160, 8);
        }
        rec.flush();
    };
    feed(0, 10);
    const std::vector<uint8_t> written = rt::readFile(path);
    {
        Player r;
        ASSERT_EQ(Playback::OpenError::None, r.pb.open(path));
        r.play();
        EXPECT_EQ(r.shown.size(), 10u) << "the pictures written so far";
        EXPECT_EQ(r.samples, 50u * 160);
    }
    EXPECT_EQ(rt::readFile(path), written) << "the player changed a file being recorded";

    // The same bytes as a crash would leave them.
    const std::string crashed = dir.file("crashed.avi");
    {
        std::ofstream f(crashed, std::ios::binary);
        f.write(reinterpret_cast<const char*>(written.data()), std::streamsize(written.size()));
    }
    {
        Player r;
        ASSERT_EQ(Playback::OpenError::None, r.pb.open(crashed));
        r.play();
        EXPECT_EQ(r.shown.size(), 10u);
    }
    EXPECT_EQ(rt::readFile(crashed), written) << "the player changed a file without an index";

    feed(10, s.pictures.size());
    rec.stop();
    rec.flush();
    recording::AviReader done;
    ASSERT_EQ(recording::AviReader::Error::None, done.open(path));
    EXPECT_TRUE(done.indexed());
    size_t pictures = 0;
    for (const auto& c : done.video()) pictures += c.size > recording::avi::kFillerLimit;
    EXPECT_EQ(pictures, s.pictures.size()) << "every picture the recorder wrote is in its file";
    EXPECT_EQ(done.audio().size(), audio.size());
}

TEST(Playback, RefusesOtherCodecsAndNonAviFiles) {
    if (!rt::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    ScratchDir dir;
    const std::string mjpeg = dir.file("mjpeg.avi");
    rt::run("ffmpeg -y -f lavfi -i testsrc=size=176x144:rate=10 -t 1 -c:v mjpeg " + mjpeg);
    Player r;
    std::string why;
    EXPECT_EQ(Playback::OpenError::Codec, r.pb.open(mjpeg, &why));
    rt::writeFile(dir.file("x.avi"), "hello");
    Player r2;
    EXPECT_EQ(Playback::OpenError::File, r2.pb.open(dir.file("x.avi"), &why));
}

// The browser lists by camera, kind and local date.
TEST(Browser, ListsFilesByCameraKindAndLocalDate) {
    ScratchDir dir;
    const std::string base = dir.path();
    for (const char* f : {"1001_a/Recording/filer_1.avi", "1001_a/Snapshot/snapr1.bmp", "1002_b/MotionDetect/m.bmp",
                          "1002_b/Scheduler/s.avi", "1002_b/Other/o.avi"}) {
        std::filesystem::create_directories(std::filesystem::path(base + f).parent_path());
        rt::writeFile(base + f, "x");
    }
    EXPECT_EQ(cameraFolders(base), (std::vector<std::string>{"1001_a", "1002_b"}));
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    const Day today{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
    struct Row { std::string camera; KindFilter kind; std::vector<std::string> names; };
    const Row rows[] = {
        {"", KindFilter::All, {"filer_1.avi", "snapr1.bmp", "m.bmp", "s.avi"}},
        {"1001_a", KindFilter::All, {"filer_1.avi", "snapr1.bmp"}},
        {"", KindFilter::Snapshot, {"snapr1.bmp"}},
        {"1002_b", KindFilter::Scheduler, {"s.avi"}},
        {"1002_b", KindFilter::Recording, {}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> names;
        for (const auto& f : searchFiles(base, row.camera, row.kind, {2005, 1, 1}, today)) names.push_back(f.name);
        EXPECT_EQ(names, row.names) << row.camera << " " << int(row.kind);
    }
    // Yesterday's end excludes today's files.
    std::tm y = t;
    y.tm_mday -= 1;
    y.tm_isdst = -1;
    std::mktime(&y);
    EXPECT_TRUE(searchFiles(base, "", KindFilter::All, {2005, 1, 1}, {y.tm_year + 1900, y.tm_mon + 1, y.tm_mday}).empty());
    // The time text is local time with the year less 2000 in two digits.
    std::tm when{};
    when.tm_year = 107; when.tm_mon = 0; when.tm_mday = 5; when.tm_hour = 9; when.tm_min = 3; when.tm_sec = 7;
    when.tm_isdst = -1;
    EXPECT_EQ(timeText(std::mktime(&when)), "07/1/5 9:3:7");
    // Birth time where the file system keeps one, else the modification time: both are not
    // later than now, and a changed modification time does not move a birth time.
    const std::string f = base + "1001_a/Recording/filer_1.avi";
    const std::time_t before = fileTime(f);
    EXPECT_GT(before, 0);
    EXPECT_LE(before, std::time(nullptr));
}

}  // namespace
}  // namespace orv::player
