// The first-pass scan against a floor that walks the same tree and reads the same bytes.
//
//   scan_bench [--files N] [--runs R] [--tree PATH]... [--generate PATH]
//
// Without --tree it generates a repository of N files (default 20,000: sources, manifests,
// documentation, configuration, schemas, templates, workflows) in a scratch folder, removed at
// the end; --generate writes it to PATH and keeps it, without measuring. For each tree it prints the scan's best and
// median time over R runs (default 5, after one warm-up), the floor's (a recursive readdir walk of the directories the
// scan enters, plus reading of the files the scan took findings from, each up to the bytes the scan reads of it), `find
// -type f` plus `cat` of those files as a second floor, the ratio, the findings, and the growth of the resident set's
// peak over the scans.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "logging/log.h"
#include "repo/ignore_rules.h"
#include "scan/scanner.h"

namespace {

namespace fs = std::filesystem;
namespace ps = quorvane::scan;
using Clock = std::chrono::steady_clock;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A monorepo of `files` files: packages with sources, manifests, docs and configuration.
void generate(const fs::path& root, int files) {
  write_file(root / "README.md", "# Generated\n\n## Overview\n\nA generated repository.\n");
  write_file(root / "package.json",
             R"({"name":"root","private":true,"devDependencies":{"turbo":"1","typescript":"5"}})");
  write_file(root / ".gitignore", "dist/\n*.log\n");
  write_file(root / ".github/workflows/ci.yml", "on: push\njobs:\n  test:\n    runs-on: ubuntu-latest\n");
  write_file(root / ".env.example", "DATABASE_URL=\nPORT=3000\n");
  write_file(root / "docs/architecture.md", std::string(20000, 'a'));
  int written = 5;
  const std::string source(1500, 's');
  for (int p = 0; written < files; ++p) {
    const fs::path package = root / "packages" / ("pkg" + std::to_string(p));
    write_file(package / "package.json",
               R"({"name":"pkg)" + std::to_string(p) + R"(","dependencies":{"react":"18","zod":"3"}})");
    write_file(package / "README.md", "# Package\n\n" + std::string(3000, 'r'));
    write_file(package / "tsconfig.json", R"({"compilerOptions":{"strict":true}})");
    write_file(package / "src/index.ts", source);
    write_file(package / "db/schema.sql", "CREATE TABLE t (id int);\n");
    written += 5;
    for (int d = 0; d < 8 && written < files; ++d) {
      for (int f = 0; f < 12 && written < files; ++f, ++written) {
        const char* extensions[] = {".ts", ".tsx", ".rs", ".py", ".go", ".json"};
        write_file(package / "src" / ("module" + std::to_string(d)) / ("file" + std::to_string(f) + extensions[f % 6]),
                   source);
      }
    }
  }
}

// The files the scan read, with the most bytes it reads of each.
std::vector<std::pair<fs::path, std::size_t>> files_read(const fs::path& root, const ps::ScanResult& result) {
  std::vector<std::pair<fs::path, std::size_t>> files;
  std::set<std::string> seen;
  auto add = [&](const std::string& relative, std::size_t bytes) {
    if (!relative.empty() && seen.insert(relative).second) files.emplace_back(root / relative, bytes);
  };
  add(".gitignore", ps::kMaxGitignoreBytes);
  for (const auto& item : result.items) {
    std::size_t bytes = 0;
    if (item.category == "tech_stack" && item.title.starts_with("Node.js")) bytes = 4 << 20;
    if (item.category == "config") bytes = 2000 * 4;
    if (item.category == "schema" || item.category == "environment" || item.category == "ci") bytes = 4000 * 4;
    if (item.category == "doc" || item.category == "architecture" || item.category == "spec") bytes = 80000 * 4;
    if (bytes) add(item.source_path, bytes);
  }
  return files;
}

std::size_t read_up_to(const fs::path& path, std::size_t bytes, std::vector<char>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  buffer.resize(std::max(buffer.size(), bytes));
  std::size_t total = 0;
  while (total < bytes) {
    ssize_t got = ::read(fd, buffer.data() + total, bytes - total);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return total;
}

// The walk a `find` does: every directory once, each entry's type from the listing.
std::size_t walk(const fs::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) return 0;
  std::size_t entries = 0;
  std::vector<fs::path> subdirs;
  while (const dirent* entry = ::readdir(stream)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    ++entries;
    if (entry->d_type == DT_DIR && !quorvane::repo::is_default_ignore_dir(name)) subdirs.push_back(dir / entry->d_name);
  }
  ::closedir(stream);
  for (const auto& sub : subdirs) entries += walk(sub);
  return entries;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Processor time of this thread (user and system), which moves less than wall time on a busy
// machine.
double cpu_millis() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double shell_floor(const fs::path& root, const std::vector<std::pair<fs::path, std::size_t>>& files) {
  const fs::path list = fs::temp_directory_path() / ("scan-bench-list-" + std::to_string(::getpid()));
  {
    std::ofstream out(list);
    for (const auto& [path, bytes] : files) {
      if (fs::is_regular_file(path)) out << path.string() << '\0';
    }
  }
  const std::string command =
      "find '" + root.string() + "' -type f > /dev/null && xargs -0 cat < '" + list.string() + "' > /dev/null";
  auto started = Clock::now();
  int status = std::system(command.c_str());
  double elapsed = millis(Clock::now() - started);
  fs::remove(list);
  return status == 0 ? elapsed : -1;
}

void measure(const fs::path& root, int runs) {
  reset_peak_rss();
  const long rss_before = status_kib("VmRSS:");
  auto warm = ps::scan_pass1(root);
  if (!warm) {
    std::printf("%s: scan failed: %s\n", root.c_str(), warm.error().display().c_str());
    return;
  }
  const auto files = files_read(root, *warm);
  std::vector<char> buffer;

  // Scan and floor runs alternate, so both see the same load on a shared machine.
  std::vector<double> scans;
  std::vector<double> scan_cpu;
  std::vector<double> floors;
  std::vector<double> floor_cpu;
  std::size_t items = 0;
  std::size_t entries = 0;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto started = Clock::now();
    double cpu = cpu_millis();
    auto result = ps::scan_pass1(root);
    scans.push_back(millis(Clock::now() - started));
    scan_cpu.push_back(cpu_millis() - cpu);
    items = result ? result->items.size() : 0;

    started = Clock::now();
    cpu = cpu_millis();
    entries = walk(root);
    bytes = 0;
    for (const auto& [path, limit] : files) bytes += read_up_to(path, limit, buffer);
    floors.push_back(millis(Clock::now() - started));
    floor_cpu.push_back(cpu_millis() - cpu);
  }
  const long peak = status_kib("VmHWM:");
  const double shell = shell_floor(root, files);

  for (auto* series : {&scans, &floors, &scan_cpu, &floor_cpu}) std::sort(series->begin(), series->end());
  std::printf("%s\n", root.c_str());
  std::printf("  entries walked by the floor %zu, files read %zu (%zu bytes), findings %zu\n", entries, files.size(),
              bytes, items);
  std::printf("  scan   best %8.1f ms  median %8.1f ms\n", scans.front(), scans[scans.size() / 2]);
  std::printf("  floor  best %8.1f ms  median %8.1f ms  (readdir walk + reads)\n", floors.front(),
              floors[floors.size() / 2]);
  std::printf("  find + cat   %8.1f ms\n", shell);
  std::printf("  processor time: scan best %.1f ms, floor best %.1f ms\n", scan_cpu.front(), floor_cpu.front());
  std::printf("  ratio (best scan / best floor) wall %.2f, processor %.2f\n", scans.front() / floors.front(),
              scan_cpu.front() / floor_cpu.front());
  std::printf("  resident set: before the first scan %ld KiB, peak over the scans %ld KiB, growth %ld KiB\n",
              rss_before, peak, peak - rss_before);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000;
  int runs = 5;
  std::vector<fs::path> trees;
  fs::path generate_only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--tree" && i + 1 < argc) {
      trees.emplace_back(argv[++i]);
    } else if (arg == "--generate" && i + 1 < argc) {
      generate_only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: scan_bench [--files N] [--runs R] [--tree PATH]... [--generate PATH]\n");
      return 2;
    }
  }
  // The scan's log events are not part of what is measured.
  quorvane::logging::set_sink([](quorvane::logging::Record&&) {}, quorvane::logging::Level::Error);

  if (!generate_only.empty()) {
    generate(generate_only, files);
    return 0;
  }
  fs::path scratch;
  if (trees.empty()) {
    std::string pattern = (fs::temp_directory_path() / "scan-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    scratch = pattern;
    auto started = Clock::now();
    generate(scratch, files);
    std::printf("generated %d files in %.0f ms\n", files, millis(Clock::now() - started));
    trees.push_back(scratch);
  }
  for (const auto& tree : trees) measure(tree, runs);
  if (!scratch.empty()) fs::remove_all(scratch);
  return 0;
}
