// One worker thread that runs short tasks at their due time: the DTMF login digits, the delayed
// release of a closing call's tunnel, subscription events taken off the SIP worker, tunnel
// renewals and the automatic reconnect clock. A task must not block for long; a task that waits
// on the network (a tunnel connect) delays the others and is therefore rare and bounded.
//
// Threads: post() from any thread; tasks run on the worker in due order (ties in post order).
// stop() drops what is still queued and joins the thread; nothing is left running.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orv::camera {

class TaskRunner {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  TaskRunner() = default;
  ~TaskRunner() { stop(); }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  void start();
  // Drops queued tasks, waits for the running one and joins the thread.
  void stop();
  // Runs task after delayMs; false when the runner is stopped.
  bool post(Task task, int delayMs = 0);
  bool onWorker() const { return std::this_thread::get_id() == thread_.get_id(); }
  size_t queued() const;

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Task> tasks_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace orv::camera
