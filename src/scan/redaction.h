// The one secret-redaction pass over a scan's findings.
//
// redact_scan_items runs over every item a scan produced, whatever stage made it (configuration
// files, environment templates, CI workflows, manifests, documents ...), so no stage has to
// remember to redact: each string inside the item's JSON content, at any depth, goes through
// stages::redact_config_secrets (Authorization values, bearer tokens, "env" objects and blocks,
// TOML [env] tables, values of secret-named keys, and the credential forms the log redactor knows:
// URLs' user information, secret query parameters and KEY=value pairs, secret headers and
// password options of command lines wherever they stand); an item from a
// dotenv file (.env.example and the like) goes through stages::redact_dotenv_secrets instead, so
// every value it holds is hidden. Content that is not JSON is redacted as one text. Only items
// whose text changed are rewritten (as compact JSON); titles lose the user information of their
// URLs; paths and the rest stay as they are.
#pragma once

#include "scan/scan_records.h"

namespace quorvane::scan {

void redact_scan_items(Items& items);

}  // namespace quorvane::scan
