// Change tracking against its floors.
//
//   change_bench watch     [--files N]            N writes (default 10,000) paced over one second: time from the first
//                                                 write until the file watcher has reported every path, and until
//                                                 every change is stored as a change event, against `inotifywait -m
//                                                 -r` counting the same writes (close_write events).
//   change_bench burst     [--events N]           the watcher's resident set during a burst of N events (default
//                                                 100,000): N writes to 1,000 files, then N new files.
//   change_bench consumer  [--changes N] [--mappings M]
//                                                 changes per second through the change consumer (classify, store,
//                                                 cursor) for a project of M file mappings (default 1,000).
//   change_bench reconcile [--files N]            reconciliation of an N-file tree without git (default 100,000): a
//                                                 pass with nothing changed, one with 1% and one with 10% of the
//                                                 files changed, against `find -type f -printf '%P %s %T@\n'` on
//                                                 the same tree, with the main database's lock hold time.
//
// Everything is written under a scratch folder in $TMPDIR (default /tmp), removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "app/state.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/open.h"
#include "db/project.h"
#include "logging/log.h"
#include "core/channel.h"
#include "change_tracking/file_watcher.h"
#include "change_tracking/startup_reconciler.h"
#include "workflows/change_consumer.h"

// Times the parts of change tracking inside this process and prints the figures, one mode per run.
// main picks the run by its first argument; each run makes a scratch folder, and those that need
// databases put a BenchState in it, declared after the folder so that it is destroyed first. In
// the watch run, changes go from the file watcher through a relay thread, which notes their paths,
// to the change consumer and into change_event rows, which the main thread polls. The reference
// tools run as child processes over the same kind of tree. Producers are stopped before the
// threads that take from them.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;
using RawChange = db::RawChange;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Finds the line that begins with `field`, which must include the colon ("VmRSS:"); atol then
// skips the blanks after it and stops at the unit. A field that is not there gives 0.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

// One open, one write and one close per call, so each call makes exactly one close_write event,
// which the inotifywait count relies on. O_TRUNC lets the same path be written again; a file that
// cannot be opened is passed over silently.
void write_file(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, content.data(), content.size());
  ::close(fd);
}

struct Scratch {
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/quorvane-change-bench-XXXXXX";
    // mkdtemp fills in the X's inside `name` itself, so `path` can only be taken from it
    // afterwards.
    if (!::mkdtemp(name.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path = name;
  }
  ~Scratch() {
    std::error_code ignored;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// An application state over fresh databases in `folder`, with the queues' receiving ends.
struct BenchState {
  // Ends the process when a database cannot be opened, so a constructed BenchState has both
  // databases and one project. The drain thread holds `this`, so the object has to stay where it
  // was built.
  explicit BenchState(const fs::path& folder) {
    auto main_db = db::open(folder / "quorvane.db");
    auto version_db = db::open_version(folder / "quorvane.version.db");
    if (!main_db || !version_db) {
      std::fprintf(stderr, "opening the databases failed\n");
      std::exit(1);
    }
    app::state::AppStateInit init;
    init.db = std::move(*main_db);
    init.version_db = std::move(*version_db);
    init.local_api_token = std::string(64, '0');
    init.data_dir = folder;
    auto assembled = app::state::make_state(std::move(init));
    state = assembled.state;
    receivers = std::move(assembled.receivers);
    // Derive requests are topology's; nobody takes them here.
    derive_drain = std::thread([this] {
      while (!done) (void)receivers.derive_rx.recv_for(std::chrono::milliseconds(50));
    });
    auto conn = state->db->lock();
    project_id = db::project::create_project(*conn, "Bench", "g")->id;
  }
  // The drain thread reads `receivers` and `done`, so it is joined before the members go. It looks
  // at `done` after each wait of at most 50 ms, which bounds the delay here.
  ~BenchState() {
    done = true;
    derive_drain.join();
  }
  // Counts the rows of the whole table, which started empty, so the result is the number of
  // changes stored so far in this run. It takes the main database's lock, so each poll competes
  // briefly with whoever is storing.
  int64_t rows() {
    auto conn = state->db->lock();
    return *conn->query_int64("SELECT COUNT(*) FROM change_event");
  }

  app::StateHandle state;
  app::state::StateReceivers receivers;
  std::string project_id;
  std::atomic<bool> done{false};
  std::thread derive_drain;
};

// Writes files[i] at start + i * spacing.
void paced_writes(const std::vector<fs::path>& files, std::chrono::microseconds spacing) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Each wake time is worked out from the start, not from the write before, so the cost of
    // writing does not add up: at 100 µs spacing, file 5,000 is due at 500 ms. A loop that has
    // fallen behind does not sleep until it has caught up.
    std::this_thread::sleep_until(start + spacing * static_cast<long>(i));
    write_file(files[i], "x");
  }
}

// Spreads the files over 20 folders by index, so number 23 becomes d03/f23.txt. Only the folders
// are made here; the files first appear when they are written, after a watch is in place.
std::vector<fs::path> make_targets(const fs::path& root, int count, const char* prefix) {
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    const fs::path dir = root / fmt::format("d{:02}", i % 20);
    fs::create_directories(dir);
    files.push_back(dir / fmt::format("{}{}.txt", prefix, i));
  }
  return files;
}

// inotifywait over `root`: milliseconds from the first write until `count` close_write lines.
double inotifywait_floor(const fs::path& root, const std::vector<fs::path>& files,
                         std::chrono::microseconds spacing) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes the pipe and error messages are dropped, so the reader
  // sees nothing but one path per event.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string root_text = root.string();
  const char* argv[] = {"inotifywait", "-m", "-r", "-q", "-e", "close_write", "--format", "%w%f", root_text.c_str(),
                        nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "inotifywait", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "inotifywait is not installed (Debian package inotify-tools)\n");
    return -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // its watches are set up

  std::atomic<int64_t> last_ns{0};
  // Ends after the expected number of lines or at end of file. The parent has closed its own copy
  // of the write end, so end of file comes once inotifywait is gone; with that copy open, a run
  // that lost events would block here for good.
  std::thread reader([&] {
    FILE* stream = ::fdopen(out[0], "r");
    char line[4096];
    std::size_t seen = 0;
    while (seen < files.size() && std::fgets(line, sizeof line, stream)) {
      // Stamped only at the last expected line, so 0 means that not every event has arrived. The
      // value is the clock's raw tick count, turned back into a time point for the result.
      if (++seen == files.size()) last_ns = Clock::now().time_since_epoch().count();
    }
    std::fclose(stream);
  });
  const auto start = Clock::now();
  paced_writes(files, spacing);
  // The 30 seconds count from the end of the writing, not from its start.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (last_ns == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The child has been killed and reaped by now, so a reader still short of lines gets end of file
  // and the join returns.
  reader.join();
  if (last_ns == 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(last_ns.load())) - start).count();
}

int run_watch(int count) {
  Scratch scratch;
  const fs::path root = scratch.path / "tree";
  // Whole microseconds, rounded down: 10,000 files give 100 µs, while 30,000 give 33 µs and so
  // about 0.99 s of writing.
  const auto spacing = std::chrono::microseconds(1000000 / count);

  // Floor first, on its own tree.
  const auto floor_files = make_targets(scratch.path / "floor", count, "f");
  const double floor_ms = inotifywait_floor(scratch.path / "floor", floor_files, spacing);

  // The file watcher alone, then through the consumer into the database.
  BenchState bench(scratch.path);
  const auto files = make_targets(root, count, "f");
  // Two queues in a row: the watcher sends into the first, the relay moves each change into the
  // second, and the consumer takes from there.
  auto [tx, rx] = core::channel::bounded<RawChange>(512);
  auto [store_tx, store_rx] = core::channel::bounded<RawChange>(512);
  std::mutex mutex;
  std::unordered_set<std::string> paths;
  int64_t watcher_done_ns = 0;
  std::atomic<bool> stop{false};
  // Counts what the watcher reports and passes it on to the consumer, as the queue would.
  std::thread relay([&, rx = std::move(rx), store_tx = store_tx]() mutable {
    while (!stop) {
      // The short timeout lets the loop notice `stop` even when no change arrives.
      auto change = rx.recv_for(std::chrono::milliseconds(50));
      if (!change) continue;
      {
        std::lock_guard lock(mutex);
        // A set, because a path reported twice must count once. The path is copied here before the
        // change is moved on to the consumer. The time is stamped once, when the set first holds
        // all `count` paths.
        paths.insert(change->file_path);
        if (static_cast<int>(paths.size()) == count && watcher_done_ns == 0) {
          watcher_done_ns = Clock::now().time_since_epoch().count();
        }
      }
      (void)store_tx.send(std::move(*change));
    }
  });
  auto consumer = workflows::change_consumer::spawn_change_consumer(bench.state, std::move(store_rx), {});
  change_tracking::file_watcher::FileWatcher watcher(root, bench.project_id);
  auto handle = watcher.start(tx);
  if (!handle) {
    std::fprintf(stderr, "watcher start failed: %s\n", handle.error().display().c_str());
    return 1;
  }
  // Keeps the watcher's start-up out of the times below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  paced_writes(files, spacing);
  const double writing_ms = ms_since(start);
  double stored_ms = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Stored time is found by polling, so it can be late by the 5 ms sleep plus one count query.
  // After 60 seconds stored_ms stays -1, which makes the run fail.
  while (Clock::now() < deadline) {
    if (bench.rows() >= count) {
      stored_ms = ms_since(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopped in the direction of the flow: no new changes, then the relay, then the consumer.
  // Joining the relay also makes watcher_done_ns readable without the mutex.
  handle->stop();
  stop = true;
  relay.join();
  consumer->stop();
  const double watcher_ms =
      watcher_done_ns ? std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(watcher_done_ns)) -
                                                                  start)
                            .count()
                      : -1;
  std::printf("watch: %d writes over %.0f ms\n", count, writing_ms);
  std::printf("  inotifywait -m -r (close_write), last event: %8.1f ms after the first write\n", floor_ms);
  std::printf("  file watcher, every path reported:         %8.1f ms  (%.2fx the floor; includes the 100 ms quiet)\n",
              watcher_ms, floor_ms > 0 ? watcher_ms / floor_ms : 0.0);
  std::printf("  every change stored as a change event:     %8.1f ms  (%.2fx the floor)\n", stored_ms,
              floor_ms > 0 ? stored_ms / floor_ms : 0.0);
  // A missing inotifywait does not fail the run; its ratios are printed as 0.00x. Only a time
  // missing on our own side gives exit code 1.
  return watcher_ms > 0 && stored_ms > 0 ? 0 : 1;
}

int run_burst(int events) {
  Scratch scratch;
  const fs::path root = scratch.path / "tree";
  fs::create_directories(root);
  auto [tx, rx] = core::channel::bounded<RawChange>(512);
  std::atomic<int64_t> received{0};
  std::atomic<bool> stop{false};
  // Takes changes off the queue as they come and keeps only their number, so stored changes do not
  // swell the resident set being measured.
  std::thread drain([&, rx = std::move(rx)]() mutable {
    while (!stop) {
      if (rx.recv_for(std::chrono::milliseconds(50))) ++received;
    }
  });
  // Folders made before the watch starts, so the bursts are file events only.
  for (int d = 0; d < 100; ++d) fs::create_directories(root / fmt::format("n{:02}", d));
  for (int d = 0; d < 10; ++d) fs::create_directories(root / fmt::format("m{}", d));
  change_tracking::file_watcher::FileWatcher watcher(root, "p");
  std::atomic<int> overflows{0};
  watcher.on_overflow = [&] { ++overflows; };
  auto handle = watcher.start(tx);
  if (!handle) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Read with the watcher already running, so the first burst's growth leaves out what starting it
  // took.
  const long baseline = status_kib("VmRSS:");
  long peak = baseline;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, status_kib("VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Waits until `expected` changes have been counted or 20 seconds have passed. It reports nothing
  // on a timeout; the printed count shows the shortfall.
  auto settle = [&](int64_t expected) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (received < expected && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };

  // 1: N writes spread over 1,000 files: one change per path.
  auto start = Clock::now();
  // Since 10 divides 1,000, a file number always falls in the same folder: writes 234 and 1234
  // both go to m4/f234.txt. That keeps the number of distinct paths at 1,000 however many events
  // are asked for.
  for (int i = 0; i < events; ++i) write_file(root / fmt::format("m{}/f{}.txt", i % 10, i % 1000), std::to_string(i));
  const double rewrite_writing_ms = ms_since(start);
  settle(1000);
  // Lets late changes land in this burst's count before it is reset for the next one. The time
  // taken next includes this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double rewrite_ms = ms_since(start);
  const int64_t rewrite_changes = received.exchange(0);
  const long rewrite_peak = peak;

  // 2: N new files: one change each, flushed in sets of at most kMaxPendingPaths.
  peak = status_kib("VmRSS:");
  // The second burst is measured from where the first left the resident set, which need not have
  // fallen back to the baseline.
  const long before_new = peak;
  start = Clock::now();
  // The index is part of the name, so every write makes a new path: 12345 becomes n45/g12345.txt.
  for (int i = 0; i < events; ++i) write_file(root / fmt::format("n{:02}/g{}.txt", i % 100, i), "g");
  settle(events);
  const double new_ms = ms_since(start);
  const int64_t new_changes = received.load();
  // The sampler is joined before `peak` is printed, so the value is final.
  sampling = false;
  sampler.join();
  handle->stop();
  stop = true;
  drain.join();
  std::printf("burst: resident set of the whole process, watcher running (baseline %ld KiB)\n", baseline);
  std::printf("  %d writes to 1,000 files: %lld changes, written in %.0f ms, done in %.0f ms, peak RSS +%ld KiB\n",
              events, static_cast<long long>(rewrite_changes), rewrite_writing_ms, rewrite_ms, rewrite_peak - baseline);
  std::printf("  %d new files:             %lld changes, done in %.0f ms, peak RSS +%ld KiB over %ld KiB\n", events,
              static_cast<long long>(new_changes), new_ms, peak - before_new, before_new);
  std::printf("  kernel queue overflows (answered by reconciliation in the application): %d\n", overflows.load());
  return 0;
}

int run_consumer(int changes, int mappings) {
  Scratch scratch;
  BenchState bench(scratch.path);
  {
    // One transaction for all mappings, so setting up does not pay for a commit per row. The
    // enclosing block gives the lock back before any change is consumed.
    auto conn = bench.state->db->lock();
    if (!conn->exec("BEGIN")) return 1;
    for (int i = 0; i < mappings; ++i) {
      auto node = db::context_node::create_context_node(
          *conn, {bench.project_id, fmt::format("Rule {}", i), "rule", "project", "", "content"});
      if (!node) return 1;
      if (!db::file_mapping::create_file_mapping(*conn, bench.project_id, fmt::format("src/mod{}/**", i), node->id)) {
        return 1;
      }
    }
    if (!conn->exec("COMMIT")) return 1;
  }
  auto change_at = [&](int i) {
    RawChange change;
    change.file_path = fmt::format("src/mod{}/file{}.ts", i % (mappings * 2), i);
    change.absolute_path = scratch.path / change.file_path;
    change.source = "file_watch";
    change.project_id = bench.project_id;
    change.change_type = db::ChangeType::FileModify;
    return change;
  };
  // One at a time, each under its own commit, as a lone change goes.
  const int singles = std::max(1, changes / 10);
  auto start = Clock::now();
  for (int i = 0; i < singles; ++i) workflows::change_consumer::consume_change(bench.state, change_at(i), {});
  const double single_ms = ms_since(start);
  // Through the queue, as a burst goes: what waits is stored together.
  auto [tx, rx] = core::channel::bounded<RawChange>(512);
  auto consumer = workflows::change_consumer::spawn_change_consumer(bench.state, std::move(rx), {});
  start = Clock::now();
  // The indexes go on after the single changes, so no path is used twice. The table already holds
  // a row for each of those, which is why the wait below is for singles + changes rows.
  for (int i = singles; i < singles + changes; ++i) (void)tx.send(change_at(i));
  while (bench.rows() < singles + changes) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double queued_ms = ms_since(start);
  consumer->stop();
  std::printf("consumer: %d mappings, half the changes governed\n", mappings);
  std::printf("  one at a time:   %5d changes in %7.0f ms: %6.0f changes/s, %.3f ms each\n", singles, single_ms,
              singles / (single_ms / 1000.0), single_ms / singles);
  std::printf("  through a queue: %5d changes in %7.0f ms: %6.0f changes/s, %.3f ms each\n", changes, queued_ms,
              changes / (queued_ms / 1000.0), queued_ms / changes);
  return 0;
}

double find_floor(const fs::path& root) {
  // Larger than any real time, so the first run replaces it. Taking the best of three favours runs
  // that find the tree already in the file cache.
  double best = 1e18;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    // The doubled backslash leaves \n for find to interpret, and the single quotes keep a path
    // with spaces in one piece.
    const std::string command = fmt::format("find '{}' -type f -printf '%P %s %T@\\n' > /dev/null", root.string());
    if (std::system(command.c_str()) != 0) return -1;
    best = std::min(best, ms_since(start));
  }
  return best;
}

int run_reconcile(int files) {
  Scratch scratch;
  BenchState bench(scratch.path);
  const fs::path root = scratch.path / "tree";
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i) {
    // A hundred files to a folder and ten folders to a package: file 12345 goes to pkg12/src3. The
    // folder is therefore made only at every hundredth file.
    const fs::path dir = root / fmt::format("pkg{}/src{}", i / 1000, (i / 100) % 10);
    if (i % 100 == 0) fs::create_directories(dir);
    paths.push_back(dir / fmt::format("file{}.ts", i));
    write_file(paths.back(), "export {}\n");
  }
  double held_ms = 0, longest_hold_ms = 0;
  int holds = 0;
  // Lends the reconciler the main connection for one piece of work at a time. The clock starts
  // once the lock is held, so waiting for it is not counted, and the lock is released on return.
  const change_tracking::startup_reconciler::WithDatabase with_db = [&](const change_tracking::startup_reconciler::DatabaseWork& work) {
    auto conn = bench.state->db->lock();
    const auto start = Clock::now();
    auto done = work(*conn);
    const double held = ms_since(start);
    held_ms += held;
    longest_hold_ms = std::max(longest_hold_ms, held);
    ++holds;
    return done;
  };
  auto pass = [&](const char* label) {
    // The totals are shared with with_db by reference, so they start from zero for every pass.
    held_ms = longest_hold_ms = 0;
    holds = 0;
    const auto start = Clock::now();
    auto report = change_tracking::startup_reconciler::reconcile(with_db, bench.project_id, root);
    const double elapsed = ms_since(start);
    if (!report) {
      std::fprintf(stderr, "reconcile failed: %s\n", report.error().display().c_str());
      std::exit(1);
    }
    std::printf("  %-28s %8.1f ms  %s, %u changes; main lock held %.1f ms in %d holds (longest %.1f ms)\n", label,
                elapsed, std::string(change_tracking::startup_reconciler::reconcile_source_name(report->source)).c_str(),
                report->counts.total, held_ms, holds, longest_hold_ms);
    return elapsed;
  };
  const double floor_ms = find_floor(root);
  std::printf("reconcile: %d files without git; find -type f -printf '%%P %%s %%T@\\n': %.1f ms (best of 3)\n", files,
              floor_ms);
  // The first pass meets a project with nothing recorded, so it is shown apart and the ratio to
  // find uses the second.
  pass("first (seed):");
  const double unchanged = pass("nothing changed:");
  std::printf("  ratio to find, nothing changed: %.2fx\n", unchanged / floor_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Every hundredth file, one in each folder: 1,000 of 100,000. The new text is 26 bytes against
  // the original 10, so the size changes as well as the time.
  for (int i = 0; i < files / 100; ++i) write_file(paths[static_cast<std::size_t>(i) * 100], "export const changed = 1;\n");
  pass("1% of the files changed:");
  // Files 1, 11, 21 and so on. None of these is a multiple of 100, so this set never overlaps the
  // 1% changed before.
  for (int i = 0; i < files / 10; ++i) write_file(paths[static_cast<std::size_t>(i) * 10 + 1], "changed again\n");
  pass("10% of the files changed:");
  return 0;
}

int option(int argc, char** argv, const char* name, int fallback) {
  // Starts after the mode and stops one short of the end, so a flag without a value is ignored and
  // the fallback is used. The first match wins.
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the application's log records, so they neither mix with the printed figures nor add
  // output costs to the times.
  quorvane::logging::set_sink([](quorvane::logging::Record&&) {}, quorvane::logging::Level::Error);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "watch") return run_watch(option(argc, argv, "--files", 10000));
  if (mode == "burst") return run_burst(option(argc, argv, "--events", 100000));
  if (mode == "consumer") return run_consumer(option(argc, argv, "--changes", 5000), option(argc, argv, "--mappings", 1000));
  if (mode == "reconcile") return run_reconcile(option(argc, argv, "--files", 100000));
  std::fprintf(stderr, "usage: change_bench watch|burst|consumer|reconcile [options]\n");
  return 2;
}
