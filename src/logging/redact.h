// Masking of values that look like secrets, applied by every log output and the crash-report
// client as a last defence (code must still never log a secret), and the credential forms that
// the project scan also takes out of everything it reads. A masked value becomes "[REDACTED]"
// in logs (the scan passes its own marker).
//
// redact_secrets masks token-shaped values, so the system's own texts pass unchanged:
// - each run of 64 or more hexadecimal digits in any letter case (the shape of our tokens and
//   keys, as they may also appear upper-cased in a query string);
// - the credential after the word "bearer" (any letter case) when it looks like one: at least
//   16 characters of a bearer credential's alphabet, not all of them letters. "the old bearer
//   until next" stays as it is; "Bearer eyJhbGciOi.J9x-y" does not;
// - and every credential form below.
//
// redact_credentials masks the values that a text's own syntax marks as credentials, wherever
// they stand in it (a line of a CI step, a compose command, a query string, an error message):
// - the user information of a URL ("postgres://app:pw@db", "https://ghp_x@github.com");
// - the value of a secret-named KEY=value ("TOKEN=x", "echo \"TOKEN=x\" >> $GITHUB_ENV",
//   "?user=u&password=x", "--api-key=x", "-Dpassword=x"), the key starting a word; "pwd" counts
//   as a parameter of a query or connection string ("?pwd=x", ";Pwd=x");
// - the value after ":" of a header whose name is secret-named and hyphenated or ends in
//   "authorization" ("X-Api-Key: x", "Authorization: Basic x": the rest of the line or of its
//   quotes), and of a quoted member with a secret-named key ("\"apiKey\": \"x\"");
// - the word after a secret-named long option ("--password x", "--requirepass x", also in an
//   exec-form list: "\"--token\", \"x\"");
// - the password of a few commands' short options: "-p<pw>" of the mysql and mariadb tools (only
//   attached: "-p" alone asks), "-a <pw>" of redis-cli, "-p <pw>" of sshpass and of a registry
//   "login", and the part after the colon of curl's "-u user:pw" / "--user user:pw".
// Kept: empty values, a bare null, none, nil, undefined, true or false, values already masked,
// references to another variable ("$TOKEN", "${DB_PASSWORD}", "${{ secrets.X }}",
// "$(cat file)"), an option followed by another option, port maps after "-p" ("-p3306:3306"),
// and names that say where a secret is rather than hold it (is_secret_name).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logging/log.h"

namespace quorvane::logging {

inline constexpr std::string_view kRedacted = "[REDACTED]";

std::string redact_secrets(std::string_view text);

// Whether redact_secrets would mask anything in the text.
bool holds_secret(std::string_view text);

// Masks the text's secrets where it stands; a text without any is not copied.
void redact_in_place(std::string& text);

// Redacts every string inside a JSON value (object keys excepted), in place.
void redact_json(nlohmann::json& value);

// The event with its message, target, field values and span fields redacted.
Record redact_record(Record record);

// Whether a key, option or header name names a secret, compared lower-cased with "-" as "_":
// it holds password, passwd, secret, token, api_key, apikey, access_key, accesskey, private_key,
// privatekey, credential, dsn, database_url, connection_string, auth_key, signing_key or
// authorization, or ends in "_key" or "_pwd"; unless its last part says where the secret is kept
// ("_file", "_path", "_dir", "_url", "_uri", "_endpoint", "_stdin": "--password-file",
// "TOKEN_URL") and the name does not end in one of the words ("DATABASE_URL" is one).
bool is_secret_name(std::string_view name);

// Whether a whole value only names another variable ("${DB_PASSWORD}", "$TOKEN",
// "${{ secrets.X }}"): it says where the secret comes from and holds none.
bool is_reference(std::string_view value);

// The text with every credential form above replaced by `marker`; a value that already reads
// `marker` is left as it is.
std::string redact_credentials(std::string_view text, std::string_view marker);

// Whether redact_credentials would change the text.
bool holds_credentials(std::string_view text, std::string_view marker);

// Only the user information of URLs (titles and other short texts).
std::string redact_url_userinfo(std::string_view text, std::string_view marker);

}  // namespace quorvane::logging
