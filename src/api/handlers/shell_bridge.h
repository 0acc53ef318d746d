// The bridge through which the web user interface, served at the API's own origin, reaches the
// desktop commands and hears the application's events, and the serving of the page itself.
//
// Mounted beside the route table (so the Host check, CORS and request logging apply):
// - POST /__shell/invoke/:command, behind the local-token guard (which admits the page's
//   session): the body is the command's argument object (empty body: no arguments; duplicate
//   members 422, malformed JSON 400).
//   Answers 200 with the command's JSON result, 404 {"error":"Command {} not found"} for a name
//   outside the page's permitted commands, or 400 {"error": text} with the command's rejection;
//   a rejection saying that this machine lacks what the command needs (no folder dialog, no
//   update address: desktop::names_missing_facility) answers 200 {"available": false,
//   "reason": text}, since the request itself was right.
//   "install_update" answers its progress channel as a line stream (application/x-ndjson): one
//   {"event", "data"} message per line in order, then, on failure, a last line {"error": text};
//   a success ends the stream as the application restarts. A failure before any progress is
//   answered like any other command's.
//   A request admitted on a page session (not the token itself) is refused "get_local_api_token"
//   with 403: a session lasts one run, the token does not.
// - POST /__shell/session/challenge and POST /__shell/session, unguarded: the page's session
//   (handlers/page_session).
// - GET /__shell/events, behind the same guard: server-sent events, one frame
//   `data: {"event": name, "payload": payload}` per event; each subscriber first receives what
//   the bus replays to it (for the first, the events emitted before it; for every one, the
//   retained start-up news such as "db-corruption-detected", so a reloaded page still hears
//   it); a comment line keeps an idle stream alive.
// - GET /, /index.html and /assets/*file, unguarded: the files of the built user interface, HTML
//   with the configured Content-Security-Policy and "frame-ancestors 'none'". A path that leaves
//   the folder, a link out of it, or anything but a regular file answers 404. The build stores
//   compressed copies beside the files ("x.br", "x.gz"): a request gets the best one its
//   Accept-Encoding admits (br, then gzip), with Content-Encoding, else the file itself; a file
//   with copies always answers "Vary: Accept-Encoding". Hashed asset names ("name-XXXXXXXX.ext")
//   answer "Cache-Control: public, max-age=31536000, immutable"; the page and every other file
//   "no-cache". Every answer carries an ETag of the bytes sent (size, modification time, encoding),
//   and a request whose If-None-Match holds it answers 304 without a body. The page receives the
//   local token in its launch address's fragment (launch_url), never from an unguarded route.
// Neither arguments, results nor event payloads are logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/router.h"
#include "desktop/command_table.h"
#include "shell/event_bus.h"

namespace quorvane::api::handlers::shell_bridge {

struct BridgeOptions {
  std::shared_ptr<const desktop::CommandContext> commands;
  // The bus the shell publishes its events on; none: the events route is not mounted.
  std::shared_ptr<shell::EventBus> events;
  // The built user interface ("ui/dist"); none: the page routes are not mounted.
  std::optional<std::filesystem::path> ui_dist;
  std::chrono::milliseconds keep_alive{15'000};
};

std::vector<router::Family> families(BridgeOptions options);

// The address the window opens: the API's origin with the local token in the fragment
// ("http://127.0.0.1:<port>/#token=<token>"); fragments never reach a server or its logs.
std::string launch_url(const std::string& host, uint16_t port, const std::string& local_token);

}  // namespace quorvane::api::handlers::shell_bridge
