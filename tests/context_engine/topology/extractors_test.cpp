/*
 * Runs each topology extractor over small source trees held in memory and compares its output with
 * exact lists. Two helpers carry the data: they pass files through accepts(), hand the survivors
 * to one extract() call, and flatten the result to strings, so order, repeats and line numbers all
 * count in a comparison. Resolution depends on which files share that call: the same import ends
 * at a file's node when the file is in the list and otherwise stays as its text or vanishes.
 * Fixtures start with runs of line feeds where a test needs a known line number.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "context_engine/topology/extractor.h"
#include "context_engine/topology/extractors/db_fk.h"
#include "context_engine/topology/extractors/desktop_ipc.h"
#include "context_engine/topology/extractors/go_import.h"
#include "context_engine/topology/extractors/kotlin_import.h"
#include "context_engine/topology/extractors/python_import.h"
#include "context_engine/topology/extractors/rust_routes.h"
#include "context_engine/topology/extractors/rust_use.h"
#include "context_engine/topology/extractors/sidecar_ipc.h"
#include "context_engine/topology/extractors/ts_import.h"
#include "context_engine/topology/extractors/ui_rest.h"

namespace quorvane::context_engine::topology::extractor {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Gives kind:name, with @qualifier only when one is set. A route called without a known method
// therefore prints as "route:/api/v1/internal/health", while one with a method prints as
// "route:/projects@GET"; an empty name still shows, as in "route:@GET".
std::string qualified(const NodeRef& r) { return r.kind + ":" + r.name + (r.qualifier ? "@" + *r.qualifier : ""); }

// Edges as "source -> target relation line", in output order.
std::vector<std::string> edges_of(const Extractor& ex, const Files& files) {
  std::vector<FileInput> inputs;
  for (const auto& [path, content] : files) {
    // A refused path is dropped without a word, so a listed file may add nothing because of its
    // name rather than its content, as schema.sql does in the foreign key test. Input order is
    // kept, and some expected lists rely on it.
    if (ex.accepts(path)) inputs.push_back({path, content});
  }
  auto out = ex.extract(inputs);
  // This only records a failure and goes on, so the caller's comparison still runs and shows which
  // edges did come out.
  EXPECT_TRUE(out.errors.empty());
  std::vector<std::string> edges;
  for (const auto& e : out.edges) {
    // A missing source line prints as 0, which cannot be confused with a real one because lines
    // are counted from 1.
    edges.push_back(qualified(e.source) + " -> " + qualified(e.target) + " " + e.relation + " " +
                    std::to_string(e.source_line.value_or(0)));
  }
  return edges;
}

// Nodes as "kind:name line attributes", in output order. Unlike edges_of, this does not look at
// the errors of the result, so a test that calls only this helper would not notice them.
std::vector<std::string> nodes_of(const Extractor& ex, const Files& files) {
  std::vector<FileInput> inputs;
  for (const auto& [path, content] : files) {
    if (ex.accepts(path)) inputs.push_back({path, content});
  }
  std::vector<std::string> nodes;
  // The loop binds to a data member of the temporary result, which keeps the whole result alive
  // until the loop ends. Reaching the nodes through a function that returns a reference would not
  // extend its life this way before C++23.
  for (const auto& n : ex.extract(inputs).nodes) {
    nodes.push_back(qualified(n.node_ref()) + " " + std::to_string(n.source_line.value_or(0)) + " " + n.attrs_json);
  }
  return nodes;
}

TEST(TopologyLineReading, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
  std::vector<std::pair<std::string, int64_t>> lines;
  // Four cases in one text: "a\r\n" loses its carriage return, "b\r\r\n" loses only the last of
  // two, the bare line feed gives an empty line that still takes number 3, and "c" is delivered
  // although no line feed ends it.
  for_each_line("a\r\nb\r\r\n\nc", [&](std::string_view line, int64_t n) { lines.emplace_back(line, n); });
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, int64_t>>{{"a", 1}, {"b\r", 2}, {"", 3}, {"c", 4}}));
  lines.clear();
  for_each_line("x\n", [&](std::string_view line, int64_t n) { lines.emplace_back(line, n); });
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(skip_leading_ws("\xE2\x80\x83\t x"), "x");  // an em space is white space too
  // C2 A0 is the no-break space in UTF-8. Both bytes have to go as one character, and from the end
  // as well as the start.
  EXPECT_EQ(trim_unicode_ws(" b \xC2\xA0"), "b");
}

TEST(TopologyExtractors, RustUseJoinsOneBraceLevel) {
  extractors::rust_use::RustUseExtractor ex;
  // No crate root (lib.rs, main.rs) and no module files: every path stays a node of its text.
  const Files files = {{"src/app.rs", "mod db;\n\nuse crate::db::{user, post};\n"},
                       {"src/db/mod.rs", "pub(crate) use super::config;\n"},
                       {"src/other.rs",
                        "use crate::{a, b};\nuse crate::a::*;\nuse crate::a::b as c;\nuse self::x;\nuse std::fs;\n"
                        "use crate::a::{b::{c, d}, e};\nuse crate::m::{p,};\n/* use crate::in_comment; */\n"
                        "  use crate::x;\n"}};
  EXPECT_EQ(edges_of(ex, files),
            (std::vector<std::string>{
                "rust_module:src/app.rs -> rust_module:crate::db::user imports 3",
                "rust_module:src/app.rs -> rust_module:crate::db::post imports 3",
                "rust_module:src/db/mod.rs -> rust_module:super::config imports 1",
                "rust_module:src/other.rs -> rust_module:crate::m::p imports 7",
                "rust_module:src/other.rs -> rust_module:crate::x imports 9",
            }));
  // The extension is matched with its case.
  EXPECT_FALSE(ex.accepts("src/a.RS"));
}

TEST(TopologyExtractors, TsImportKeepsLocalSpecifiersAndIgnoresCrlf) {
  extractors::ts_import::TsImportExtractor ex;
  const std::string text =
      "import { x } from \"./util\";\nconst y = require('../lib/y');\nimport React from 'react';\n// require('./z')\n"
      "import './side';\nexport { a } from './re';\nconst m = import('./dyn');\nimport p from '~/p';\n"
      "import q from '.';\nconst r = 1; // require('./trail')\nimport s from \"@/s\"; const t = require(\"./t\");\n"
      "const impor = 1;\nt = require\n('./no');\nrequire('./last')";
  // The same text with a carriage return before each line feed. Both forms must give one list, so
  // neither a specifier nor a line number may depend on the line ending.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::vector<std::string> expected = {
      "ts_module:a.ts -> ts_module:./util imports 1",
      "ts_module:a.ts -> ts_module:../lib/y imports 2",
      "ts_module:a.ts -> ts_module:./trail imports 10",
      "ts_module:a.ts -> ts_module:@/s imports 11",
      "ts_module:a.ts -> ts_module:./t imports 11",
      "ts_module:a.ts -> ts_module:./last imports 15",
  };
  // Only a.ts is in the tree, so no specifier can be resolved and each target keeps the text it
  // was written with.
  EXPECT_EQ(edges_of(ex, {{"a.ts", text}}), expected);
  EXPECT_EQ(edges_of(ex, {{"a.ts", crlf}}), expected);
  for (std::string_view path : {"a.ts", "a.js", "a.tsx", "a.jsx", "a.mjs", "a.cjs"}) EXPECT_TRUE(ex.accepts(path));
  EXPECT_FALSE(ex.accepts("a.d.TS"));
}

// Imports that name files of the tree end at those files' nodes, which keep their place: no
// second candidate of them (without a source) is emitted.
TEST(TopologyExtractors, ImportsOfFilesEndAtTheFileNodes) {
  extractors::ts_import::TsImportExtractor ex;
  const Files files = {{"src/a.ts", "import { c } from './queryClient';\n"},
                       {"src/queryClient.ts", ""},
                       {"src/sub/b.ts", "import { c } from './queryClient';\n"},
                       {"src/sub/queryClient.ts", ""}};
  // The specifier is the same text in both files, yet it is resolved from the importer's own
  // folder: src/a.ts reaches src/queryClient.ts, and src/sub/b.ts reaches the one in src/sub. The
  // extension is found from the files in the list, since the import does not give it.
  EXPECT_EQ(edges_of(ex, files), (std::vector<std::string>{
                                     "ts_module:src/a.ts -> ts_module:src/queryClient.ts imports 1",
                                     "ts_module:src/sub/b.ts -> ts_module:src/sub/queryClient.ts imports 1",
                                 }));
  EXPECT_EQ(nodes_of(ex, files), (std::vector<std::string>{
                                     "ts_module:src/a.ts 1 {}",
                                     "ts_module:src/queryClient.ts 1 {}",
                                     "ts_module:src/sub/b.ts 1 {}",
                                     "ts_module:src/sub/queryClient.ts 1 {}",
                                 }));

  // A Go package is the files of its folder: the import reaches each of them (its tests left
  // out), and every one of them is a file node with its place.
  extractors::go_import::GoImportExtractor go;
  // Taking the module path demo/app off the import leaves internal/store, which is the folder
  // whose files are the targets. The extractor has to accept go.mod as well, because the module
  // line reaches it only as one of the inputs.
  const Files module = {{"go.mod", "module demo/app\n"},
                        {"cmd/main.go", "import \"demo/app/internal/store\"\n"},
                        {"internal/store/util.go", "package store\n"},
                        {"internal/store/store.go", "package store\n"},
                        {"internal/store/store_test.go", "package store\n"}};
  // The edges name store.go before util.go, the reverse of the input, while the nodes below follow
  // the input order. The test file has a node but is no target.
  EXPECT_EQ(edges_of(go, module), (std::vector<std::string>{
                                      "go_module:cmd/main.go -> go_module:internal/store/store.go imports 1",
                                      "go_module:cmd/main.go -> go_module:internal/store/util.go imports 1",
                                  }));
  EXPECT_EQ(nodes_of(go, module), (std::vector<std::string>{
                                      "go_module:cmd/main.go 1 {}", "go_module:internal/store/util.go 1 {}",
                                      "go_module:internal/store/store.go 1 {}",
                                      "go_module:internal/store/store_test.go 1 {}"}));
}

TEST(TopologyExtractors, GoImportKeepsTheProjectsModulesOnly) {
  extractors::go_import::GoImportExtractor ex;
  const Files files = {
      {"go.mod", "module demo/app\n\ngo 1.21\n"},
      {"main.go",
       "package main\n\nimport (\n\t\"fmt\"\n\t// \"demo/app/commented\"\n\t\"demo/app/db\"\n\td \"demo/app/store\"\n"
       "\t. \"demo/app/x\"\n\t_ \"demo/app/blank\"\n)\n\nimport \"demo/application\"\nimport \"demo/app\"\n"},
  };
  EXPECT_EQ(edges_of(ex, files), (std::vector<std::string>{
                                     "go_module:main.go -> go_module:demo/app/db imports 6",
                                     "go_module:main.go -> go_module:demo/app/store imports 7",
                                     "go_module:main.go -> go_module:demo/app/blank imports 9",
                                     // the module's own root package is main.go alone: no other file
                                 }));
  // Without a go.mod (or with a quoted module path) nothing is retained; go.mod yields no node.
  EXPECT_TRUE(edges_of(ex, {files[1]}).empty());
  EXPECT_TRUE(edges_of(ex, {{"go.mod", "module \"demo/app\"\n"}, files[1]}).empty());
  EXPECT_EQ(nodes_of(ex, {files[0]}), std::vector<std::string>{});
}

TEST(TopologyExtractors, PythonImportKeepsRelativeAndOwnPackages) {
  extractors::python_import::PythonImportExtractor ex;
  const Files files = {
      {"shop/__init__.py", ""},
      {"only/__init__.pyi", ""},
      {"shop/views.py",
       "from . import views\nfrom .models import User\nfrom ..utils.helpers import f\nfrom shop.models import User\n"
       "from shop import api\nfrom os import path\nimport shop.models\n# from .x import y\ntry:\n    from .inner import z\n"
       "from only import q\n"},
  };
  EXPECT_EQ(edges_of(ex, files), (std::vector<std::string>{
                                     // the package itself, which is a file of the tree
                                     "python_module:shop/views.py -> python_module:shop/__init__.py imports 1",
                                     "python_module:shop/views.py -> python_module:.models imports 2",
                                     "python_module:shop/views.py -> python_module:..utils.helpers imports 3",
                                     "python_module:shop/views.py -> python_module:shop.models imports 4",
                                     // a name of the package that is no submodule: the package's file
                                     "python_module:shop/views.py -> python_module:shop/__init__.py imports 5",
                                     "python_module:shop/views.py -> python_module:.inner imports 10",
                                 }));
}

// "from <package> import name": a name that is a submodule ends at its own file, any other name
// at the package; over one line, with "as", and in parentheses over several.
TEST(TopologyExtractors, PythonFromImportReachesTheSubmodulesFile) {
  extractors::python_import::PythonImportExtractor ex;
  const Files files = {
      {"shop/__init__.py", ""},
      {"shop/b.py", ""},
      {"shop/models.py", ""},
      {"shop/sub/__init__.py", ""},
      {"shop/sub/c.py", ""},
      {"shop/a.py",
       "from . import b\nfrom . import b as bee, missing\nfrom .sub import c\nfrom .sub import c, helper  # x\n"
       "from .models import User\nfrom . import (\n    b,\n    sub,\n)\n"},
      // a folder without __init__.py: its modules are still files of their own
      {"ns/a.py", "from . import b\n"},
      {"ns/b.py", ""},
  };
  EXPECT_EQ(edges_of(ex, files), (std::vector<std::string>{
                                     "python_module:shop/a.py -> python_module:shop/b.py imports 1",
                                     "python_module:shop/a.py -> python_module:shop/b.py imports 2",
                                     "python_module:shop/a.py -> python_module:shop/__init__.py imports 2",
                                     "python_module:shop/a.py -> python_module:shop/sub/c.py imports 3",
                                     "python_module:shop/a.py -> python_module:shop/sub/c.py imports 4",
                                     "python_module:shop/a.py -> python_module:shop/sub/__init__.py imports 4",
                                     // a module's names are its own
                                     "python_module:shop/a.py -> python_module:shop/models.py imports 5",
                                     "python_module:shop/a.py -> python_module:shop/b.py imports 7",
                                     "python_module:shop/a.py -> python_module:shop/sub/__init__.py imports 8",
                                     "python_module:ns/a.py -> python_module:ns/b.py imports 1",
                                 }));
}

// A root that holds an __init__.py is a package itself (a copy of Python's email package): its
// files import it by a name no file gives, found from the modules they import through it; those
// imports, relative ones at the root, and 'import' lines of it end at the files they name. One
// module imported through a name is no evidence of it.
TEST(TopologyExtractors, PythonRootPackageImportsReachTheirFiles) {
  extractors::python_import::PythonImportExtractor ex;
  const Files files = {
      {"__init__.py", "from email.parser import Parser\n"},
      {"charset.py", "from email import errors\nfrom . import utils\nfrom .errors import CharsetError\n"},
      {"errors.py", ""},
      {"parser.py", ""},
      {"utils.py", "import email.charset, os\nfrom email.mime import base, missing\nfrom email.nothing import x\n"},
      {"mime/__init__.py", ""},
      {"mime/base.py", "from email import message\nimport email.mime.base\n"},
      {"message.py", "from email.utils import quote\nfrom email import utils as u, charset\n"},
  };
  EXPECT_EQ(edges_of(ex, files), (std::vector<std::string>{
                                     "python_module:__init__.py -> python_module:parser.py imports 1",
                                     "python_module:charset.py -> python_module:errors.py imports 1",
                                     "python_module:charset.py -> python_module:utils.py imports 2",
                                     "python_module:charset.py -> python_module:errors.py imports 3",
                                     "python_module:utils.py -> python_module:charset.py imports 1",
                                     "python_module:utils.py -> python_module:mime/base.py imports 2",
                                     "python_module:utils.py -> python_module:mime/__init__.py imports 2",
                                     "python_module:utils.py -> python_module:email.nothing imports 3",
                                     "python_module:mime/base.py -> python_module:message.py imports 1",
                                     "python_module:message.py -> python_module:utils.py imports 1",
                                     "python_module:message.py -> python_module:utils.py imports 2",
                                     "python_module:message.py -> python_module:charset.py imports 2",
                                 }));
  // One module of the root imported through a name (the standard library's os.path beside a
  // path.py of the package's own) does not make that name the root's.
  const Files lone = {{"__init__.py", ""}, {"path.py", ""}, {"walk.py", "from os import path\nimport os.path\n"}};
  EXPECT_TRUE(edges_of(ex, lone).empty());
}

TEST(TopologyExtractors, KotlinImportKeepsDeclaredPackages) {
  extractors::kotlin_import::KotlinImportExtractor ex;
  const Files files = {
      {"app/Main.kt",
       "package com.shop.app\n\nimport com.shop.app.model.User\nimport com.shop.app.*\nimport com.shop.app.Foo as Bar\n"
       "import com.shop.application.X\nimport kotlinx.coroutines.flow.Flow\n// import com.shop.app.Hidden\n"},
      {"app/Util.java", "import com.shop.app.model.User;\nimport static com.shop.app.Util.f;\nimport Single;\n"},
  };
  // The packages are gathered over all files before imports are judged: Util.java declares none,
  // yet its import is kept because Main.kt declares com.shop.app. The match needs a dot after the
  // package, so com.shop.application.X is dropped. A wildcard stays in the target, and the alias
  // in "Foo as Bar" does not. The static import and the undotted Single give nothing. The kind of
  // both ends follows the importing file's extension.
  EXPECT_EQ(edges_of(ex, files), (std::vector<std::string>{
                                     "kotlin_module:app/Main.kt -> kotlin_module:com.shop.app.model.User imports 3",
                                     "kotlin_module:app/Main.kt -> kotlin_module:com.shop.app.* imports 4",
                                     "kotlin_module:app/Main.kt -> kotlin_module:com.shop.app.Foo imports 5",
                                     "java_module:app/Util.java -> java_module:com.shop.app.model.User imports 1",
                                 }));
  std::string late(70, '\n');
  EXPECT_TRUE(edges_of(ex, {{"a/A.kt", late + "package com.x\n"}, {"a/B.kt", "import com.x.Y\n"}}).empty());
}

TEST(TopologyExtractors, RoutesAndUiCalls) {
  extractors::rust_routes::RustRoutesExtractor routes;
  const std::string server = std::string(11, '\n') +
                             "  .route(\"/project/:id\", get(handlers::project::get_project))\n"
                             "// .route(\"/hidden\", get(h))\n"
                             ".route(\"/a\", post(pa)).route(\"/b\", delete(db)) // trailing\n"
                             ".route(\"/c\", get(c).post(d))\n.route(\"/d\", routing::get(x))\n.route(\"/e\", head(x))\n";
  EXPECT_EQ(edges_of(routes, {{"src/api/handlers/topology.rs", server}}),
            (std::vector<std::string>{
                "route:/project/:id@GET -> handler:handlers::project::get_project routes_to 12",
                "route:/a@POST -> handler:pa routes_to 14",
                "route:/b@DELETE -> handler:db routes_to 14",
                "route:/c@GET -> handler:c routes_to 15",
            }));
  // The method appears twice on a route node, as its qualifier and in its attributes. The raw
  // string spares escaping the quotes of the JSON.
  EXPECT_EQ(nodes_of(routes, {{"src/routes.rs", ".route(\"/x\", get(h))\n"}}),
            (std::vector<std::string>{R"(route:/x@GET 1 {"method":"GET"})", "handler:h 1 {}"}));
  for (auto [path, wanted] : std::vector<std::pair<std::string, bool>>{{"src/api/handlers/topology.rs", true},
                                                                        {"src/routes.rs", true},
                                                                        {"server/handlers/x.rs", true},
                                                                        {"api/x.rs", false},
                                                                        {"src/Routes.rs", false},
                                                                        {"src/api/x.ts", false}}) {
    // The path is printed on failure, since the rows share this one check and would otherwise look
    // alike.
    EXPECT_EQ(routes.accepts(path), wanted) << path;
  }

  extractors::ui_rest::UiRestExtractor ui;
  const std::string client =
      "request<Project[]>(\"GET\", \"/projects?limit=5\");\nrequest<void>(\"DELETE\", `/task/${id}/`);\n"
      "request<X>(\"GET\", '/');\nrequest(\"GET\", \"/no-type\");\nrequest<Map<A, B>>(\"GET\", \"/nested\");\n"
      "fetch(`${base}/api/v1/internal/health?x=1`); request<Y>(\"POST\", \"/later\");\nfetch(\"/other\");\n";
  EXPECT_EQ(edges_of(ui, {{"App/quorvane/ui/src/api/client.ts", client}}),
            (std::vector<std::string>{
                "ui_module:App/quorvane/ui/src/api/client.ts -> route:/projects@GET calls 1",
                "ui_module:App/quorvane/ui/src/api/client.ts -> route:/task/${id}@DELETE calls 2",
                "ui_module:App/quorvane/ui/src/api/client.ts -> route:@GET calls 3",
                "ui_module:App/quorvane/ui/src/api/client.ts -> route:/later@POST calls 6",
                "ui_module:App/quorvane/ui/src/api/client.ts -> route:/api/v1/internal/health calls 6",
            }));
  // Folder and extension both decide: a .tsx below App/quorvane/ui/src passes, a .js there does
  // not, and neither does a .ts whose path lacks the leading folders.
  EXPECT_TRUE(ui.accepts("App/quorvane/ui/src/views/Graph.tsx"));
  EXPECT_FALSE(ui.accepts("App/quorvane/ui/src/x.js"));
  EXPECT_FALSE(ui.accepts("ui/src/client.ts"));
}

TEST(TopologyExtractors, IpcCommandsAndSidecarHandlers) {
  extractors::desktop_ipc::DesktopIpcExtractor desktop;
  const std::string rust = std::string(29, '\n') + "#[tauri::command]\n// note\npub async fn get_health_status(\n" +
                           "#[tauri::command(rename_all = \"x\")]\nfn with_args() {}\n";
  EXPECT_EQ(nodes_of(desktop, {{"src/cmd.rs", rust}}),
            (std::vector<std::string>{"ipc_command:get_health_status 30 {}"}));
  const std::string ts = "await invoke<Health>(\"get_health_status\", { a: 1 });\ninvoke('single');\n"
                         "safeInvoke(\"x\");\nreinvoke(\"y\");\ninvoke(\"has-dash\");\n";
  // The edge does not need the command to be declared, as only the .ts file is passed. A type
  // argument is allowed, but single quotes and a dash in the name are not. The match is by the
  // letters "invoke(" in lower case, so reinvoke gives y and safeInvoke gives nothing.
  EXPECT_EQ(edges_of(desktop, {{"ui/a.ts", ts}}),
            (std::vector<std::string>{"ui_module:ui/a.ts -> ipc_command:get_health_status invokes_ipc 1",
                                      "ui_module:ui/a.ts -> ipc_command:y invokes_ipc 4"}));

  extractors::sidecar_ipc::SidecarIpcExtractor sidecar;
  const Files files = {{"App/quorvane/sidecar/src/server.ts",
                        std::string(39, '\n') + "case \"list_tasks\":\ncase '1x':\ncase \"9bad\":\nlowercase \"x\"\n"},
                       {"src/commands/x.rs", std::string(6, '\n') + "kind: \"list_tasks\", dispatch(\"go\") kind:\"b\"\n"
                                                                      "\"kind\": \"q\"\n"}};
  EXPECT_EQ(nodes_of(sidecar, files), (std::vector<std::string>{"sidecar_handler:list_tasks 40 {}",
                                                                "sidecar_handler:x 43 {}",
                                                                "rust_module:src/commands/x.rs 1 {}"}));
  EXPECT_EQ(edges_of(sidecar, files),
            (std::vector<std::string>{
                "rust_module:src/commands/x.rs -> sidecar_handler:list_tasks sends_to_sidecar 7",
                "rust_module:src/commands/x.rs -> sidecar_handler:b sends_to_sidecar 7",
                "rust_module:src/commands/x.rs -> sidecar_handler:go sends_to_sidecar 7",
            }));
  // The sidecar folder must start the path, and its case must match.
  EXPECT_FALSE(sidecar.accepts("packages/App/quorvane/sidecar/src/x.ts"));
  EXPECT_FALSE(sidecar.accepts("app/quorvane/sidecar/src/x.ts"));
}

TEST(TopologyExtractors, DbForeignKeys) {
  extractors::db_fk::DbFkExtractor ex;
  const std::string migration =
      "\n\n\n\nCREATE TABLE IF NOT EXISTS task (\n  id TEXT,\n  project_id TEXT REFERENCES project(id),\n"
      "  parent_id TEXT REFERENCES task (id)\n);\nCREATE TABLE project (id TEXT, owner TEXT REFERENCES owner);\n"
      "create table lower (x REFERENCES project(id));\n";
  const Files files = {{"src/db/migrations/v3.rs", migration}, {"src/db/schema.sql", "CREATE TABLE s (a);"}};
  EXPECT_EQ(nodes_of(ex, files), (std::vector<std::string>{"table:task 5 {}", R"(table:project 5 {"discovered_via":"fk"})"}));
  EXPECT_EQ(edges_of(ex, files), (std::vector<std::string>{"table:task -> table:project references_table 5",
                                                           "table:task -> table:task references_table 5"}));
  EXPECT_TRUE(ex.accepts("src/db/schema.rs"));
  EXPECT_FALSE(ex.accepts("src/db/schema.sql"));
}

TEST(TopologyExtractors, RegisteredInDeriverOrder) {
  std::vector<std::string> ids;
  for (const auto& ex : registered_extractors()) ids.emplace_back(ex->name());
  // The order is checked along with the names. It is alphabetical except for desktop_ipc, which
  // follows sidecar_ipc, so sorting the registry would fail here, as would a new extractor until
  // it is listed at its place.
  EXPECT_EQ(ids, (std::vector<std::string>{"db_fk", "go_import", "kotlin_import", "python_import", "rust_routes",
                                           "rust_use", "sidecar_ipc", "desktop_ipc", "ts_import", "ui_rest"}));
}

}  // namespace
}  // namespace quorvane::context_engine::topology::extractor
