/*
 * Keeps tasks in a map sorted by due time, from which one thread takes the earliest, runs it with
 * the mutex released and looks again. start() has to come before post(), which refuses tasks while
 * the runner is stopped. Both post() and stop() wake the thread so that it reads the map and the
 * running flag afresh.
 */
#include "client/camera/session/task_runner.h"

#include "platform/log.h"

namespace orv::camera {

void TaskRunner::start() {
  std::lock_guard<std::mutex> g(mu_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread(&TaskRunner::run, this);
}

void TaskRunner::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_ && !thread_.joinable()) return;
    running_ = false;
    tasks_.clear();
  }
  cv_.notify_all();
  // A task may itself call stop(), and a thread can't join itself.
  if (thread_.joinable() && !onWorker()) thread_.join();
}

bool TaskRunner::post(Task task, int delayMs) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_) return false;
    tasks_.emplace(Clock::now() + std::chrono::milliseconds(delayMs < 0 ? 0 : delayMs), std::move(task));
  }
  cv_.notify_all();
  return true;
}

size_t TaskRunner::queued() const {
  std::lock_guard<std::mutex> g(mu_);
  return tasks_.size();
}

void TaskRunner::run() {
  std::unique_lock<std::mutex> g(mu_);
  while (running_) {
    if (tasks_.empty()) {
      cv_.wait(g);
      continue;
    }
    auto first = tasks_.begin();
    if (const Clock::time_point due = first->first; due > Clock::now()) {
      cv_.wait_until(g, due);  // a copy: stop() may free the entry meanwhile
      continue;
    }
    Task t = std::move(first->second);
    tasks_.erase(first);
    g.unlock();
    // An exception leaving the thread function would terminate the whole process.
    try {
      t();
    } catch (const std::exception& e) {
      orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_ERR, "endpoint task failed: %s\n", e.what());
    } catch (...) {
      orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_ERR, "endpoint task failed\n");
    }
    g.lock();
  }
}

}  // namespace orv::camera
