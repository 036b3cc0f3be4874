// Soak run of the media path (not part of CI or scripts/bench): a headless host of the camera
// endpoint and the media library with four simulated cameras (tools/camsim) on 127.0.3.11-14,
// four views decoding, and churn: a camera restarted every few minutes (its call is placed
// again once it answers), a refresh of all four calls, talk-back switched between cameras. Every
// minute it writes the process's RSS, open descriptors, threads and the pictures shown in that
// minute to a CSV file, and at the end draws them with gnuplot into a PNG.
//
//   soak_media [--minutes N] [--out DIR]      (defaults: 60 minutes, ./soak-media)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/camera/endpoint/ep_ipcam.h"
#include "media/audio_player.h"
#include "media/talkback.h"
#include "media/video_channel.h"
#include "platform/log.h"

using namespace orv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kClientIp = "127.0.3.10";
constexpr int kCameras = 4;
// With four cameras in turn, each one restarts every 720 s.
constexpr int kRestartEverySeconds = 180;  // one camera, in turn
constexpr int kRefreshEverySeconds = 420;
constexpr int kTalkEverySeconds = 150;
constexpr int kSampleEverySeconds = 60;

std::string cameraIp(int i) { return "127.0.3." + std::to_string(11 + i); }
std::string cameraPhone(int i) { return std::to_string(3011 + i); }

// The handler only sets this flag; the main loop reads it about once a second and then leaves
// normally, so an interrupted run still shuts down in order and draws its plot.
std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

// One camsim process; restart() ends it and starts it anew.
class SimCamera {
 public:
  SimCamera(int i, std::filesystem::path dir) : index_(i), dir_(std::move(dir)) { start(); }
  ~SimCamera() { end(); }
  void restart() {
    end();
    start();
  }
  // The file lies in the directory that start() empties, so one left by the previous process
  // cannot count as ready.
  bool ready() const { return std::filesystem::exists(dir_ / "ready"); }

 private:
  void start() {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args = {"python3", std::string(ORV_SOURCE_DIR) + "/tools/camsim/camsim.py",
                                     "--ip", cameraIp(index_), "--phone", cameraPhone(index_), "--password", "1234",
                                     "--model", "7250", "--audio", "pcma", "--state-dir", dir_.string(),
                                     "--http-port", "0", "--scan", "off", "--log-file", (dir_ / "log").string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      // execvp wants a null-ended array of char pointers. They point into args, which stays alive
      // in the child until the new program replaces it.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  void end() {
    // Covers a failed fork as well as a process already ended. The test matters because kill()
    // with -1 signals every process it may reach, and with 0 the whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // The wait above reaps the child and returns only once it is gone, so its successor never runs
    // beside it on the same address.
    pid_ = -1;
  }
  int index_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// Does nothing with the endpoint's events: the main loop polls the state of each call instead.
struct Sink : camera::EndpointSink {
  void sessionConnected(int, int) override {}
  void sessionEnded(int, int, int) override {}
  void attention(int, int) override {}
  void connectForAttention(int) override {}
};

// Finds the line that starts with the name and a colon. For "VmRSS:   51234 kB" strtol skips the
// blanks, stops at the unit and gives 51234; a missing field gives -1.
long statusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

// The count includes the descriptor that the directory iteration itself holds open, the same one
// extra in each sample, so growth still reads correctly.
long openDescriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60;
  std::filesystem::path out = "soak-media";
  // Options are read in pairs: an unknown one is skipped with its value, and a last one without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--minutes") minutes = std::atoi(argv[i + 1]);
    if (a == "--out") out = argv[i + 1];
  }
  std::filesystem::create_directories(out);
  QCoreApplication app(argc, argv);
  ::signal(SIGINT, onSignal);
  ::signal(SIGTERM, onSignal);
  orv::logSetThreshold(ORVLOG_ERR);
  media::setLogSink([](std::string_view) {});

  // The tables are declared before the endpoint, receiver and views built on them, so they are
  // destroyed after them.
  client::CameraTable table;
  media::MediaTable mediaTable;
  Sink sink;
  table.setStopHook([&](int index, client::CameraEntry&) {
    std::lock_guard<std::recursive_mutex> g(mediaTable.tableLock());
    if (media::MediaSession* s = mediaTable.session(index)) s->stop();
  });
  camera::Endpoint ep(table, mediaTable, sink);
  camera::EndpointConfig cfg;
  cfg.localIp = kClientIp;
  cfg.localPort = 5060;
  cfg.userName = "9000";
  // Leaving here is simple because no camera process has been started yet.
  if (ep.start(cfg) != 0) {
    std::printf("the endpoint did not start on %s:5060\n", kClientIp);
    return 1;
  }
  media::MediaReceiver receiver(mediaTable);
  receiver.start();

  auto micDevice = std::make_unique<media::NullCaptureDevice>();
  media::AudioCapture capture(std::move(micDevice));
  media::TalkBack talk;
  capture.setConsumer([&](media::CaptureChunk&& c) { talk.pushChunk(std::move(c)); });
  capture.startThread();
  ep.setTalkBack(&talk, &capture);

  std::vector<std::unique_ptr<SimCamera>> cams;
  std::vector<int> index(kCameras);
  for (int i = 0; i < kCameras; ++i) {
    cams.push_back(std::make_unique<SimCamera>(i, out / ("camsim-" + std::to_string(i))));
    client::CameraBookFields f;
    f.name = "soak" + std::to_string(i);
    f.phone = cameraPhone(i);
    f.ip = cameraIp(i);
    f.password = "1234";
    f.port = 5060;
    f.mode = client::kModePeerToPeer;
    // The table picks its own index, so index[] translates camera numbers 0 to 3; addresses and
    // phone numbers use the camera number, table and endpoint calls the index.
    index[size_t(i)] = table.add(f).index;
  }

  // Four views: decode threads with their audio passes (no sound device: audio is taken, not played).
  std::vector<std::unique_ptr<media::PictureHandoff>> handoffs;
  std::vector<std::unique_ptr<media::ViewAudio>> audio;
  std::vector<std::unique_ptr<media::VideoChannel>> views;
  std::atomic<long> shown{0};
  for (int i = 0; i < kCameras; ++i) {
    handoffs.push_back(std::make_unique<media::PictureHandoff>());
    media::PictureHandoff* h = handoffs.back().get();
    // The count is atomic because the notices come from the views' decode threads while the main
    // loop reads it.
    h->setNotify([h, &shown] {
      if (h->take()) ++shown;
    });
    audio.push_back(std::make_unique<media::ViewAudio>(mediaTable, index[size_t(i)], nullptr, i));
    views.push_back(std::make_unique<media::VideoChannel>(mediaTable, index[size_t(i)], *h, nullptr));
    media::ViewAudio* a = audio.back().get();
    views.back()->setAudioPass([a] { a->pass(); });
    views.back()->initialise();
    views.back()->start();
  }

  // Takes a camera number, not a table index. No session, or one without a positive call number,
  // counts as not connected.
  auto connected = [&](int i) {
    auto session = ep.sessions().at(index[size_t(i)]);
    return session && session->call() > 0;
  };
  // Fresh media sockets and a new call, as the client's Refresh does for one camera.
  auto call = [&](int i) {
    // Makes the call cheap to repeat: the loop tries every camera on each turn, and this alone
    // brings calls back after a restart or refresh.
    if (!cams[size_t(i)]->ready() || connected(i)) return;
    {
      // The inner block releases the table lock before placeCall, so the endpoint is not entered
      // with it held.
      std::lock_guard<std::recursive_mutex> g(mediaTable.tableLock());
      mediaTable.use(index[size_t(i)]).openSockets(media::monotonicMs(), kClientIp);
    }
    ep.placeCall(index[size_t(i)]);
  };

  std::ofstream csv(out / "soak.csv");
  // The plot script picks columns by position, so a new column belongs at the end.
  csv << "minute,rss_kib,descriptors,threads,pictures_shown,calls\n";
  const auto start = Clock::now();
  long lastShown = 0;
  int restartNext = 0, talkNext = 0, talkingIndex = -1;
  int lastRestart = 0, lastRefresh = 0, lastTalk = 0, lastSample = 0;
  std::printf("soak: %d minutes, output in %s\n", minutes, out.c_str());
  std::fflush(stdout);
  while (!g_stop) {
    const int now = int(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    // The extra second leaves room for the last sample: a 60-minute run samples at 3600 s and ends
    // at 3601 s.
    if (now >= minutes * 60 + 1) break;
    for (int i = 0; i < kCameras; ++i) call(i);
    if (now - lastRestart >= kRestartEverySeconds) {
      lastRestart = now;
      cams[size_t(restartNext)]->restart();
      restartNext = (restartNext + 1) % kCameras;
    }
    if (now - lastRefresh >= kRefreshEverySeconds) {
      lastRefresh = now;
      // Only ends the calls; the next turn of the loop opens fresh sockets and places them again.
      for (int i = 0; i < kCameras; ++i) ep.endCall(index[size_t(i)]);
    }
    if (now - lastTalk >= kTalkEverySeconds) {
      lastTalk = now;
      // Talk to the next camera: the toggle on a new one moves talk-back there.
      if (talkingIndex >= 0 && connected(talkingIndex)) ep.toggleTalk(index[size_t(talkingIndex)]);
      talkingIndex = talkNext;
      // The turn moves on whether or not the camera was connected: 0 at 150 s, 1 at 300 s, and
      // back to 0 at 750 s.
      talkNext = (talkNext + 1) % kCameras;
      if (connected(talkingIndex)) ep.toggleTalk(index[size_t(talkingIndex)]);
    }
    // The sample at second 0 gives a baseline row to compare later growth with.
    if (now - lastSample >= kSampleEverySeconds || now == 0) {
      lastSample = now;
      int calls = 0;
      for (int i = 0; i < kCameras; ++i) calls += connected(i) ? 1 : 0;
      const long s = shown.load();
      csv << now / 60 << "," << statusField("VmRSS") << "," << openDescriptors() << "," << statusField("Threads")
          << "," << (s - lastShown) << "," << calls << "\n";
      // Flushed row by row, so a run that is killed keeps the minutes it has measured.
      csv.flush();
      lastShown = s;
    }
    // Sleeps to a fixed point counted from the start, so the work of a turn does not add up as
    // drift. After a slow turn the time is already past and the loop goes straight on.
    std::this_thread::sleep_until(start + std::chrono::seconds(now + 1));
  }

  // The order counts: calls end while the cameras still run to answer, and the endpoint lets go of
  // talk-back and capture before either is destroyed.
  for (int i = 0; i < kCameras; ++i) ep.endCall(index[size_t(i)]);
  for (auto& v : views) v->stop();
  ep.setTalkBack(nullptr, nullptr);
  ep.stop();
  receiver.stop();
  capture.stopThread();
  cams.clear();
  csv.close();

  const std::string plot = (out / "soak.gp").string();
  std::ofstream gp(plot);
  // Draws memory, descriptors and threads; pictures and calls stay in the CSV only. Both value
  // axes start at 0, so a small wobble does not look like a leak.
  gp << "set terminal pngcairo size 900,500\n"
     << "set output '" << (out / "soak.png").string() << "'\n"
     << "set datafile separator ','\n"
     << "set key autotitle columnhead outside bottom center horizontal\n"
     << "set xlabel 'minute'\nset ylabel 'RSS (MiB)'\nset y2label 'descriptors, threads'\n"
     << "set ytics nomirror\nset y2tics\nset yrange [0:*]\nset y2range [0:*]\n"
     << "set title 'Media soak: four simulated cameras with restarts, refresh and talk-back'\n"
     << "plot '" << (out / "soak.csv").string() << "' using 1:($2/1024) with lines lw 2 title 'RSS (MiB)', "
     << "'' using 1:3 axes x1y2 with lines title 'descriptors', '' using 1:4 axes x1y2 with lines title 'threads'\n";
  // Closing writes out the buffered script, which gnuplot would otherwise read incomplete.
  gp.close();
  const int rc = std::system(("gnuplot " + plot).c_str());
  std::printf("soak done; %s, plot %s\n", (out / "soak.csv").c_str(),
              rc == 0 ? (out / "soak.png").c_str() : "not drawn (gnuplot missing?)");
  // The exit code is 0 even without a plot, and no limit on growth is checked: the verdict comes
  // from reading the figures.
  return 0;
}
