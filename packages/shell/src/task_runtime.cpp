#include "morva/shell/task_runtime.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

namespace morva::shell {

namespace {
// Linux keeps at most 15 bytes of a thread's name.
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }
}  // namespace

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t max_blocking, std::string thread_prefix)
    : thread_prefix_(std::move(thread_prefix)), max_blocking_(max_blocking) {
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

TaskRuntime::~TaskRuntime() { shutdown(); }

bool TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  task_cv_.notify_one();
  return true;
}

void TaskRuntime::submit_blocking(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job(true);
    return;
  }
  jobs_.push_back(std::move(job));
  if (idle_blocking_ == 0 && blocking_.size() < max_blocking_) {
    try {
      blocking_.emplace_back([this] { blocking_loop(); });
    } catch (const std::system_error&) {
      // No thread could be started; with none running the job would wait forever, so it ends
      // here and its continuation answers.
      if (blocking_.empty()) {
        Job orphan = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        orphan(true);
        return;
      }
    }
  }
  job_cv_.notify_one();
}

void TaskRuntime::worker_loop() {
  name_thread(thread_prefix_ + "task");
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      task_cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void TaskRuntime::blocking_loop() {
  name_thread(thread_prefix_ + "blocking");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ++idle_blocking_;
      job_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_blocking_;
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (stopping_) {
        lock.unlock();
        job(true);
        continue;
      }
    }
    job(false);
  }
}

void TaskRuntime::shutdown() {
  std::deque<Job> cancelled;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && workers_.empty() && blocking_.empty()) return;
    stopping_ = true;
    cancelled.swap(jobs_);
  }
  task_cv_.notify_all();
  job_cv_.notify_all();
  for (auto& job : cancelled) job(true);
  for (auto& t : workers_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  // Blocking threads may still be created by jobs submitted during shutdown; join until none left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(blocking_);
    }
    if (threads.empty()) break;
    for (auto& t : threads)
      if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
      }
  }
  std::lock_guard lock(mutex_);
  workers_.clear();
}

}  // namespace morva::shell
