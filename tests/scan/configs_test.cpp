#include "scan/configs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "scan/scan_fixture.h"

namespace quorvane::scan::stages {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::scan_fixture::find_item;
using testing::scan_fixture::mkdir;
using testing::scan_fixture::paths_of;
using testing::scan_fixture::put;

Items configs_of(const fs::path& root, std::string_view gitignore = "", const repo::IgnoreSet& extra = {}) {
  Items items;
  EXPECT_TRUE(scan_configs(repo::RepoRoot(root), repo::build_ignore_set(extra), GitignoreRules::parse(gitignore), items));
  return items;
}

TEST(ConfigStage, PreviewIsTheFirstCharacters) {
  TempDir dir;
  put(dir.path(), "tsconfig.json", std::string(3000, 'a'));
  std::string wide;
  for (int i = 0; i < 2500; ++i) wide += "\xC3\xA9";
  put(dir.path(), "wide/vite.config.ts", wide);
  auto items = configs_of(dir.path());
  const auto* ts = find_item(items, "tsconfig.json");
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->title, "tsconfig.json");
  EXPECT_EQ(ts->content, R"({"content":")" + std::string(2000, 'a') + R"(","file":"tsconfig.json"})");
  const auto* vite = find_item(items, "wide/vite.config.ts");
  ASSERT_TRUE(vite);
  EXPECT_EQ(json::parse(vite->content)["content"].get<std::string>().size(), 4000u) << "2000 characters, not bytes";
}

TEST(ConfigStage, WhichNamesCount) {
  TempDir dir;
  put(dir.path(), "dockerfile");
  put(dir.path(), "dockerfile.dev");
  put(dir.path(), "Dockerfile.");
  put(dir.path(), "Dockerfile.prod");
  put(dir.path(), "Makefile");
  put(dir.path(), "makefile");
  put(dir.path(), "TSCONFIG.JSON");
  mkdir(dir.path(), "tsconfig.json/inner");
  put(dir.path(), ".devcontainer/devcontainer.json");
  put(dir.path(), "a/b/c/d/e/f/g/h/pytest.ini");
  put(dir.path(), "a/b/c/d/e/f/g/h/i/pytest.ini");
  put(dir.path(), "node_modules/pkg/tsconfig.json");
  put(dir.path(), ".codex/Makefile");
  auto items = configs_of(dir.path());
  std::vector<std::string> paths = paths_of(items);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths,
            (std::vector<std::string>{".devcontainer/devcontainer.json", "Dockerfile.", "Dockerfile.prod", "Makefile",
                                      "TSCONFIG.JSON", "a/b/c/d/e/f/g/h/pytest.ini", "dockerfile", "makefile"}));
}

TEST(ConfigStage, UnreadableFileStillCounts) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  auto path = put(dir.path(), "docker-compose.yml", "services: {}");
  fs::permissions(path, fs::perms::none);
  auto items = configs_of(dir.path());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].content, R"({"content":"","file":"docker-compose.yml"})");
}

TEST(ConfigStage, FilesTheRootGitignoreListsAreLeftOut) {
  TempDir dir;
  put(dir.path(), "infra/terraform.tfvars", "password = \"hunter2\"");
  put(dir.path(), "infra/variables.tf");
  put(dir.path(), "local/Dockerfile.dev");
  put(dir.path(), "secrets/.mcp.json");
  auto items = configs_of(dir.path(), "*.tfvars\n/local/Dockerfile.*\nsecrets/\n");
  EXPECT_EQ(paths_of(items), std::vector<std::string>{"infra/variables.tf"});
}

TEST(ConfigStage, SecretsAreRedacted) {
  struct Case {
    const char* label;
    std::string text;
    std::string redacted;
  };
  const Case cases[] = {
      {"JSON header", R"({"headers": {"Authorization": "Bearer abc.def-123"}, "url": "http://x"})",
       R"({"headers": {"Authorization": "[redacted]"}, "url": "http://x"})"},
      {"JSON env, nested values and keys kept",
       R"({"env": {"API_KEY": "k1", "LIST": ["a", "b"], "N": 3}, "command": "run"})",
       R"({"env": {"API_KEY": "[redacted]", "LIST": ["[redacted]", "[redacted]"], "N": 3}, "command": "run"})"},
      {"authorization object", R"({"authorization": {"type": "t", "token": "x"}})",
       R"({"authorization": {"type": "[redacted]", "token": "[redacted]"}})"},
      {"cut inside the secret", R"({"headers":{"Authorization":"Bearer abcdef)",
       R"({"headers":{"Authorization":"[redacted])"},
      {"escaped quote", R"({"env":{"K":"a\"b"},"x":"y"})", R"({"env":{"K":"[redacted]"},"x":"y"})"},
      {"comment", "{\n// \"env\": {\"A\": \"1\"}\n\"env\": {\"A\": \"2\"}}",
       "{\n// \"env\": {\"A\": \"1\"}\n\"env\": {\"A\": \"[redacted]\"}}"},
      {"YAML header", "headers:\n  Authorization: Bearer abc123\nother: 1\n",
       "headers:\n  Authorization: [redacted]\nother: 1\n"},
      {"TOML inline table", "http_headers = { Authorization = \"Bearer abc\" }\n",
       "http_headers = { Authorization = \"[redacted]\" }\n"},
      {"shell", "curl -H 'Authorization: token xyz' -H \"X: Bearer qqq\"\n",
       "curl -H 'Authorization: [redacted]' -H \"X: Bearer [redacted]\"\n"},
      {"docker-compose environment list",
       "services:\n  db:\n    image: postgres:16\n    environment:\n      - POSTGRES_USER=app\n"
       "      - \"API_KEY=sk-live-1\"\n      - DEBUG\n      - FROM_HOST=${HOST_VALUE}\n    ports:\n      - \"5432:5432\"\n",
       "services:\n  db:\n    image: postgres:16\n    environment:\n      - POSTGRES_USER=[redacted]\n"
       "      - \"API_KEY=[redacted]\"\n      - DEBUG\n      - FROM_HOST=${HOST_VALUE}\n    ports:\n      - \"5432:5432\"\n"},
      {"docker-compose environment map, comments and CRLF kept",
       "  environment:\r\n    DB_PASSWORD: hunter2 # local only\r\n    DB_NAME: \"shop\"\r\n\r\n    EMPTY:\r\n  volumes: []\r\n",
       "  environment:\r\n    DB_PASSWORD: [redacted] # local only\r\n    DB_NAME: \"[redacted]\"\r\n\r\n    EMPTY:\r\n  volumes: []\r\n"},
      {"inline environment", "    environment: [A=1, B=two]\n    env: {TOKEN: abc, N: 2, Q: \"x y\"}\n",
       "    environment: [A=[redacted], B=[redacted]]\n    env: {TOKEN: [redacted], N: [redacted], Q: \"[redacted]\"}\n"},
      {"secret-named YAML keys anywhere", "db:\n  password: 'p@ss'\n  host: localhost\nstripe_secret_key: sk_1\n",
       "db:\n  password: '[redacted]'\n  host: localhost\nstripe_secret_key: [redacted]\n"},
      {"INI, TOML and dotenv forms",
       "[client]\npassword = s3cret\nuser = app\nclient_secret = \"abc\"\nexport GITHUB_TOKEN=ghp_x\nSIGNING-KEY=k\n",
       "[client]\npassword = [redacted]\nuser = app\nclient_secret = \"[redacted]\"\nexport GITHUB_TOKEN=[redacted]\n"
       "SIGNING-KEY=[redacted]\n"},
      {"TOML environment tables, up to the next table",
       "app = \"shop\"\n[env]\n  PORT = \"8080\"\n  STRIPE = 'sk_live_1' # prod\n  FROM = \"${HOST_VALUE}\"\n[http_service]\n"
       "internal_port = 8080\n[build.environment]\nNODE_VERSION = 18\n[context.production.env]\nHOOK=abc\n",
       "app = \"shop\"\n[env]\n  PORT = \"[redacted]\"\n  STRIPE = '[redacted]' # prod\n  FROM = \"${HOST_VALUE}\"\n"
       "[http_service]\ninternal_port = 8080\n[build.environment]\nNODE_VERSION = [redacted]\n[context.production.env]\n"
       "HOOK=[redacted]\n"},
      {"references and empty values stay", "api_key: ${API_KEY}\ntoken: $TOKEN\npassword:\nsecret: \"\"\n",
       "api_key: ${API_KEY}\ntoken: $TOKEN\npassword:\nsecret: \"\"\n"},
      {"keys that say where a secret is kept stay", "password_file: /run/secrets/db\nTOKEN_URL=https://auth.example/t\n",
       "password_file: /run/secrets/db\nTOKEN_URL=https://auth.example/t\n"},
      {"credentials inside a command line",
       "    command: redis-server --requirepass hunter2\n      - run: echo \"TOKEN=abc\" >> $GITHUB_ENV\n",
       "    command: redis-server --requirepass [redacted]\n      - run: echo \"TOKEN=[redacted]\" >> $GITHUB_ENV\n"},
      {"nothing secret", R"({"compilerOptions": {"strict": true}})", R"({"compilerOptions": {"strict": true}})"},
      {"not JSON", "all: build\n\tmake -C src\n", "all: build\n\tmake -C src\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_config_secrets(c.text), c.redacted) << c.label;
}

TEST(ConfigStage, UrlCredentialsAreRedactedWherever) {
  struct Case {
    const char* label;
    std::string text;
    std::string redacted;
  };
  const Case cases[] = {
      {"compose command", "    command: migrate --url postgres://u:pw@db/x\n",
       "    command: migrate --url postgres://[redacted]@db/x\n"},
      {"JSON value outside env", R"({"db": "mysql://root:hunter2@localhost:3306/shop?ssl=1"})",
       R"({"db": "mysql://[redacted]@localhost:3306/shop?ssl=1"})"},
      {"token as the user", "git clone https://ghp_abc123@github.com/o/r.git",
       "git clone https://[redacted]@github.com/o/r.git"},
      {"an at sign inside the password", "redis://:p@ss@cache:6379/0", "redis://[redacted]@cache:6379/0"},
      {"several in one line, quoted", "'amqp://a:b@q' and \"mongodb+srv://c:d@e.net/x\"",
       "'amqp://[redacted]@q' and \"mongodb+srv://[redacted]@e.net/x\""},
      {"references only stay", "postgres://${DB_USER}:${DB_PASSWORD}@db/x", "postgres://${DB_USER}:${DB_PASSWORD}@db/x"},
      {"an at sign in the path is no user information", "https://example.com/@user and mailto:a@b.c",
       "https://example.com/@user and mailto:a@b.c"},
      {"no credentials", "http://localhost:8080/health", "http://localhost:8080/health"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_config_secrets(c.text), c.redacted) << c.label;
  EXPECT_EQ(redact_url_credentials("Deploy to https://bot:s3cr3t@ci.example/x"), "Deploy to https://[redacted]@ci.example/x");
}

TEST(ConfigStage, EveryValueOfADotenvFileIsRedacted) {
  struct Case {
    const char* label;
    std::string text;
    std::string redacted;
  };
  const Case cases[] = {
      {"keys without a secret word",
       "SMTP_PASS=changeme\nDB_PWD=hunter2\nGITHUB_PAT=ghp_123\nPORT=8080\n",
       "SMTP_PASS=[redacted]\nDB_PWD=[redacted]\nGITHUB_PAT=[redacted]\nPORT=[redacted]\n"},
      {"quotes, export, colon form, comments and CRLF",
       "# mail\r\nexport A=\"x y\" # note\r\nB='z'\r\nC: plain\r\nD=v # tail\r\n",
       "# mail\r\nexport A=\"[redacted]\" # note\r\nB='[redacted]'\r\nC: [redacted]\r\nD=[redacted] # tail\r\n"},
      {"values that look like YAML or JSON", "E={\"k\":\"s\"}\nF=[1,2]\nG=|pipe\n",
       "E=[redacted]\nF=[redacted]\nG=[redacted]\n"},
      {"a quoted value over several lines goes whole",
       "KEY=\"-----BEGIN KEY-----\nMIIEvQ\n-----END KEY-----\"\nNEXT=1\n", "KEY=\"[redacted]\"\nNEXT=[redacted]\n"},
      {"empty values and references stay", "A=\nB=\"\"\nC=${OTHER}\nD=$HOME\n", "A=\nB=\"\"\nC=${OTHER}\nD=$HOME\n"},
      {"a URL's credentials inside", "DATABASE_URL=postgres://u:pw@db/x\n", "DATABASE_URL=[redacted]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_dotenv_secrets(c.text), c.redacted) << c.label;

  for (const char* name : {".env", ".env.example", ".ENV.Local", ".env.production.local"}) EXPECT_TRUE(is_dotenv_name(name)) << name;
  for (const char* name : {"env", ".envrc", "x.env", ".environment", ""}) EXPECT_FALSE(is_dotenv_name(name)) << name;
}

}  // namespace
}  // namespace quorvane::scan::stages
