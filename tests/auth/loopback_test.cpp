#include "auth/loopback.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "auth/oauth.h"

namespace quorvane::auth::loopback {
namespace {

using namespace std::chrono_literals;

// Success and failure pages both come with status 200, so the tests tell them apart by these
// headings.
constexpr std::string_view kSignedInHeading = "<h2>Signed in</h2>";
constexpr std::string_view kFailedHeading = "<h2>Sign-in failed, return to the application</h2>";

// A socket listening on 127.0.0.1:`port` (0: any), standing for another program on that port.
struct HeldPort {
  int fd = -1;
  uint16_t port = 0;
  // On failure fd stays -1 and port stays 0, so look at fd before using port.
  explicit HeldPort(uint16_t wanted) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As the listener binds: connections it closed may linger in TIME_WAIT on the port.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(wanted);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    // With `wanted` 0 the kernel picks the number during bind, so the real port has to be read
    // back from the socket.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
};

// True once nothing listens on the port any more (the stop is taken up by the listener's thread).
bool port_freed(uint16_t port) {
  // 200 probes with 10 ms between them give the listener about two seconds to let go. A probe that
  // succeeds is closed on return, which leaves the port free again.
  for (int i = 0; i < 200; ++i) {
    HeldPort probe(port);
    if (probe.fd >= 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// `target` is pasted right behind the port number, so it must start with a slash and be
// percent-encoded already.
std::expected<oauth::HttpAnswer, std::string> browse(const LoopbackListener& listener, std::string_view target,
                                                     std::string method = "GET") {
  oauth::HttpCall call;
  call.method = std::move(method);
  call.url = fmt::format("http://127.0.0.1:{}{}", listener.port(), target);
  return oauth::HttpClient(5s).send(call);
}

// Returns null after recording the failure, so callers assert on the pointer before they use it.
std::shared_ptr<LoopbackListener> bind_any(std::string state = "st-1") {
  const uint16_t any[] = {0};
  auto listener = LoopbackListener::bind(any, std::move(state));
  EXPECT_TRUE(listener) << listener.error();
  return listener ? *listener : nullptr;
}

TEST(CallbackListenerTest, TheFirstCallbackIsHeldForTheWaiterAndThenThePortIsFree) {
  auto listener = bind_any();
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->redirect_uri(), fmt::format("http://127.0.0.1:{}/oauth/callback", listener->port()));

  // The redirect may come before the sign-in starts waiting.
  auto page = browse(*listener, "/oauth/callback?code=c%2B1+x&state=st-1&scope=openid");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_NE(page->body.find(kSignedInHeading), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("font-family:sans-serif;text-align:center;padding-top:4rem"), std::string::npos);

  auto code = listener->wait_for_code(2s, "st-1");
  ASSERT_TRUE(code) << code.error();
  // The query carried c%2B1+x: %2B decodes to a plus sign and the bare plus to a space.
  EXPECT_EQ(*code, "c+1 x");
  EXPECT_EQ(listener->wait_for_code(2s, "st-1").error().display(), "auth error: Loopback already consumed");
  // The listener object is still alive here, so it is the outcome that frees the port and not the
  // destructor.
  EXPECT_TRUE(port_freed(listener->port()));
}

TEST(CallbackListenerTest, EveryErrorOutcomeFailsTheWaitAndShowsTheFailurePage) {
  struct Case {
    const char* label;
    std::string query;
    std::string error;
  };
  const Case cases[] = {
      {"declined consent, even with code and state", "?error=access_denied&code=c&state=st-1",
       "Authorization failed: access_denied"},
      {"no state", "?code=c", "Callback missing code/state"},
      {"no code", "?state=st-1", "Callback missing code/state"},
      {"one character of the state altered", "?code=c&state=st-2", "OAuth state mismatch (possible CSRF)"},
      {"an empty state counts as present, and differs", "?code=c&state=", "OAuth state mismatch (possible CSRF)"},
  };
  for (const Case& c : cases) {
    auto listener = bind_any();
    ASSERT_TRUE(listener);
    // wait_for_code blocks the test's thread, so the browser needs its own. A failed ASSERT in
    // here leaves only the lambda.
    std::thread browser([&] {
      std::this_thread::sleep_for(50ms);  // the sign-in is already waiting
      auto page = browse(*listener, "/oauth/callback" + c.query);
      ASSERT_TRUE(page) << c.label;
      EXPECT_EQ(page->status, 200) << c.label;
      EXPECT_NE(page->body.find(kFailedHeading), std::string::npos) << c.label << ": " << page->body;
      EXPECT_EQ(page->body.find(kSignedInHeading), std::string::npos) << c.label;
    });
    auto code = listener->wait_for_code(5s, "st-1");
    // Joined before the ASSERT below can return, because destroying a thread that is still
    // joinable terminates the program.
    browser.join();
    ASSERT_FALSE(code) << c.label;
    EXPECT_EQ(code.error().display(), "auth error: " + c.error) << c.label;
    // The server was told to stop as soon as the outcome came, whatever it said.
    EXPECT_TRUE(port_freed(listener->port())) << c.label;
  }
}

TEST(CallbackListenerTest, OtherRequestsHandNothingOver) {
  auto listener = bind_any();
  ASSERT_TRUE(listener);
  const std::tuple<const char*, std::string, long> requests[] = {
      {"GET", "/elsewhere?code=c&state=st-1", 404},
      {"POST", "/oauth/callback?code=c&state=st-1", 405},
      {"GET", "/oauth/callback?code=a&code=b&state=st-1", 400},
  };
  for (const auto& [method, target, status] : requests) {
    auto answer = browse(*listener, target, method);
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->status, status) << method << " " << target;
  }
  // Had one of the three requests above counted as an outcome, this wait would end with a code or
  // a different error instead of running out.
  EXPECT_EQ(listener->wait_for_code(200ms, "st-1").error().display(), "auth error: Timed out waiting for OAuth callback");
  // It keeps answering until it is released, handing nothing to anyone.
  auto late = browse(*listener, "/oauth/callback?code=c&state=st-1");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  // Read now, since the pointer is null after the reset.
  const uint16_t port = listener->port();
  listener.reset();
  EXPECT_TRUE(port_freed(port));
}

TEST(CallbackListenerTest, PortsAreTriedInOrderAndTakenOnlyWhenFree) {
  // Both sockets stay open until the test ends, so their ports are taken during both bind calls.
  HeldPort busy_a(0);
  HeldPort busy_b(0);
  ASSERT_GE(busy_a.fd, 0);
  ASSERT_GE(busy_b.fd, 0);
  const uint16_t all_busy[] = {busy_a.port, busy_b.port};
  EXPECT_EQ(LoopbackListener::bind(all_busy, "s").error().display(), "auth error: No free loopback port for OAuth callback");

  // The first free port of the list is the one taken.
  uint16_t free_port;
  {
    // The probe closes at the end of this block, which releases the number it was given for the
    // listener to take.
    HeldPort probe(0);
    free_port = probe.port;
  }
  // The free port stands between two busy ones: the first entry has to be skipped, and the search
  // has to go on to the second.
  const uint16_t list[] = {busy_a.port, free_port, busy_b.port};
  auto listener = LoopbackListener::bind(list, "s");
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_EQ((*listener)->port(), free_port);
  EXPECT_EQ((*listener)->redirect_uri(), fmt::format("http://127.0.0.1:{}/oauth/callback", free_port));
}

}  // namespace
}  // namespace quorvane::auth::loopback
