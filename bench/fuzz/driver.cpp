// A small stand-in for libFuzzer's main, so that the fuzz targets build with any compiler: it
// runs every file of the seed corpus through LLVMFuzzerTestOneInput, then random mutations of
// them (bit flips, inserted and deleted bytes, bytes that matter to the parsers, splices of two
// inputs) until the time is up. The run is repeatable: the seed fixes every mutation.
//
//   <target> [--seconds N] [--seed S] [--max-len L] CORPUS_DIR_OR_FILE...
//
// A crash (an abort, a trap, a bad access) writes the input that caused it to
// "crash-<target>" in the working folder before the process dies, so it can be replayed:
// `<target> crash-<target>` runs just that file.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The input being run, for the crash handler.
const std::string* current_input = nullptr;
char crash_path[512];

void on_crash(int signal_number) {
  if (current_input != nullptr) {
    int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, current_input->data(), current_input->size());
      (void)ignored;
      ::close(fd);
    }
    static const char message[] = "fuzz: crashing input written to ";
    ssize_t ignored = ::write(2, message, sizeof(message) - 1);
    ignored = ::write(2, crash_path, std::strlen(crash_path));
    ignored = ::write(2, "\n", 1);
    (void)ignored;
  } else {
    static const char message[] = "fuzz: crashed outside any input\n";
    ssize_t ignored = ::write(2, message, sizeof(message) - 1);
    (void)ignored;
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void run(const std::string& input) {
  current_input = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  current_input = nullptr;
}

std::vector<std::string> load_corpus(const std::vector<std::string>& places) {
  std::vector<std::string> corpus;
  auto load = [&](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (const auto& place : places) {
    std::error_code ec;
    if (std::filesystem::is_directory(place, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(place)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& file : files) load(file);
    } else if (std::filesystem::is_regular_file(place, ec)) {
      load(place);
    } else {
      std::fprintf(stderr, "fuzz: no such corpus: %s\n", place.c_str());
    }
  }
  return corpus;
}

// Bytes that open, close or separate something in the formats under test.
constexpr char kSpecial[] = "[]{}\"'\\#=,:.\n\r\t <>-!`\x00\x01\x7f\xc3\xa9\xef\xbb\xbf";

std::string mutate(std::string input, const std::vector<std::string>& corpus, std::mt19937_64& random,
                   std::size_t max_len) {
  auto pick = [&](std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(random() % bound); };
  const int rounds = 1 + static_cast<int>(pick(4));
  for (int round = 0; round < rounds; ++round) {
    switch (pick(6)) {
      case 0:  // flip a bit
        if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // insert a byte that matters
        input.insert(pick(input.size() + 1), 1, kSpecial[pick(sizeof(kSpecial) - 1)]);
        break;
      case 2:  // insert any byte
        input.insert(pick(input.size() + 1), 1, static_cast<char>(pick(256)));
        break;
      case 3:  // delete a run
        if (!input.empty()) {
          std::size_t at = pick(input.size());
          input.erase(at, 1 + pick(std::min<std::size_t>(16, input.size() - at)));
        }
        break;
      case 4:  // repeat a run
        if (!input.empty()) {
          std::size_t at = pick(input.size());
          std::size_t length = 1 + pick(std::min<std::size_t>(32, input.size() - at));
          input.insert(at, input.substr(at, length));
        }
        break;
      case 5:  // splice in a piece of another input
        if (!corpus.empty()) {
          const std::string& other = corpus[pick(corpus.size())];
          if (!other.empty()) {
            std::size_t from = pick(other.size());
            input.insert(pick(input.size() + 1), other.substr(from, 1 + pick(other.size() - from)));
          }
        }
        break;
    }
  }
  if (input.size() > max_len) input.resize(max_len);
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  uint64_t seed = 1;
  std::size_t max_len = 4096;
  std::vector<std::string> places;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--max-len" && i + 1 < argc) {
      max_len = std::strtoull(argv[++i], nullptr, 10);
    } else {
      places.push_back(arg);
    }
  }
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  std::snprintf(crash_path, sizeof(crash_path), "crash-%s", name.c_str());
  for (int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::signal(signal_number, on_crash);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  std::vector<std::string> corpus = load_corpus(places);
  if (corpus.empty()) corpus.emplace_back();
  for (const auto& input : corpus) run(input);

  std::mt19937_64 random(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t runs = corpus.size();
  std::string previous = corpus.front();
  while (std::chrono::steady_clock::now() < deadline) {
    // Mostly from the seeds, sometimes building on the last mutant.
    const std::string& base = random() % 4 == 0 ? previous : corpus[random() % corpus.size()];
    previous = mutate(base, corpus, random, max_len);
    run(previous);
    ++runs;
  }
  std::printf("fuzz %s: %zu inputs (%zu seeds), seed %llu, no crash\n", name.c_str(), runs, corpus.size(),
              static_cast<unsigned long long>(seed));
  return 0;
}
