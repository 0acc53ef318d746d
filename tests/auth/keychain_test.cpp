#include "auth/keychain.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "auth/storage.h"
#include "shell/programs.h"
#include "support/log_capture.h"
#include "support/token_store.h"

extern char** environ;

namespace quorvane::auth::keychain {
namespace {

// ---- Through the backend seam ------------------------------------------------------------------

// A keychain in memory that counts its calls and fails when told to.
struct MemoryKeychain {
  std::mutex mutex;
  std::map<std::string, Key> items;
  int stores = 0;
  std::optional<QuorvaneError> retrieve_error;
  std::optional<QuorvaneError> store_error;

  KeychainBackend backend() {
    KeychainBackend b;
    b.store = [this](std::string_view service, std::string_view account, const Key& key) -> Status {
      std::lock_guard lock(mutex);
      ++stores;
      if (store_error) return fail(*std::exchange(store_error, std::nullopt));
      items[std::string(service) + "/" + std::string(account)] = key;
      return {};
    };
    b.retrieve = [this](std::string_view service, std::string_view account) -> Result<std::optional<Key>> {
      // A slow keychain widens the window in which concurrent callers find no key.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard lock(mutex);
      if (retrieve_error) return fail(*retrieve_error);
      auto it = items.find(std::string(service) + "/" + std::string(account));
      if (it == items.end()) return std::optional<Key>();
      return std::optional<Key>(it->second);
    };
    b.delete_item = [this](std::string_view service, std::string_view account) -> Status {
      std::lock_guard lock(mutex);
      if (items.erase(std::string(service) + "/" + std::string(account)) == 0) {
        return fail(QuorvaneError::auth("keychain delete failed: no matching entry found"));
      }
      return {};
    };
    return b;
  }
};

TEST(KeyCreationTest, FirstCallCreatesTheKeyAndLaterCallsReturnIt) {
  MemoryKeychain keychain;
  auto first = get_or_create_key_with_backend(keychain.backend(), kService, kAccount);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(keychain.stores, 1);
  EXPECT_EQ(keychain.items.at("quorvane/auth-encryption-key"), *first);
  EXPECT_NE(*first, Key{});
  auto second = get_or_create_key_with_backend(keychain.backend(), kService, kAccount);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(keychain.stores, 1);
}

TEST(KeyCreationTest, ConcurrentCallersOnAnEmptyKeychainShareOneKey) {
  MemoryKeychain keychain;
  const KeychainBackend backend = keychain.backend();
  std::vector<std::optional<Key>> keys(8);
  std::vector<std::thread> threads;
  for (auto& slot : keys) {
    threads.emplace_back([&] {
      if (auto key = get_or_create_key_with_backend(backend, kService, kAccount)) slot = *key;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(keychain.stores, 1);
  for (const auto& key : keys) EXPECT_EQ(key, keys.front());
  EXPECT_TRUE(keys.front());
}

TEST(KeyCreationTest, FailuresCreateNothingAndAFailedStoreIsTriedAfresh) {
  MemoryKeychain keychain;
  keychain.retrieve_error = QuorvaneError::auth("keychain retrieve failed: locked");
  auto refused = get_or_create_key_with_backend(keychain.backend(), kService, kAccount);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "auth error: keychain retrieve failed: locked");
  EXPECT_EQ(keychain.stores, 0);

  keychain.retrieve_error.reset();
  keychain.store_error = QuorvaneError::auth("keychain store failed: no space");
  auto failed = get_or_create_key_with_backend(keychain.backend(), kService, kAccount);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "auth error: keychain store failed: no space");
  EXPECT_TRUE(keychain.items.empty());
  auto retried = get_or_create_key_with_backend(keychain.backend(), kService, kAccount);
  ASSERT_TRUE(retried);
  EXPECT_EQ(keychain.stores, 2);
  EXPECT_EQ(keychain.items.at("quorvane/auth-encryption-key"), *retried);
}

TEST(KeyCreationTest, OnlyThirtyTwoBytesMakeAKey) {
  EXPECT_TRUE(key_from_bytes(std::string(32, 'k')));
  for (std::size_t length : {0u, 16u, 31u, 33u}) {
    auto refused = key_from_bytes(std::string(length, 'k'));
    ASSERT_FALSE(refused) << length;
    EXPECT_EQ(refused.error().display(),
              fmt::format("auth error: keychain key has invalid length: expected 32, got {}", length));
  }
}

// ---- The system keychain without a Secret Service ----------------------------------------------

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr std::string_view kKeyFileWarning =
    "no Secret Service can keep the token key; it is kept in a file, so the stored tokens are protected only by file "
    "permissions";

TEST(KeyFileFallbackTest, WithoutASecretServiceTheKeyLivesInAPrivateFile) {
  testing::KeyFileHome home;
  testing::LogCapture logs;
  auto key = get_or_create_key();
  ASSERT_TRUE(key) << key.error();
  ASSERT_EQ(key_file_path(), home.key_file());
  EXPECT_EQ(read_all(home.key_file()), std::string(reinterpret_cast<const char*>(key->data()), key->size()));
  EXPECT_EQ(mode_of(home.key_file()), 0600);
  EXPECT_EQ(mode_of(home.key_file().parent_path()), 0700);
  EXPECT_FALSE(std::filesystem::exists(home.key_file().parent_path() / "auth.db"));

  auto again = get_or_create_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  auto warnings = logs.find(kKeyFileWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].field("file"), home.key_file().string());

  ASSERT_TRUE(delete_key_from_keychain(kService, kAccount));
  EXPECT_FALSE(std::filesystem::exists(home.key_file()));
  auto missing = delete_key_from_keychain(kService, kAccount);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "auth error: keychain delete failed: no matching entry found");
}

// A display but no session bus and no dbus-launch to start one (SSH with X forwarding, a
// minimal desktop): GIO's attempt to spawn dbus-launch fails, and that is no Secret Service.
TEST(KeyFileFallbackTest, ADisplayWithoutASessionBusUsesTheKeyFile) {
  testing::KeyFileHome home;
  const std::filesystem::path no_programs = home.isolated.root / "empty-bin";
  std::filesystem::create_directories(no_programs);
  home.isolated.env.unset("DBUS_SESSION_BUS_ADDRESS");
  home.isolated.env.set("DISPLAY", ":97");
  home.isolated.env.set("PATH", no_programs.string());
  testing::LogCapture logs;

  auto key = get_or_create_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(read_all(home.key_file()), std::string(reinterpret_cast<const char*>(key->data()), key->size()));
  EXPECT_EQ(mode_of(home.key_file()), 0600);
  EXPECT_EQ(mode_of(home.key_file().parent_path()), 0700);
  auto again = get_or_create_key();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *key);
  auto warnings = logs.find(kKeyFileWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].field("file"), home.key_file().string());
}

TEST(KeyFileFallbackTest, AKeyFileOfTheWrongLengthIsReportedAndKept) {
  testing::KeyFileHome home;
  std::filesystem::create_directories(home.key_file().parent_path());
  std::ofstream(home.key_file(), std::ios::binary) << std::string(16, 'x');
  auto refused = get_or_create_key();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "auth error: keychain key has invalid length: expected 32, got 16");
  EXPECT_EQ(read_all(home.key_file()), std::string(16, 'x'));
}

// ---- A real Secret Service -----------------------------------------------------------------------

// A D-Bus session with an unlocked GNOME keyring, started for one test and gone with it; this
// process talks to it through DBUS_SESSION_BUS_ADDRESS.
class KeyringSession {
 public:
  // Without `login_collection` the keyring daemon starts without unlocking anything, so its
  // default alias names a login collection that does not exist.
  explicit KeyringSession(testing::IsolatedHome& home, bool login_collection = true) {
    std::filesystem::create_directories(home.runtime);
    std::filesystem::permissions(home.runtime, std::filesystem::perms::owner_all);
    home.env.unset("DISPLAY");
    home.env.unset("WAYLAND_DISPLAY");
    home.env.unset("DBUS_SESSION_BUS_ADDRESS");
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* script =
        login_collection
            ? "printf quorvane-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
              "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"
            : "gnome-keyring-daemon --components=secrets </dev/null >/dev/null 2>&1; "
              "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null";
    char* argv[] = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), const_cast<char*>("sh"),
                    const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "dbus-run-session", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    if (spawned != 0) {
      pid_ = -1;
      ::close(from_child[0]);
      return;
    }
    std::string line;
    char c;
    pollfd fd{from_child[0], POLLIN, 0};
    while (::poll(&fd, 1, 20'000) > 0 && ::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(from_child[0]);
    address_ = line;
  }

  ~KeyringSession() {
    if (input_ >= 0) ::close(input_);  // ends the session: its bus and keyring go with it
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string address_;
};

std::string secret_tool(const std::string& args, const std::string& input = "") {
  const std::string command = "printf '" + input + "' | secret-tool " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
      ASSERT_TRUE(shell::find_program(program)) << program << " is missing: run scripts/setup";
    }
    session = std::make_unique<KeyringSession>(home);
    ASSERT_FALSE(session->address().empty()) << "the keyring session did not start";
    home.env.set("DBUS_SESSION_BUS_ADDRESS", session->address());
  }
  void TearDown() override { session.reset(); }

  testing::IsolatedHome home;
  std::unique_ptr<KeyringSession> session;
};

// One session for all of it: GIO keeps one session-bus connection per process.
TEST_F(SecretServiceKeychainTest, TheKeyIsAKeyringItemOfItsRawBytes) {
  // An item of another length, written by another program, is refused and left alone.
  secret_tool("store --label=quorvane service quorvane account auth-encryption-key", "0123456789abcdef");
  ASSERT_EQ(secret_tool("lookup service quorvane account auth-encryption-key"), "0123456789abcdef");
  auto refused = get_or_create_key();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "auth error: keychain key has invalid length: expected 32, got 16");
  EXPECT_EQ(secret_tool("lookup service quorvane account auth-encryption-key"), "0123456789abcdef");
  ASSERT_TRUE(delete_key_from_keychain(kService, kAccount));
  EXPECT_EQ(secret_tool("lookup service quorvane account auth-encryption-key"), "");

  testing::LogCapture logs;
  auto key = get_or_create_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(secret_tool("lookup service quorvane account auth-encryption-key"),
            std::string(reinterpret_cast<const char*>(key->data()), key->size()));
  EXPECT_FALSE(std::filesystem::exists(home.home / ".quorvane" / "auth-encryption-key"));
  EXPECT_FALSE(logs.contains(kKeyFileWarning));
  auto again = get_or_create_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);

  ASSERT_TRUE(delete_key_from_keychain(kService, kAccount));
  EXPECT_EQ(secret_tool("lookup service quorvane account auth-encryption-key"), "");
  auto missing = delete_key_from_keychain(kService, kAccount);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "auth error: keychain delete failed: no matching entry found");
}

// A keyring daemon that answers but whose default alias names no collection ("Object does not
// exist at path …/collection/login") cannot keep the item: the key goes to the private key file
// and tokens stored under it read back. Run in a process of its own, since GIO keeps one
// session-bus connection per process and another test's session may have come first.
TEST(KeyringWithoutLoginCollectionTest, AFailedStoreFallsBackToThePrivateKeyFile) {
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
    ASSERT_TRUE(shell::find_program(program)) << program << " is missing: run scripts/setup";
  }
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The checks run in a lambda so the session and the folders are gone before the exit.
  auto check = []() -> int {
    testing::IsolatedHome home;
    KeyringSession session(home, /*login_collection=*/false);
    if (session.address().empty()) {
      std::fputs("the keyring session did not start\n", stderr);
      return 3;
    }
    home.env.set("DBUS_SESSION_BUS_ADDRESS", session.address());
    const std::filesystem::path file = home.home / ".quorvane" / "auth-encryption-key";
    auto key = get_or_create_key();
    if (!key) {
      std::fprintf(stderr, "no key: %s\n", key.error().display().c_str());
      return 4;
    }
    if (read_all(file) != std::string(reinterpret_cast<const char*>(key->data()), key->size()) ||
        mode_of(file) != 0600 || mode_of(file.parent_path()) != 0700) {
      std::fputs("the key file is missing, differs or is not private\n", stderr);
      return 5;
    }
    auto again = get_or_create_key();
    if (!again || *again != *key) {
      std::fputs("a second call did not find the same key\n", stderr);
      return 6;
    }
    db::Connection conn = testing::open_token_db(home.root / "auth.db");
    const std::string token = "session-token-after-fallback";
    auto stored = storage::store_token(conn, storage::kSessionType, token, std::nullopt, *again);
    auto read = storage::retrieve_token(conn, storage::kSessionType, *get_or_create_key());
    if (!stored || !read || !*read || (*read)->token != token) {
      std::fputs("the token did not read back\n", stderr);
      return 7;
    }
    return 0;
  };
  EXPECT_EXIT(std::_Exit(check()), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace quorvane::auth::keychain
