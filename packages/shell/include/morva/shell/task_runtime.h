// The task runtime: a few worker threads for command tasks and a pool of blocking threads for
// jobs (file, database and device work). A task hands a job to the pool with a continuation, so
// it never holds a worker thread while the job runs.
//
// The main thread spawns a task for nearly every command and one-way message, so spawning never
// waits for anything but a short critical section of the task queue: the tasks and the jobs have
// a lock each, and a sleeping thread is woken through a semaphore, never a condition variable
// (glibc's pthread_cond_signal can wait until the threads it woke before have run: on a loaded
// machine that held a signaller for 40-250 ms, and a spawn waiting for a lock it held as long).
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morva/shell/result.h"

namespace morva::shell {

// How a job ended when it did not return: it threw, or it was cancelled before it ran.
struct JobAbort {
  std::string description;
};

class TaskRuntime {
 public:
  // Threads are named "<thread_prefix>task" and "<thread_prefix>blocking" (the first 15 bytes).
  TaskRuntime(std::size_t workers, std::size_t max_blocking, std::string thread_prefix);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Thread-safe: yes. Runs the task on a worker thread. False after shutdown (the task is dropped).
  bool spawn(std::function<void()> task);

  // Thread-safe: yes. Runs `work` on a blocking thread, then `then` on that thread with its result
  // or, when the work threw or was cancelled at shutdown, the abort.
  template <class T>
  void spawn_job(std::function<T()> work, std::function<void(std::optional<T>, std::optional<JobAbort>)> then) {
    auto body = [work = std::move(work), then](bool cancelled) mutable {
      if (cancelled) {
        then(std::nullopt, JobAbort{"task was cancelled"});
        return;
      }
      std::optional<T> out;
      std::optional<JobAbort> abort;
      try {
        out.emplace(work());
      } catch (const std::exception& e) {
        abort = JobAbort{std::string("task panicked: ") + e.what()};
      } catch (...) {
        abort = JobAbort{"task panicked"};
      }
      then(std::move(out), std::move(abort));
    };
    submit_blocking(std::move(body));
  }

  // Stops accepting work; queued jobs are cancelled (their continuations see the abort), running
  // ones finish. Waits for every thread.
  void shutdown();

 private:
  using Job = std::function<void(bool cancelled)>;
  void submit_blocking(Job job);
  void worker_loop();
  void blocking_loop();

  const std::string thread_prefix_;
  // Tasks: queued under `tasks_mutex_`, one post of `task_sem_` each.
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  sem_t task_sem_;
  std::vector<std::thread> workers_;
  // Jobs: queued under `jobs_mutex_`, one post of `job_sem_` each. `idle_blocking_` counts the
  // blocking threads free for a job not yet claimed by one queued before it.
  std::mutex jobs_mutex_;
  std::deque<Job> jobs_;
  sem_t job_sem_;
  std::vector<std::thread> blocking_;
  std::size_t max_blocking_;
  std::size_t idle_blocking_ = 0;
  // Set under both locks.
  bool stopping_ = false;
};

}  // namespace morva::shell
