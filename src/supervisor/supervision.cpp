/*
 * Holds what the manager and its task threads share, with separate locks for the status, the
 * restart budget, the process handles, the waits and the threads. An atomic generation ties them
 * together: tasks compare it with the value they were started under, and moving it wakes their
 * waits. Process events pass from push to next through a blocking queue. Handles move from one
 * active slot to a retired list, where they are reaped later. Shutting down moves the generation,
 * kills the process, joins the threads and only then releases the handles.
 */
#include "supervisor/supervision.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <thread>


namespace quorvane::supervisor {

using namespace std::chrono_literals;

std::string_view SidecarStatus::text() const {
  switch (kind_) {
    case Kind::Stopped: return "stopped";
    case Kind::Starting: return "starting";
    case Kind::Running: return "running";
    case Kind::Failed: return "failed";
  }
  return "failed";
}

// With three per 60 s and restarts at 0, 10 and 20 s, a request at 30 s is refused; at 60 s the
// first has age 60, is dropped, and the request passes. Refusals are not recorded, so repeated
// requests do not prolong the block.
bool RestartPolicy::should_restart(Clock::time_point now) {
  std::erase_if(recent_restarts, [&](Clock::time_point at) {
    // Ages saturate at zero.
    auto age = now > at ? now - at : Clock::duration::zero();
    return age >= window;
  });
  if (recent_restarts.size() >= max_restarts) return false;
  recent_restarts.push_back(now);
  return true;
}

uint32_t RestartPolicy::restarts_in_window(Clock::time_point now) const {
  uint32_t count = 0;
  for (auto at : recent_restarts) {
    // An instant "in the future" has age zero (saturating).
    auto age = now > at ? now - at : Clock::duration::zero();
    // The exact opposite of the test in should_restart, so both agree on an instant exactly one
    // window old.
    if (age < window) ++count;
  }
  return count;
}

nlohmann::ordered_json SidecarStatusEvent::to_json() const {
  nlohmann::ordered_json out;
  out["status"] = status;
  out["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
  out["restart_count"] = restart_count;
  out["will_restart"] = will_restart;
  return out;
}

void ProcessEvents::push(shell::ProcessEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Closing and queueing happen under one lock, so the termination itself is still delivered and
    // whatever comes after it is dropped.
    if (event.kind == shell::ProcessEvent::Kind::Terminated) closed_ = true;
    events_.push_back(std::move(event));
  }
  ready_.notify_all();
}

std::optional<shell::ProcessEvent> ProcessEvents::next() {
  std::unique_lock lock(mutex_);
  // Waits without a time limit; only a new event or the closing ends it.
  ready_.wait(lock, [this] { return !events_.empty() || closed_; });
  if (events_.empty()) return std::nullopt;
  shell::ProcessEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// Only the window and back-off come from the timings; max_restarts keeps its default.
Supervision::Supervision(const SidecarTimings& timings_) : timings(timings_) {
  policy_.window = timings.restart_window;
  policy_.backoff = timings.restart_backoff;
}

Supervision::~Supervision() { shut_down(); }

void Supervision::advance_generation() {
  {
    // Under the wait mutex, so a task between its check and its wait cannot miss the wake-up.
    std::lock_guard lock(wait_mutex_);
    generation_.fetch_add(1);
  }
  wake_.notify_all();
}

// The predicate is tested before sleeping, so a generation that has already moved returns false at
// once, and spurious wake-ups do not shorten the wait.
bool Supervision::wait_while_current(uint64_t generation, std::chrono::milliseconds duration) {
  std::unique_lock lock(wait_mutex_);
  wake_.wait_for(lock, duration, [&] { return generation_.load() != generation; });
  return generation_.load() == generation;
}

SidecarStatus Supervision::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void Supervision::set_status(SidecarStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

bool Supervision::transition(uint64_t generation, SidecarStatus status, const AppHandle& app,
                             const SidecarStatusEvent& event) {
  std::lock_guard lock(status_mutex_);
  // stop() moves the generation before it takes this lock, so a task that passes this check
  // writes before stop's "stopped", never after it.
  if (!is_current(generation)) return false;
  status_ = std::move(status);
  // Sent under the status lock so that events leave in the order of the status changes. The lock
  // is not recursive: the emit must not call back into status or set_status on this thread.
  emit_sidecar_event_with(app, event);
  return true;
}

Supervision::RestartDecision Supervision::should_restart() {
  std::lock_guard lock(policy_mutex_);
  // One instant serves both calls, so the count includes the restart just recorded.
  const auto now = RestartPolicy::Clock::now();
  RestartDecision decision;
  decision.allowed = policy_.should_restart(now);
  decision.count = policy_.restarts_in_window(now);
  decision.backoff = std::chrono::duration_cast<std::chrono::milliseconds>(policy_.backoff);
  return decision;
}

void Supervision::clear_restarts() {
  std::lock_guard lock(policy_mutex_);
  policy_.recent_restarts.clear();
}

uint32_t Supervision::restarts_in_window() const {
  std::lock_guard lock(policy_mutex_);
  return policy_.restarts_in_window(RestartPolicy::Clock::now());
}

std::optional<pid_t> Supervision::child_pid() const {
  std::lock_guard lock(child_mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

bool Supervision::adopt_child(uint64_t generation, std::unique_ptr<shell::Child> child) {
  // Kept only to recognise the handle later, since ownership moves into the slot.
  shell::Child* adopted = child.get();
  {
    std::lock_guard lock(child_mutex_);
    // Handles of processes already reaped are done with; the rest stay until reaped.
    std::erase_if(retired_, [](const std::unique_ptr<shell::Child>& retired) { return retired->finished(); });
    if (child_) retired_.push_back(std::move(child_));
    child_ = std::move(child);
  }
  // Checked after the slot is filled, not before. A stop that moves the generation later finds the
  // handle in the slot; one that moved it earlier is noticed here. A check made first would leave
  // a gap between the two.
  if (is_current(generation)) return true;
  // A stop came while this process was being started: it must not outlive the stop.
  std::lock_guard lock(child_mutex_);
  // The lock was released in between, so kill_child may already have taken and signalled this
  // handle; then there is nothing left to do.
  if (child_.get() == adopted) {
    (void)child_->send_signal(SIGKILL);
    retired_.push_back(std::move(child_));
  }
  return false;
}

Result<std::optional<pid_t>> Supervision::kill_child() {
  std::lock_guard lock(child_mutex_);
  if (!child_) return std::optional<pid_t>();
  std::unique_ptr<shell::Child> child = std::move(child_);
  const pid_t pid = child->pid();
  Status killed = child->send_signal(SIGKILL);
  // Retired before the result is looked at, so the handle keeps its owner even when the signal
  // fails.
  retired_.push_back(std::move(child));
  if (!killed) return fail(killed.error());
  return std::optional<pid_t>(pid);
}

bool Supervision::reap_retired(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<shell::Child*> pending;
  {
    std::lock_guard lock(child_mutex_);
    // The waits below run without the lock, so child_pid and kill_child are not held up by them.
    for (auto& child : retired_) pending.push_back(child.get());
  }
  bool all = true;
  for (shell::Child* child : pending) {
    // One deadline covers all handles: with a limit of 1000 ms, a first wait of 700 leaves 300 for
    // the second. Once it has passed, the others are still checked with a zero wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!child->wait_for(std::max(left, 0ms))) all = false;
  }
  if (!all) return false;
  // Reaped handles can go; their reader threads have delivered everything.
  std::vector<std::unique_ptr<shell::Child>> finished;
  {
    std::lock_guard lock(child_mutex_);
    std::erase_if(retired_, [&](std::unique_ptr<shell::Child>& child) {
      if (!child->finished()) return false;
      finished.push_back(std::move(child));
      return true;
    });
  }
  return true;
}

// Each call also collects threads that have finished, so a long restart chain does not pile them
// up. The task must not let an exception escape, as that would terminate the program.
void Supervision::spawn_task(std::function<void()> task) {
  std::vector<Task> done;
  {
    std::lock_guard lock(tasks_mutex_);
    std::erase_if(tasks_, [&](Task& entry) {
      if (!entry.done->load()) return false;
      done.push_back(std::move(entry));
      return true;
    });
    // Shared, because the entry moves within the vector while the thread still has to reach its
    // flag.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([task = std::move(task), flag] {
                            task();
                            flag->store(true);
                          }),
                          flag});
  }
  // Only threads whose task has returned are here, never the calling one.
  for (auto& entry : done) entry.thread.join();
}

void Supervision::shut_down() {
  advance_generation();
  // A monitor waits for its process's events until the process ends.
  (void)kill_child();
  // Repeats because a monitor being joined may still add a successor through spawn_task. Must not
  // be called from a task thread, which would then join itself.
  for (;;) {
    std::vector<Task> running;
    {
      std::lock_guard lock(tasks_mutex_);
      if (tasks_.empty()) break;
      running.swap(tasks_);
    }
    for (auto& entry : running) {
      if (entry.thread.joinable()) entry.thread.join();
    }
  }
  // Emptied after the joins, when no task is left to adopt another handle, and destroyed at the
  // end of the function, outside the lock.
  std::unique_ptr<shell::Child> child;
  std::vector<std::unique_ptr<shell::Child>> retired;
  {
    std::lock_guard lock(child_mutex_);
    child = std::move(child_);
    retired.swap(retired_);
  }
  // Destroying a handle kills a process that still runs and reaps it.
}

void emit_sidecar_event_with(const AppHandle& app, const SidecarStatusEvent& event) {
  if (!app.shell) return;
  (void)app.shell->emit(kStatusEventName, event.to_json());
}

void emit_sidecar_event(const AppHandle& app, const Supervision& supervision, std::optional<std::string> message,
                        bool will_restart) {
  // status takes the status lock, so this cannot be called while that lock is held, as transition
  // holds it.
  emit_sidecar_event_with(app, SidecarStatusEvent{std::string(supervision.status().text()), std::move(message), 0,
                                                  will_restart});
}

bool wait_for_pid_gone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Signal 0 sends nothing and only tests for the process. Another error, such as a lack of
    // permission, means it still exists. Testing before the deadline gives even a zero timeout one
    // check.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace quorvane::supervisor
