#include "logging/redact.h"

#include <gtest/gtest.h>

namespace quorvane::logging {
namespace {

const std::string kHexToken(64, 'a');
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(RedactTest, MasksTokenShapedText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::string mixed = "0123456789AbCdEf0123456789aBcDeF0123456789abcdef0123456789ABCDEF";
  const Case cases[] = {
      {"token " + kHex + " read", "token [REDACTED] read"},
      {"qv_" + kHex, "qv_[REDACTED]"},
      {kHex + "ff", "[REDACTED]"},
      // Hex tokens whatever their letter case, also inside a query string.
      {upper, "[REDACTED]"},
      {mixed, "[REDACTED]"},
      {"/api/v1/health?token=" + upper + "&x=1", "/api/v1/health?token=[REDACTED]&x=1"},
      {"Authorization: Bearer eyJhbGciOi.J9x-y_z~+/== next", "Authorization: [REDACTED]"},
      {"got Bearer eyJhbGciOi.J9x-y_z~+/== next", "got Bearer [REDACTED] next"},
      {"bearer\t0123456789abcdefXYZ", "bearer\t[REDACTED]"},
      {"BEARER  sk-live-4f2a9c81d0e7b3", "BEARER  [REDACTED]"},
      // Not secrets: a shorter hex run, a word that merely ends in "bearer", the scheme without
      // a credential, and ordinary words after "bearer" (the system's own texts).
      {kHex.substr(1), kHex.substr(1)},
      {upper.substr(1), upper.substr(1)},
      {"standardbearer 0123456789abcdefXYZ", "standardbearer 0123456789abcdefXYZ"},
      {"Bearer ", "Bearer "},
      {"may still resolve the old bearer until next manifest write",
       "may still resolve the old bearer until next manifest write"},
      {"bearer abc", "bearer abc"},
      {"bearer authenticationfailure", "bearer authenticationfailure"},
      {"plain text", "plain text"},
      // The credential forms, with the logs' own marker.
      {"retry curl -H 'X-Api-Key: k-1' https://x", "retry curl -H 'X-Api-Key: [REDACTED]' https://x"},
      {"open postgres://app:pw@db/x?sslmode=require", "open postgres://[REDACTED]@db/x?sslmode=require"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
    // The quick check that lets a text without secrets go uncopied agrees with the masking.
    EXPECT_EQ(holds_secret(c.in), c.in != c.out) << c.in;
    std::string in_place = c.in;
    redact_in_place(in_place);
    EXPECT_EQ(in_place, c.out) << c.in;
  }
}

// The credential forms, wherever they stand, and the texts that only look like them: each secret
// is masked and nothing else is touched.
TEST(RedactTest, CredentialFormsAreMaskedAndLookAlikesKept) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  const Case secrets[] = {
      {"password in a URL's query", "jdbc:mysql://db:3306/shop?user=app&password=hunter2&ssl=true",
       "jdbc:mysql://db:3306/shop?user=app&password=[x]&ssl=true"},
      {"connection string parameters", "jdbc:sqlserver://db;user=sa;password=Pa55;encrypt=true Server=db;Uid=sa;Pwd=Pa56;",
       "jdbc:sqlserver://db;user=sa;password=[x];encrypt=true Server=db;Uid=sa;Pwd=[x];"},
      {"token in a query", "GET https://api.example.com/v1?page=2&access_token=abc123 failed",
       "GET https://api.example.com/v1?page=2&access_token=[x] failed"},
      {"URL user information", "postgres://app:pw@db/x and https://ghp_abc@github.com/o/r",
       "postgres://[x]@db/x and https://[x]@github.com/o/r"},
      {"mysql tools' attached password", "mysql -uroot -phunter2 shop && mysqladmin ping -p'hun ter'",
       "mysql -uroot -p[x] shop && mysqladmin ping -p'[x]'"},
      {"compose health check in exec form",
       R"(test: ["CMD", "/usr/bin/mysqladmin", "ping", "-h", "localhost", "-phunter2"])",
       R"(test: ["CMD", "/usr/bin/mysqladmin", "ping", "-h", "localhost", "-p[x]"])"},
      {"redis password options", "redis-server --requirepass hunter2 --appendonly yes; redis-cli -a s3 ping",
       "redis-server --requirepass [x] --appendonly yes; redis-cli -a [x] ping"},
      {"option and value as words of a list", R"(command: ["redis-server", "--requirepass", "hunter2"])",
       R"(command: ["redis-server", "--requirepass", "[x]"])"},
      {"curl's user and password", R"(curl -u admin:hunter2 https://x && curl --user "bot:pw 2" y; curl -ubot:z)",
       R"(curl -u admin:[x] https://x && curl --user "bot:[x]" y; curl -ubot:[x])"},
      {"secret-named headers", R"(curl -H "X-Api-Key: abc123" -H 'Private-Token: glpat-1' https://x)",
       R"(curl -H "X-Api-Key: [x]" -H 'Private-Token: [x]' https://x)"},
      {"a header line", "Authorization: Basic dXNlcjpwYXNz\nnext", "Authorization: [x]\nnext"},
      {"an assignment written to a CI file", R"(echo "TOKEN=abc123" >> $GITHUB_ENV)",
       R"(echo "TOKEN=[x]" >> $GITHUB_ENV)"},
      {"assignments before a command", "API_TOKEN=abc MYSQL_PWD=def node deploy.js",
       "API_TOKEN=[x] MYSQL_PWD=[x] node deploy.js"},
      {"options with values", "--api-key=abc --password \"p w\" -Dspring.datasource.password=pw --token\tt1",
       "--api-key=[x] --password \"[x]\" -Dspring.datasource.password=[x] --token\t[x]"},
      {"quoted and escaped-quoted values", R"({"apiKey": "abc", "name": "x"} "deploy": "TOKEN=\"abc\" node x")",
       R"({"apiKey": "[x]", "name": "x"} "deploy": "TOKEN=\"[x]\" node x")"},
      {"sshpass and a registry login", "sshpass -p hunter2 ssh h; docker login -u bot -p hunter3 registry.example",
       "sshpass -p [x] ssh h; docker login -u bot -p [x] registry.example"},
  };
  const Case look_alikes[] = {
      {"names that say where a secret is", "--password-file /run/secrets/db TOKEN_URL=https://auth.example/t", ""},
      {"a switch and the standard input", "docker login --password-stdin -u bot; pg_dump --no-password shop", ""},
      {"port maps", R"(ports: ["8080:80"] docker run -p 8080:80 -p3306:3306 --name mysql -p3307:3306 mysql:8)", ""},
      {"mysql asking for the password", "mysql -u root -p shop; mysql -p", ""},
      {"curl without a password", R"(curl -u "$USER" x; curl -u admin x; curl -u "$USER:$PASS" y; curl -u me:$PW)", ""},
      {"other commands' short options", "git commit -a -m msg && git push -u origin main && ssh -p 2222 h", ""},
      {"references and command output", "TOKEN=$(cat /run/secrets/t) PASSWORD=${DB_PASSWORD} KEY=$API_KEY", ""},
      {"empty values, comparisons and empty literals", "TOKEN= x; if password == \"\": def f(password=None)", ""},
      {"prose", "Set the token: it is shown once. Use `--token` to pass it, or --password.", ""},
      {"ordinary queries and settings", "https://example.com/?page=2&sort=asc max_retries=3 key_points=2", ""},
      {"already masked", "password=[x] X-Api-Key: [x] --token [x]", ""},
  };
  for (const auto& c : secrets) {
    EXPECT_EQ(redact_credentials(c.in, "[x]"), c.out) << c.label;
    EXPECT_TRUE(holds_credentials(c.in, "[x]")) << c.label;
    // Masking is stable: a masked text holds nothing more.
    EXPECT_FALSE(holds_credentials(c.out, "[x]")) << c.label << ": " << redact_credentials(c.out, "[x]");
  }
  for (const auto& c : look_alikes) {
    EXPECT_EQ(redact_credentials(c.in, "[x]"), c.in) << c.label;
    EXPECT_FALSE(holds_credentials(c.in, "[x]")) << c.label;
  }
  // The log redactor masks the same forms with its own marker.
  EXPECT_EQ(redact_secrets("fetch https://bot:pw@h/x?api_key=k1 failed"), "fetch https://[REDACTED]@h/x?api_key=[REDACTED] failed");
}

TEST(RedactTest, SecretNames) {
  for (const char* name : {"password", "DB_PASSWORD", "signing-key", "MYSQL_PWD", "DATABASE_URL", "client_secret",
                           "X-Api-Key", "Proxy-Authorization", "GITHUB_TOKEN_2", "ssh_key"}) {
    EXPECT_TRUE(is_secret_name(name)) << name;
  }
  for (const char* name : {"PORT", "password_file", "TOKEN_URL", "SSH_KEY_PATH", "secret-dir", "password-stdin",
                           "oauth.token.endpoint", "keyboard", "user"}) {
    EXPECT_FALSE(is_secret_name(name)) << name;
  }
  for (const char* value : {"$TOKEN", "${DB_PASSWORD}", "${{ secrets.NPM_TOKEN }}", "$_x1"}) {
    EXPECT_TRUE(is_reference(value)) << value;
  }
  for (const char* value : {"$", "$1abc", "${X}y", "x$TOKEN", "${{ a }}}", "$TOKEN-2", ""}) {
    EXPECT_FALSE(is_reference(value)) << value;
  }
}

TEST(RedactTest, RecordsAreRedactedThroughout) {
  Record record{Level::Info, "token " + kHexToken, {{"header", "Bearer abc.def-0123456789"}, {"nested", {{"t", kHexToken}, {"n", 3}}}}};
  record.spans.push_back(SpanRecord{"handler", {{"token", kHexToken}}});

  Record safe = redact_record(record);

  EXPECT_EQ(safe.message, "token [REDACTED]");
  EXPECT_EQ(safe.fields[0].value, "Bearer [REDACTED]");
  EXPECT_EQ(safe.fields[1].value, (nlohmann::json{{"t", "[REDACTED]"}, {"n", 3}}));
  EXPECT_EQ(safe.spans[0].fields[0].value, "[REDACTED]");
}

}  // namespace
}  // namespace quorvane::logging
