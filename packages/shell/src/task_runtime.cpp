#include "morva/shell/task_runtime.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace morva::shell {

namespace {
// Linux keeps at most 15 bytes of a thread's name.
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

// sem_post wakes a sleeper (a futex wake) without waiting for anyone.
void post(sem_t& sem) { sem_post(&sem); }

void wait(sem_t& sem) {
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
}
}  // namespace

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t max_blocking, std::string thread_prefix)
    : thread_prefix_(std::move(thread_prefix)), max_blocking_(max_blocking) {
  sem_init(&task_sem_, 0, 0);
  sem_init(&job_sem_, 0, 0);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

TaskRuntime::~TaskRuntime() {
  shutdown();
  sem_destroy(&task_sem_);
  sem_destroy(&job_sem_);
}

bool TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  post(task_sem_);
  return true;
}

void TaskRuntime::submit_blocking(Job job) {
  {
    std::unique_lock lock(jobs_mutex_);
    if (stopping_) {
      lock.unlock();
      job(true);
      return;
    }
    jobs_.push_back(std::move(job));
    if (idle_blocking_ > 0) {
      --idle_blocking_;  // a thread that waits takes it
    } else if (blocking_.size() < max_blocking_) {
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
  }
  post(job_sem_);
}

void TaskRuntime::worker_loop() {
  name_thread(thread_prefix_ + "task");
  for (;;) {
    wait(task_sem_);
    std::function<void()> task;
    {
      std::lock_guard lock(tasks_mutex_);
      if (tasks_.empty()) {
        if (stopping_) return;
        continue;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void TaskRuntime::blocking_loop() {
  name_thread(thread_prefix_ + "blocking");
  for (;;) {
    wait(job_sem_);
    Job job;
    bool cancelled = false;
    {
      std::lock_guard lock(jobs_mutex_);
      if (jobs_.empty()) {
        if (stopping_) return;
        continue;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
      cancelled = stopping_;
    }
    job(cancelled);
    std::lock_guard lock(jobs_mutex_);
    ++idle_blocking_;
  }
}

void TaskRuntime::shutdown() {
  std::deque<Job> cancelled;
  std::size_t workers = 0;
  {
    std::scoped_lock lock(tasks_mutex_, jobs_mutex_);
    if (stopping_ && workers_.empty() && blocking_.empty()) return;
    stopping_ = true;
    cancelled.swap(jobs_);
    workers = workers_.size();
  }
  // Every worker wakes once more than it has tasks left, and leaves when the queue is empty.
  for (std::size_t i = 0; i < workers; ++i) post(task_sem_);
  for (auto& job : cancelled) job(true);
  for (auto& t : workers_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  // Blocking threads may still be created by jobs submitted during shutdown; join until none left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(jobs_mutex_);
      threads.swap(blocking_);
    }
    if (threads.empty()) break;
    for (std::size_t i = 0; i < threads.size(); ++i) post(job_sem_);
    for (auto& t : threads)
      if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
      }
  }
  std::scoped_lock lock(tasks_mutex_, jobs_mutex_);
  workers_.clear();
}

}  // namespace morva::shell
