/*
 * Checks the building blocks of the OAuth sign-in: the PKCE values, the authorize URL, the token
 * request with its classes of failure, the reading of token answers and the claim checks on the id
 * token. Token requests go over HTTP to a stub server that gives scripted replies and records what
 * it received; the other parts are called directly with chosen input. Id tokens are assembled here
 * from JSON claims, so that a case can spoil one claim and leave the rest good. Error texts are
 * mostly compared whole, so a change of wording shows up here.
 */
#include "auth/oauth.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "support/stub_http_server.h"

namespace quorvane::auth::oauth {
namespace {

using testing::StubHttpServer;
using testing::StubReply;

TEST(PkceTest, FreshValuesOfTheRightShape) {
  auto a = pkce::PkceParams::generate();
  auto b = pkce::PkceParams::generate();
  ASSERT_TRUE(a && b);
  // Unpadded base64url carries 6 bits a character: 32 octets are 256 bits and need 43 characters,
  // 16 octets are 128 bits and need 22.
  const std::pair<const std::string*, int> fields[] = {{&a->verifier, 43}, {&a->challenge, 43}, {&a->state, 22}, {&a->nonce, 22}};
  for (const auto& [value, length] : fields) {
    // fmt turns doubled braces into single ones, so a length of 43 gives the pattern
    // [A-Za-z0-9_-]{43}.
    EXPECT_TRUE(RE2::FullMatch(*value, fmt::format("[A-Za-z0-9_-]{{{}}}", length))) << *value;
  }
  EXPECT_EQ(a->challenge, pkce::challenge_of(a->verifier));
  // Compares the four values of one set with all four of the other, so a value reused under
  // another name is caught as well.
  for (const std::string* x : {&a->verifier, &a->challenge, &a->state, &a->nonce}) {
    for (const std::string* y : {&b->verifier, &b->challenge, &b->state, &b->nonce}) EXPECT_NE(*x, *y);
  }
  EXPECT_NE(a->state, a->nonce);
}

TEST(PkceTest, Rfc7636AppendixBVector) {
  // The challenge is the SHA-256 of the verifier's ASCII text, not of the octets that the verifier
  // decodes to.
  EXPECT_EQ(pkce::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The appendix's 32 octets encode to its verifier.
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96, 125, 216, 173, 187, 186,
                                  22,  212, 37,  77,  105, 214, 191, 240, 91,  88,  5,  88,  83,  132, 141, 121};
  // The length is passed explicitly because the array has no terminating zero byte.
  EXPECT_EQ(pkce::base64url(std::string_view(reinterpret_cast<const char*>(octets), sizeof octets)),
            "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

TEST(AuthorizeUrlTest, EightPairsInOrderWithTheirValuesEncoded) {
  // In order: verifier, challenge, state, nonce. The verifier "v" must not show up in the URL,
  // which carries only the challenge. The hyphens and underscores in the other values must come
  // through unescaped.
  pkce::PkceParams params{"v", "CHAL-lenge_1", "st_ate-1", "no-nce_2"};
  EXPECT_EQ(build_authorize_url("https://clerk.example.com", "client 1", "http://127.0.0.1:53682/oauth/callback", params),
            "https://clerk.example.com/oauth/authorize?response_type=code&client_id=client%201"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Foauth%2Fcallback&scope=openid%20profile%20email"
            "&state=st_ate-1&nonce=no-nce_2&code_challenge=CHAL-lenge_1&code_challenge_method=S256");
  // The base is joined as it stands, so a trailing slash is kept and gives a double slash in both
  // URLs.
  EXPECT_TRUE(build_authorize_url("https://c.example/", "id", "r", params).starts_with("https://c.example//oauth/authorize?"));
  EXPECT_EQ(token_endpoint("https://c.example/"), "https://c.example//oauth/token");
  // The two encoders differ. percent_encode writes a space as %20 and keeps the tilde; form_encode
  // writes a space as a plus, keeps the asterisk and turns the tilde into %7E. The accented letter
  // is two bytes in UTF-8, C3 and A9, and each is escaped by itself.
  EXPECT_EQ(percent_encode("a~b.c-d_e é+&"), "a~b.c-d_e%20%C3%A9%2B%26");
  EXPECT_EQ(form_encode({{"a b", "x*y~z+&"}, {"c", ""}}), "a+b=x*y%7Ez%2B%26&c=");
}

// ---- Token requests ----------------------------------------------------------------------------

class TokenRequestTest : public ::testing::Test {
 protected:
  // The base URL is a parameter of post_token_with, which is what lets the stub take the place of
  // the real endpoint.
  std::expected<TokenResponse, TokenError> post(const Form& form) {
    return post_token_with(HttpClient(std::chrono::seconds(5)), stub.base_url(), form);
  }
  StubHttpServer stub;
};

TEST_F(TokenRequestTest, SendsTheFormAloneAndReadsTheAnswer) {
  stub.script("/oauth/token", {StubReply::json(200, R"({"access_token":"at","refresh_token":null,"expires_in":3600,)"
                                                     R"("id_token":"i.d.t","token_type":"Bearer","scope":"openid"})")});
  auto answer = post({{"grant_type", "refresh_token"}, {"refresh_token", "r t/+"}, {"client_id", "cid"}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->access_token, "at");
  // The explicit null in the reply reads the same as a member that was left out.
  EXPECT_EQ(answer->refresh_token, std::nullopt);
  EXPECT_EQ(answer->expires_in, 3600);
  EXPECT_EQ(answer->id_token, "i.d.t");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/oauth/token");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The client is named by client_id in the form, not by a header.
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  // Pairs keep the order they were given in. In "r t/+" the space becomes a plus, the slash %2F
  // and the plus itself %2B.
  EXPECT_EQ(seen[0].body, "grant_type=refresh_token&refresh_token=r+t%2F%2B&client_id=cid");
}

TEST_F(TokenRequestTest, FailuresAreTransientOrPermanentByTheirCause) {
  struct Case {
    const char* label;
    StubReply reply;
    bool transient;
    std::string message;
  };
  // Assigning headers replaces the whole list, so the reply has one Content-Type, the one passed
  // in.
  auto text = [](int status, std::string body, std::string type = "application/json") {
    StubReply reply = StubReply::json(status, std::move(body));
    reply.headers = {{"Content-Type", std::move(type)}};
    return reply;
  };
  // Of the statuses listed, 408, 429 and those from 500 up are transient and the other 4xx are
  // permanent; a 2xx that cannot be read is transient too. Messages quote the body of an error
  // status, converted to UTF-8: the Latin-1 byte E9 comes out as C3 A9. An unreadable 2xx body may
  // hold a token, so only a position is given: the cut-off text has 30 bytes, and byte 31 is where
  // more was expected.
  const Case cases[] = {
      {"400 is a refusal", text(400, R"({"error":"invalid_grant"})"), false,
       R"(OAuth token endpoint returned 400 Bad Request: {"error":"invalid_grant"})"},
      {"401", text(401, "no"), false, "OAuth token endpoint returned 401 Unauthorized: no"},
      {"403", text(403, ""), false, "OAuth token endpoint returned 403 Forbidden: "},
      {"404", text(404, "missing"), false, "OAuth token endpoint returned 404 Not Found: missing"},
      {"408", text(408, "slow"), true, "OAuth token endpoint returned 408 Request Timeout: slow"},
      {"429", text(429, "later"), true, "OAuth token endpoint returned 429 Too Many Requests: later"},
      {"500", text(500, "oops"), true, "OAuth token endpoint returned 500 Internal Server Error: oops"},
      {"503", text(503, "down"), true, "OAuth token endpoint returned 503 Service Unavailable: down"},
      {"599 has no reason phrase", text(599, "x"), true, "OAuth token endpoint returned 599 <unknown status code>: x"},
      {"the body's charset is used", text(400, "caf\xe9", "text/plain; charset=iso-8859-1"), false,
       "OAuth token endpoint returned 400 Bad Request: caf\xc3\xa9"},
      {"2xx without access_token", text(200, R"({"token_type":"Bearer"})"), true,
       "Failed to parse token response: missing field `access_token`"},
      {"2xx not JSON, its text not quoted", text(200, R"({"access_token":"secret-access)"), true,
       "Failed to parse token response: invalid JSON at byte 31"},
  };
  for (const Case& c : cases) {
    stub.script("/oauth/token", {c.reply});
    auto answer = post({{"grant_type", "refresh_token"}});
    ASSERT_FALSE(answer) << c.label;
    EXPECT_EQ(answer.error().transient, c.transient) << c.label;
    EXPECT_EQ(answer.error().message, c.message) << c.label;
    EXPECT_EQ(answer.error().into_error().display(), "auth error: " + c.message) << c.label;
  }
}

TEST(TokenRequestUnreachableTest, ARefusedConnectionIsTransient) {
  // The temporary server is destroyed at the end of the statement, after its port has been read,
  // so the number is known but the port is closed.
  uint16_t port;
  { port = StubHttpServer().port(); }  // a port nobody listens on any more
  auto answer = post_token_with(HttpClient(std::chrono::seconds(5)), fmt::format("http://127.0.0.1:{}", port), {});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().transient);
  EXPECT_TRUE(answer.error().message.starts_with("OAuth token request failed: ")) << answer.error().message;
  // No HTTP answer arrived, so there is no status to report.
  EXPECT_EQ(answer.error().status, std::nullopt);
}

TEST(TokenResponseTest, MembersByNameNullIsAbsentWrongTypesRefused) {
  // The members are out of order and `x` is unknown, which must not matter. A negative expires_in
  // is handed on as it is, not refused.
  auto full = read_token_response(R"({"id_token":"i","expires_in":-5,"access_token":"a","refresh_token":"r","x":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->expires_in, -5);
  EXPECT_EQ(full->refresh_token, "r");
  // A wrong type is an error even for expires_in, which may be absent altogether. Null for the
  // required access_token counts as missing, not as a wrong type.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"access_token":1})", "invalid type for `access_token`: an integer, expected a string"},
      {R"({"access_token":"a","expires_in":1.5})", "invalid type for `expires_in`: a floating point number, expected i64"},
      {R"({"access_token":null})", "missing field `access_token`"},
      {R"(["a"])", "invalid type: a sequence, expected struct TokenResponse"},
  };
  for (const auto& [body, error] : refused) EXPECT_EQ(read_token_response(body).error(), error) << body;
}

// ---- The id token ------------------------------------------------------------------------------

constexpr int64_t kNow = 1'700'000'000;

// Only the claims are encoded here. Header and signature are inserted as given, so they must
// already be in their final form.
std::string id_token_with(const nlohmann::json& claims, std::string_view header = "eyJhbGciOiJSUzI1NiJ9",
                          std::string_view signature = "sig") {
  return fmt::format("{}.{}.{}", header, pkce::base64url(claims.dump()), signature);
}

// An expiry of kNow + 1 is the smallest that passes at kNow; the case "exp is now" shows that
// equality already counts as expired.
nlohmann::json good_claims() {
  return {{"iss", "https://clerk.example.com"}, {"aud", "client-1"}, {"exp", kNow + 1}, {"nonce", "n-1"}, {"sub", "u"}};
}

TEST(IdTokenTest, PassesOnlyWithIssuerAudienceExpiryAndNonce) {
  // Applies one change to a fresh copy of the good claims, so a case can fail only because of that
  // change.
  auto with = [](auto change) {
    nlohmann::json claims = good_claims();
    change(claims);
    return id_token_with(claims);
  };
  struct Case {
    const char* label;
    std::string token;
    std::optional<std::string> error;  // none: passes
  };
  const std::string payload = pkce::base64url(good_claims().dump());
  // The cases follow a token through the checks: three parts, strict base64url, JSON, claim types,
  // then the values. An absent or null aud parses and fails later as a mismatch, whereas an absent
  // iss or a numeric aud already fails the parse. Offsets count from 0 within the payload part, so
  // the padding sign sits at payload.size(). JSON positions count from 1: the broken text has 7
  // bytes, and the error is at byte 8.
  const Case cases[] = {
      {"all good", with([](auto&) {}), std::nullopt},
      {"header and signature are not looked at", "." + payload + ".", std::nullopt},
      {"trailing slashes of the issuer", with([](auto& c) { c["iss"] = "https://clerk.example.com///"; }), std::nullopt},
      {"audience among others", with([](auto& c) { c["aud"] = {"other", "client-1"}; }), std::nullopt},
      {"two parts", "a." + payload, "id_token is not a JWT"},
      {"four parts", "a." + payload + ".c.d", "id_token is not a JWT"},
      {"padded payload", "a." + payload + "=.c", "id_token payload decode failed: invalid symbol at offset " +
                                                     std::to_string(payload.size())},
      {"not JSON", "a." + pkce::base64url("{\"iss\":") + ".c", "id_token claims parse failed: invalid JSON at byte 8"},
      {"no iss", with([](auto& c) { c.erase("iss"); }), "id_token claims parse failed: missing field `iss`"},
      {"exp with a fraction", with([](auto& c) { c["exp"] = 1.5; }),
       "id_token claims parse failed: invalid type for `exp`: a floating point number, expected i64"},
      {"aud of another type", with([](auto& c) { c["aud"] = 7; }),
       "id_token claims parse failed: data did not match any variant of untagged enum Audience"},
      {"issuer differs in case", with([](auto& c) { c["iss"] = "https://Clerk.example.com/"; }),
       "id_token issuer mismatch: https://Clerk.example.com/"},
      {"no audience", with([](auto& c) { c.erase("aud"); }), "id_token audience mismatch"},
      {"null audience", with([](auto& c) { c["aud"] = nullptr; }), "id_token audience mismatch"},
      {"another audience", with([](auto& c) { c["aud"] = {"other"}; }), "id_token audience mismatch"},
      {"exp is now", with([](auto& c) { c["exp"] = kNow; }), "id_token expired"},
      {"no nonce", with([](auto& c) { c.erase("nonce"); }), "id_token nonce mismatch"},
      {"another nonce", with([](auto& c) { c["nonce"] = "n-2"; }), "id_token nonce mismatch"},
  };
  for (const Case& c : cases) {
    // The expected issuer ends in a slash and the one in the claims does not, so the good case
    // also shows that trailing slashes are ignored on the expected side.
    auto checked = verify_id_token_at(c.token, "https://clerk.example.com/", "client-1", "n-1", kNow);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.label << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.label;
      EXPECT_EQ(checked.error().display(), "auth error: " + *c.error) << c.label;
    }
  }
}

// The empty object decodes and gets as far as the claims, which sets it apart from the three
// payloads that fail in the decoder.
TEST(IdTokenTest, PayloadsThatAreNotStrictBase64UrlAreRefused) {
  // "e30" is "{}"; "e31" sets bits past its last byte, and a lone fifth character is no byte.
  EXPECT_EQ(verify_id_token_at("a.e30.c", "i", "c", "n", kNow).error().message(),
            "id_token claims parse failed: missing field `iss`");
  // Three characters carry 18 bits for 2 bytes, and the 2 spare bits must be zero: "0" has the
  // value 52, binary 110100, and passes, while "1" is 53, binary 110101, and does not. In "e30Ae"
  // the fifth character brings 6 bits, too few for a byte. The plus sign belongs to the standard
  // base64 alphabet, not to the URL one.
  const std::pair<const char*, const char*> cases[] = {{"a.e31.c", "invalid last symbol"},
                                                       {"a.e30Ae.c", "invalid input length"},
                                                       {"a.e3+0.c", "invalid symbol at offset 2"}};
  for (const auto& [token, error] : cases) {
    EXPECT_EQ(verify_id_token_at(token, "i", "c", "n", kNow).error().message(),
              std::string("id_token payload decode failed: ") + error)
        << token;
  }
}

TEST(IdTokenTest, TheSystemClockDecidesExpiry) {
  nlohmann::json claims = good_claims();
  // One second after the epoch, so long past for the system clock.
  claims["exp"] = 1;
  EXPECT_EQ(verify_id_token(id_token_with(claims), "https://clerk.example.com", "client-1", "n-1").error().message(),
            "id_token expired");
  // The largest value the claim can hold: adding anything to it in the expiry comparison would
  // overflow.
  claims["exp"] = INT64_MAX;
  EXPECT_TRUE(verify_id_token(id_token_with(claims), "https://clerk.example.com", "client-1", "n-1"));
}

}  // namespace
}  // namespace quorvane::auth::oauth
