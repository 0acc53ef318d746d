// Edge derivation over growing context graphs, per signal, against a floor measured in the same
// run.
//
//   edges_bench [--tree PATH | --files-per-node F] [--nodes N]... [--terms T] [--content-bytes B]
//               [--mention-every M] [--keep 1]
//
// For each node count (default 1,000, 5,000 and 10,000) it builds a fresh project over the tree
// (default: this repository's src/; with --files-per-node, a generated tree of F files per node,
// so that the files grow with the nodes as they do in a growing project: TypeScript files of a
// few lines importing their neighbour, twelve to a folder, ten folders to a parent) with that many active nodes of B bytes of content each
// (default 5 KB of filler words in which one word in M, default 200, is another node's name), T name and synonym
// terms in all (default 2,000: names and scope names from a vocabulary of T words, topped up
// with taxonomy synonyms when there are fewer nodes), and mappings as a project has them: most
// nodes map one or two files, every tenth a folder. It prints the time of the signal context
// (walk and glob matching), of each signal (the best of three runs), of a whole derive_full
// (first run: edges created; second: refreshed) with how long each held the main database lock
// (the read, and the write steps: how many, the longest with its processor time, its wait for
// a processor, its voluntary and forced context switches and major faults, and all together; the walk and the signals run without it; the database is
// kept as the application keeps its main one, its checkpoints on a thread of their own), the
// counts, and the floor: a readdir walk of the same tree plus
// reading every file it lists, and one pass over all node contents. Every time is given as wall
// time and as the thread's processor time: on a shared machine the wall time also holds waits
// for a processor. Then what writing one derived edge costs: with every trigger on edges,
// without the graph's change journal and stamp, and a plain insert into a table without
// triggers as the floor. Then the peak resident set. --keep leaves the scratch databases in place and
// prints their folder.
#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "context_engine/edges/deriver.h"
#include "context_engine/edges/signal_context.h"
#include "context_engine/edges/signals/content_reference.h"
#include "context_engine/edges/signals/mapping_overlap.h"
#include "context_engine/edges/signals/topology_bridge.h"
#include "context_engine/topology/deriver.h"
#include "db/context_edge.h"
#include "db/open.h"
#include "db/project_import.h"
#include "db/schema.h"
#include "db/shared_connection.h"
#include "db/sqlite.h"
#include "db/topology.h"
#include "logging/log.h"

namespace {

namespace fs = std::filesystem;
namespace edges = quorvane::context_engine::edges;
using Clock = std::chrono::steady_clock;
using quorvane::db::Connection;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The processor time of the calling thread: on a shared machine the wall time of a phase also
// holds the time the thread waited for a processor, which says nothing about the phase.
double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// How long the calling thread has waited, runnable, for a processor (the kernel's schedstat; 0
// where it is not kept).
double thread_run_delay_ms() {
  std::ifstream in("/proc/thread-self/schedstat");
  unsigned long long ran = 0, waited = 0;
  if (!(in >> ran >> waited)) return 0.0;
  return static_cast<double>(waited) / 1e6;
}

// What a thread was doing while it held the lock, sampled every half millisecond from a thread
// of its own (--sample-stacks 1): how often it was running, asleep (S) or in an uninterruptible
// wait (D, mostly the disk), the kernel stacks of its waits, and the stacks of the process's
// other threads caught in an uninterruptible wait at the same moments (the checkpointer's
// flushes). Reading another thread's kernel stack needs root; without it the states alone are
// kept.
struct HoldSamples {
  long running = 0, sleeping = 0, blocked = 0;
  std::map<std::string, long> waits;        // the holder's kernel stacks while not running
  std::map<std::string, long> others_blocked;  // other threads' stacks in D meanwhile
};

class StackSampler {
 public:
  StackSampler() : thread_([this] { loop(); }) {}
  ~StackSampler() {
    stop_ = true;
    thread_.join();
  }
  void begin(pid_t tid) {
    std::lock_guard lock(mutex_);
    current_ = HoldSamples{};
    target_ = tid;
  }
  HoldSamples end() {
    std::lock_guard lock(mutex_);
    target_ = 0;
    return std::move(current_);
  }

 private:
  static char state_of(const std::string& task) {
    const std::string stat = read_small(task + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  }
  static std::string read_small(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // "[<0>] func+0x1/0x2" lines, to the first eight function names.
  static std::string stack_of(const std::string& task) {
    std::ifstream in(task + "/stack");
    std::string line, out;
    for (int depth = 0; depth < 8 && std::getline(in, line); ++depth) {
      const auto from = line.find("] ");
      std::string name = from == std::string::npos ? line : line.substr(from + 2);
      if (const auto plus = name.find('+'); plus != std::string::npos) name.resize(plus);
      out += (out.empty() ? "" : " < ") + name;
    }
    return out.empty() ? "(stack not readable)" : out;
  }
  void loop() {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        if (target_ != 0) sample(self);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  void sample(pid_t self) {
    const std::string task = "/proc/self/task/" + std::to_string(target_);
    const char state = state_of(task);
    if (state == 'R') {
      ++current_.running;
    } else {
      (state == 'D' ? current_.blocked : current_.sleeping) += 1;
      ++current_.waits[fmt::format("{} {}", state, stack_of(task))];
    }
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
      const std::string name = entry.path().filename().string();
      if (name == std::to_string(target_) || name == std::to_string(self)) continue;
      if (state_of(entry.path().string()) == 'D') ++current_.others_blocked[stack_of(entry.path().string())];
    }
  }

  std::mutex mutex_;
  pid_t target_ = 0;
  HoldSamples current_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string show_samples(const HoldSamples& s) {
  std::string out = fmt::format("        samples: running {}, asleep {}, in D {}\n", s.running, s.sleeping, s.blocked);
  const auto top = [&](const std::map<std::string, long>& stacks, const char* label) {
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [stack, n] : stacks) sorted.emplace_back(n, stack);
    std::sort(sorted.rbegin(), sorted.rend());
    for (std::size_t i = 0; i < std::min<std::size_t>(sorted.size(), 4); ++i) {
      out += fmt::format("        {} x{}: {}\n", label, sorted[i].first, sorted[i].second);
    }
  };
  top(s.waits, "holder");
  top(s.others_blocked, "other thread in D");
  return out;
}

struct Timing {
  double wall = 0.0;
  double cpu = 0.0;
  double queued = 0.0;  // waiting for a processor
  long slept = 0;       // times the thread gave the processor up to wait (the disk, a lock)
  long preempted = 0;   // times it was taken off the processor
  long major_faults = 0;
};

rusage thread_usage() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage;
}

std::string show(Timing t) { return fmt::format("{:8.1f} ms (cpu {:7.1f})", t.wall, t.cpu); }

template <typename F>
Timing timed(F&& f) {
  const auto start = Clock::now();
  const double cpu = thread_cpu_ms();
  const double queued = thread_run_delay_ms();
  const rusage before = thread_usage();
  f();
  const rusage after = thread_usage();
  return Timing{ms(Clock::now() - start), thread_cpu_ms() - cpu, thread_run_delay_ms() - queued,
                after.ru_nvcsw - before.ru_nvcsw, after.ru_nivcsw - before.ru_nivcsw,
                after.ru_majflt - before.ru_majflt};
}

// The fastest of three runs (wall and processor time each at its least): the first run also
// pays for faulting fresh memory in, and on a shared machine any one run may wait.
template <typename F>
Timing best_of_three(F&& f) {
  Timing best = timed(f);
  for (int i = 0; i < 2; ++i) {
    const Timing again = timed(f);
    best.wall = std::min(best.wall, again.wall);
    best.cpu = std::min(best.cpu, again.cpu);
  }
  return best;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "edges_bench: %s failed\n", what);
    std::exit(1);
  }
}

// A plain readdir walk (no ignore rules) listing regular files, and the bytes they hold.
void floor_walk(const std::string& dir, std::vector<std::string>& files, int depth) {
  if (depth > 16) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    if (e->d_type == DT_DIR) floor_walk(path, files, depth + 1);
    else if (e->d_type == DT_REG) files.push_back(path);
  }
  ::closedir(d);
}

std::size_t read_all(const std::vector<std::string>& files) {
  std::size_t bytes = 0;
  std::string buffer;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    buffer.assign(std::istreambuf_iterator<char>(in), {});
    bytes += buffer.size();
  }
  return bytes;
}

std::vector<std::string> vocabulary(std::size_t n) {
  static const char* syllables[] = {"ka", "lo", "mi", "ren", "sto", "var", "qui", "del", "zo", "pra", "tek", "nu"};
  std::vector<std::string> words;
  for (std::size_t i = 0; words.size() < n; ++i) {
    std::string w;
    std::size_t x = i;
    do {
      w += syllables[x % 12];
      x /= 12;
    } while (x);
    w += syllables[(i * 7) % 12];
    words.push_back(w);
  }
  return words;
}

struct Scale {
  std::size_t nodes;
  std::size_t terms;
  std::size_t content_bytes;
  std::size_t mention_every;
};

// A tree of `count` small TypeScript files, twelve to a folder and ten folders to a parent, each
// importing the file before it.
fs::path generate_tree(const fs::path& scratch, std::size_t nodes, std::size_t count) {
  const fs::path root = scratch / fmt::format("tree-{}", nodes);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t folder = i / 12;
    const fs::path dir = root / fmt::format("m{}", folder / 10) / fmt::format("d{}", folder % 10);
    if (i % 12 == 0) fs::create_directories(dir);
    std::ofstream out(dir / fmt::format("f{}.ts", i % 12));
    if (i % 12 != 0) out << "import { v" << (i - 1) << " } from './f" << (i % 12 - 1) << "';\n";
    out << "export const v" << i << " = " << i << ";\n";
  }
  return root;
}

// What writing one derived edge costs, as the derivation writes them (AutoEdgeWriter, one
// transaction, rolled back afterwards): with every trigger the database keeps on edges; without
// the graph's change journal and stamp triggers (dropped inside the same transaction, so the
// rollback puts them back); and the floor, the same rows inserted by a plain INSERT into a
// table of the same columns and keys with no trigger. Best of three rounds of `count` edges.
struct EdgeWriteCost {
  Timing all, untriggered, floor;
  std::size_t edges = 0;
};

EdgeWriteCost edge_write_cost(Connection& conn, std::size_t nodes, std::size_t count) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; pairs.size() < count && i < nodes * 4; ++i) {
    const std::size_t a = (i * 7919) % nodes, b = (i * 104729 + 1) % nodes;
    if (a != b) pairs.emplace_back("n" + std::to_string(a), "n" + std::to_string(b));
  }
  const std::string signals = R"({"content_reference":{"score":0.61,"evidence":["a mention in a paragraph"]}})";
  auto round = [&](const char* setup) {
    check(conn.exec("BEGIN").has_value(), "begin");
    if (setup) check(conn.exec(setup).has_value(), "setup");
    std::size_t written = 0;
    Timing t = timed([&] {
      if (setup && std::string_view(setup).find("edge_floor") != std::string_view::npos) {
        auto insert = conn.prepare(
            "INSERT OR IGNORE INTO edge_floor (id, source_node_id, target_node_id, relationship, origin, confidence, "
            "last_verified_at, signals_json) VALUES (lower(hex(randomblob(16))), ?1, ?2, 'supersedes', 'auto', ?3, "
            "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?4)");
        check(insert.has_value(), "floor insert");
        for (const auto& [a, b] : pairs) {
          insert->reset();
          check(insert->bind_all(a, b, 0.61, signals).has_value() && insert->run().has_value(), "floor row");
          ++written;
        }
        return;
      }
      auto writer = quorvane::db::context_edge::AutoEdgeWriter::prepare(conn);
      check(writer.has_value(), "writer");
      for (const auto& [a, b] : pairs) {
        if (writer->create(a, b, "supersedes", 0.61, signals)) ++written;
      }
    });
    check(conn.exec("ROLLBACK").has_value(), "rollback");
    return std::pair{t, written};
  };
  constexpr const char* kDropGraphTriggers =
      "DROP TRIGGER trg_context_graph_change_edge_insert; DROP TRIGGER trg_context_graph_version_edge_insert;";
  constexpr const char* kFloorTable =
      "CREATE TABLE edge_floor (id TEXT PRIMARY KEY, source_node_id TEXT NOT NULL, target_node_id TEXT NOT NULL, "
      "relationship TEXT NOT NULL, origin TEXT NOT NULL, confidence REAL, last_verified_at TEXT, "
      "signals_json TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), "
      "UNIQUE(source_node_id, target_node_id, relationship));";
  EdgeWriteCost cost;
  cost.all.wall = cost.untriggered.wall = cost.floor.wall = 1e18;
  cost.all.cpu = cost.untriggered.cpu = cost.floor.cpu = 1e18;
  auto keep_best = [](Timing& best, Timing t) {
    best.wall = std::min(best.wall, t.wall);
    best.cpu = std::min(best.cpu, t.cpu);
  };
  // Rounds alternate, so that all three see the same load.
  for (int r = 0; r < 3; ++r) {
    auto [all, written] = round(nullptr);
    keep_best(cost.all, all);
    cost.edges = written;
    keep_best(cost.untriggered, round(kDropGraphTriggers).first);
    keep_best(cost.floor, round(kFloorTable).first);
  }
  return cost;
}

void run(fs::path tree, const fs::path& scratch, const Scale& scale, double files_per_node, StackSampler* sampler) {
  if (files_per_node > 0) {
    const auto count = static_cast<std::size_t>(static_cast<double>(scale.nodes) * files_per_node);
    tree = generate_tree(scratch, scale.nodes, std::max<std::size_t>(count, 12));
  }
  const fs::path db_path = scratch / ("edges-" + std::to_string(scale.nodes) + ".db");
  auto opened = Connection::open_read_write(db_path.string());
  check(opened.has_value(), "open");
  // The connection behind its lock as the application keeps its main database, with the
  // automatic checkpoints handed to a thread of their own as the application hands them.
  quorvane::db::SharedConnection shared(std::move(*opened));
  Connection& conn = *shared.lock();
  check(quorvane::db::schema::initialize_db(conn).has_value(), "schema");
  auto beside = quorvane::db::topology::CheckpointsBeside::install(shared);
  check(beside.has_value() && *beside != nullptr, "checkpoints beside");
  check(conn.exec("DELETE FROM taxonomy_entry; INSERT INTO project (id, name, goal_statement) VALUES ('p', 'P', 'g')")
            .has_value(),
        "project");
  check(quorvane::db::project_import::create_repo_connection(conn, "p", tree.string()).has_value(), "repo");

  std::vector<std::string> files;
  floor_walk(fs::canonical(tree).string(), files, 0);
  std::vector<std::string> relative;
  std::vector<std::string> folders;
  const std::string root = fs::canonical(tree).string();
  for (const auto& f : files) {
    relative.push_back(f.substr(root.size() + 1));
    const auto slash = relative.back().rfind('/');
    if (slash != std::string::npos) folders.push_back(relative.back().substr(0, slash));
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

  const auto words = vocabulary(scale.terms);
  std::mt19937 random(42);
  const std::size_t synonyms_per_node =
      scale.nodes * 2 >= scale.terms ? 0 : (scale.terms - scale.nodes * 2) / scale.nodes;
  check(conn.exec("BEGIN").has_value(), "begin");
  // Synonyms come after every name and scope name in the vocabulary.
  std::size_t next_word = scale.nodes * 2;
  std::size_t content_total = 0;
  for (std::size_t i = 0; i < scale.nodes; ++i) {
    const std::string id = "n" + std::to_string(i);
    const std::string name = words[(2 * i) % words.size()];
    const std::string scope = words[(2 * i + 1) % words.size()];
    std::string content;
    while (content.size() < scale.content_bytes) {
      content += (random() % scale.mention_every == 0) ? words[random() % std::min(words.size(), scale.nodes * 2)]
                                      : std::string("lorem");
      content += (random() % 12 == 0) ? ".\n" : " ";
    }
    content_total += content.size();
    check(conn.execute("INSERT INTO context_node (id, project_id, name, type, scope_level, scope_name, content) "
                       "VALUES (?1, 'p', ?2, 'rule', 'feature', ?3, ?4)",
                       id, name, scope, content)
              .has_value(),
          "node");
    for (std::size_t s = 0; s < synonyms_per_node && next_word < words.size(); ++s) {
      check(conn.execute("INSERT INTO taxonomy_entry (project_id, canonical, synonym) VALUES ('p', ?1, ?2)", name,
                         words[next_word++])
                .has_value(),
            "synonym");
    }
    if (synonyms_per_node > 0) {
      check(conn.execute("INSERT INTO taxonomy_entry (project_id, canonical, synonym) VALUES ('p', ?1, ?1)", name)
                .has_value(),
            "synonym");
    }
    std::vector<std::string> patterns;
    if (i % 10 == 0) {
      patterns.push_back(folders[(i / 10) % folders.size()] + "/**");
    } else {
      patterns.push_back(relative[(i * 7) % relative.size()]);
      if (i % 3 == 0) patterns.push_back(relative[(i * 13 + 5) % relative.size()]);
    }
    for (const auto& pattern : patterns) {
      check(conn.execute("INSERT OR IGNORE INTO file_mapping (project_id, glob_pattern, context_node_id) "
                         "VALUES ('p', ?1, ?2)",
                         pattern, id)
                .has_value(),
            "mapping");
    }
  }
  check(conn.exec("COMMIT").has_value(), "commit");
  // The page cache the application gives its main database of this size.
  check(quorvane::db::size_page_cache(conn, quorvane::db::kMainPageCacheBytes).has_value(), "cache");

  // A topology of the same tree, for the bridge signal.
  const quorvane::context_engine::topology::deriver::TopologyDeriver topology;
  check(topology.derive_full(conn, "p", quorvane::context_engine::topology::DeriveTrigger::Manual).has_value(),
        "topology");

  // Floor: the walk and reading the files, and one pass over every content.
  std::size_t floor_bytes = 0;
  const Timing floor_files = timed([&] {
    std::vector<std::string> listed;
    floor_walk(root, listed, 0);
    floor_bytes = read_all(listed);
  });
  std::size_t feeds = 0;
  const Timing floor_contents = timed([&] {
    auto stmt = conn.prepare("SELECT content FROM context_node WHERE project_id = 'p'");
    while (*stmt->step()) {
      const std::string text = *stmt->text(0);
      feeds += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
  });

  quorvane::Result<edges::signal::SignalContext> context;
  const Timing context_ms = timed([&] { context = edges::signal_context::build_signal_context(conn, "p"); });
  check(context.has_value(), "context");
  std::size_t governed = 0;
  for (const auto& [id, set] : context->node_files) governed += set.size();

  const edges::signals::TopologyBridgeSignal bridge;
  const edges::signals::MappingOverlapSignal overlap;
  const edges::signals::ContentReferenceSignal mentions;
  std::size_t counts[3] = {};
  const Timing bridge_ms = best_of_three([&] { counts[0] = bridge.evaluate(*context).candidates.size(); });
  const Timing overlap_ms = best_of_three([&] { counts[1] = overlap.evaluate(*context).candidates.size(); });
  const Timing mentions_ms = best_of_three([&] { counts[2] = mentions.evaluate(*context).candidates.size(); });

  // The main database lock as the application lends it, with every hold timed.
  std::vector<Timing> holds;
  std::vector<HoldSamples> samples;
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  const edges::deriver::WithDb with_db = [&](const std::function<void(Connection&)>& use) {
    auto guard = shared.lock();
    if (sampler) sampler->begin(tid);
    holds.push_back(timed([&] { use(*guard); }));
    if (sampler) samples.push_back(sampler->end());
  };
  const auto deriver = edges::deriver::EdgeDeriver::with_default_signals();
  quorvane::Result<edges::deriver::EdgeDeriveResult> first, second;
  std::vector<Timing> first_holds, second_holds;
  const Timing first_ms = timed(
      [&] { first = deriver.derive_full(with_db, "p", quorvane::context_engine::topology::DeriveTrigger::Manual); });
  check(first.has_value(), "derive");
  first_holds = std::exchange(holds, {});
  const std::vector<HoldSamples> first_samples = std::exchange(samples, {});
  const Timing second_ms = timed(
      [&] { second = deriver.derive_full(with_db, "p", quorvane::context_engine::topology::DeriveTrigger::Manual); });
  check(second.has_value(), "derive again");
  second_holds = std::exchange(holds, {});
  const std::vector<HoldSamples> second_samples = std::exchange(samples, {});
  check(first_holds.size() >= 2 && second_holds.size() >= 2, "a read and a write per derive");
  // The first hold reads; every later one is a write step.
  const auto write_holds = [](const std::vector<Timing>& list) {
    Timing longest, sum;
    double most_cpu = 0;
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (list[i].wall > longest.wall) longest = list[i];
      most_cpu = std::max(most_cpu, list[i].cpu);
      sum.wall += list[i].wall;
      sum.cpu += list[i].cpu;
      sum.queued += list[i].queued;
    }
    return fmt::format("read {:.1f} ms (cpu {:.1f}), write {} steps (longest {:.1f} ms: cpu {:.1f}, waiting for a "
                       "processor {:.1f}, other waits {:.1f}; slept {} times, preempted {}, major faults {}; most cpu in one {:.1f}; "
                       "all {:.1f} ms, cpu {:.1f}, waiting for a processor {:.1f})",
                       list[0].wall, list[0].cpu, list.size() - 1, longest.wall, longest.cpu, longest.queued,
                       std::max(0.0, longest.wall - longest.cpu - longest.queued), longest.slept, longest.preempted,
                       longest.major_faults, most_cpu, sum.wall, sum.cpu, sum.queued);
  };

  // The samples of every write hold over 25 ms and of the longest, when sampled.
  const auto longest_samples = [&](const std::vector<Timing>& list, const std::vector<HoldSamples>& sampled) {
    std::size_t at = 1;
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (list[i].wall > list[at].wall) at = i;
    }
    std::string out;
    for (std::size_t i = 1; i < list.size() && i < sampled.size(); ++i) {
      if (i != at && list[i].wall <= 25) continue;
      out += fmt::format("      step {} held {:.1f} ms (cpu {:.1f}, waiting for a processor {:.1f})\n", i, list[i].wall,
                         list[i].cpu, list[i].queued);
      out += show_samples(sampled[i]);
    }
    return out;
  };

  const EdgeWriteCost write_cost = edge_write_cost(conn, scale.nodes, std::min<std::size_t>(scale.nodes, 5000));
  const auto per_edge = [&](Timing t) {
    const double n = static_cast<double>(std::max<std::size_t>(write_cost.edges, 1));
    return fmt::format("{:6.1f} us (cpu {:6.1f})", t.wall * 1e3 / n, t.cpu * 1e3 / n);
  };

  std::printf(
      "nodes %5zu  content %6.1f MB  terms %zu  files %zu (%zu governed pairs)\n"
      "  context (walk + globs) %s   floor walk+read %s (%.1f MB)\n"
      "  topology_bridge        %s   %zu candidates\n"
      "  mapping_overlap        %s   %zu candidates\n"
      "  content_reference      %s   %zu candidates   floor content pass %s\n"
      "  derive_full first      %s   added %lld below %lld\n"
      "      lock held: %s\n%s"
      "  derive_full again      %s   refreshed %lld\n"
      "      lock held: %s\n%s"
      "  one derived edge written (%zu in one transaction): %s; without the graph journal and stamp %s; "
      "floor (plain insert, no trigger) %s\n",
      scale.nodes, static_cast<double>(content_total) / 1e6, std::min(scale.terms, next_word + synonyms_per_node),
      relative.size(), governed, show(context_ms).c_str(), show(floor_files).c_str(),
      static_cast<double>(floor_bytes) / 1e6, show(bridge_ms).c_str(), counts[0], show(overlap_ms).c_str(), counts[1],
      show(mentions_ms).c_str(), counts[2], show(floor_contents).c_str(), show(first_ms).c_str(),
      static_cast<long long>(first->edges_added), static_cast<long long>(first->candidates_below_threshold),
      write_holds(first_holds).c_str(), longest_samples(first_holds, first_samples).c_str(), show(second_ms).c_str(),
      static_cast<long long>(second->edges_refreshed), write_holds(second_holds).c_str(),
      longest_samples(second_holds, second_samples).c_str(), write_cost.edges, per_edge(write_cost.all).c_str(),
      per_edge(write_cost.untriggered).c_str(), per_edge(write_cost.floor).c_str());
  (void)feeds;
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::logging::set_sink([](quorvane::logging::Record&&) {}, quorvane::logging::Level::Error);
  fs::path tree = QUORVANE_BENCH_SOURCE_ROOT;
  std::vector<std::size_t> node_counts;
  std::size_t terms = 2000;
  std::size_t content_bytes = 5000;
  std::size_t mention_every = 200;
  bool keep = false;
  bool sample_stacks = false;
  double files_per_node = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--tree") tree = argv[i + 1];
    else if (flag == "--nodes") node_counts.push_back(std::strtoull(argv[i + 1], nullptr, 10));
    else if (flag == "--terms") terms = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--content-bytes") content_bytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--files-per-node") files_per_node = std::strtod(argv[i + 1], nullptr);
    else if (flag == "--keep") keep = std::string(argv[i + 1]) != "0";
    else if (flag == "--sample-stacks") sample_stacks = std::string(argv[i + 1]) != "0";
    else if (flag == "--mention-every") mention_every = std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
  }
  if (node_counts.empty()) node_counts = {1000, 5000, 10000};
  const fs::path scratch = fs::temp_directory_path() / ("edges_bench." + std::to_string(::getpid()));
  fs::create_directories(scratch);
  std::optional<StackSampler> sampler;
  if (sample_stacks) sampler.emplace();
  for (std::size_t n : node_counts) {
    run(tree, scratch, {n, terms, content_bytes, mention_every}, files_per_node, sampler ? &*sampler : nullptr);
  }
  sampler.reset();
  if (keep) std::printf("kept %s\n", scratch.c_str());
  else fs::remove_all(scratch);
  std::printf("peak resident set %.1f MB\n", static_cast<double>(peak_kib()) / 1024.0);
  return 0;
}
