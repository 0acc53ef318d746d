#include "api/local_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_dir.h"

namespace quorvane::api::local_token {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::TempDir;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, const std::string& content, unsigned mode) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

bool is_token(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

const std::string kValid = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Points HOME at a fresh directory for one test.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", saved_home_.c_str(), 1); }

  fs::path dir() const { return home_.path() / ".quorvane"; }
  fs::path file() const { return dir() / kTokenFileName; }

  TempDir home_;
  std::string saved_home_;
};

TEST_F(HomeFixture, FirstStartCreatesPrivateDirectoryAndFile) {
  auto token = new_token();
  ASSERT_TRUE(token) << token.error();
  EXPECT_TRUE(is_token(*token));
  EXPECT_EQ(read(file()), *token);  // no line end
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(dir() / "local-api.token.tmp"));
}

// The token lasts one run: a valid token an earlier run left (or anything else the file holds)
// is replaced at every start, so an address or token taken from an earlier run opens nothing.
TEST_F(HomeFixture, EveryStartWritesANewToken) {
  const std::string contents[] = {kValid, kValid + "\n", "", "not a token"};
  std::vector<std::string> seen;
  for (const auto& content : contents) {
    fs::create_directories(dir());
    ::chmod(dir().c_str(), 0755);
    write(file(), content, 0644);
    auto token = new_token();
    ASSERT_TRUE(token) << token.error();
    EXPECT_TRUE(is_token(*token));
    EXPECT_NE(*token, kValid);
    EXPECT_EQ(read(file()), *token);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(dir()), 0700u);
    for (const auto& earlier : seen) EXPECT_NE(*token, earlier);
    seen.push_back(*token);
  }
}

// A secret kept from one start to the next (the hook secret) is read back while it is valid.
TEST_F(HomeFixture, ValidSecretIsReusedAndFileLeftUntouched) {
  const std::string contents[] = {
      kValid, kValid + "\n", "  \t" + kValid + "\r\n",
      "\xC2\xA0" + kValid + "\xE3\x80\x80",  // no-break space and ideographic space are white space
  };
  for (const auto& content : contents) {
    fs::create_directories(dir());
    ::chmod(dir().c_str(), 0755);
    write(file(), content, 0644);
    auto token = ensure_secret_file_in(dir(), kTokenFileName);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, kValid);
    EXPECT_EQ(read(file()), content);
    // Nothing was written, so the file and its folder keep their modes.
    EXPECT_EQ(mode_of(file()), 0644u);
  }
}

TEST_F(HomeFixture, InvalidContentIsReplacedAndEveryWriteTightensModes) {
  std::string upper = kValid;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string contents[] = {
      upper,
      kValid.substr(1),
      kValid + "0",
      "",
      "   \n",
      kValid.substr(1) + "g",
      kValid.substr(2) + "\xC3\x28",
      kValid + "\xFF",
  };
  for (const auto& content : contents) {
    fs::create_directories(dir());
    ::chmod(dir().c_str(), 0755);
    write(file(), content, 0644);
    auto token = ensure_secret_file_in(dir(), kTokenFileName);
    ASSERT_TRUE(token) << token.error();
    EXPECT_TRUE(is_token(*token));
    EXPECT_EQ(read(file()), *token);
    EXPECT_EQ(mode_of(file()), 0600u) << "content " << content;
    EXPECT_EQ(mode_of(dir()), 0700u);
  }
}

TEST(LocalTokenTest, NewTokenInCreatesMissingDirectories) {
  TempDir root;
  fs::path dir = root.path() / "a" / "b";
  auto token = new_token_in(dir);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(read(dir / kTokenFileName), *token);
  EXPECT_EQ(mode_of(dir / kTokenFileName), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(LocalTokenTest, WriteFailureIsAnIoErrorAndLeavesNoTemporaryFile) {
  TempDir root;
  // A non-empty directory where the file should be: unreadable as a token, and not replaceable.
  fs::create_directories(root.path() / kTokenFileName / "inside");
  auto token = new_token_in(root.path());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(root.path() / "local-api.token.tmp"));
}

}  // namespace
}  // namespace quorvane::api::local_token
