// The runtime router fixture with the import endpoints' own helpers: a repository folder in the
// test's temporary directory, and requests that connect, scan, review and apply.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/handlers/runtime_fixture.h"
#include "db/project_import.h"

namespace quorvane::testing {

// Helpers that return an api::Response leave the status to the test. Those that return JSON check
// it with EXPECT, which records a failure but does not stop, so the test goes on with whatever
// body came back. The usual order is write_file, connect_and_scan, items or item_id, accept, then
// apply with the same project and scan ids.
class ImportRoutesTest : public RuntimeRoutesTest {
 protected:
  static constexpr const char* kImport = "/api/v1/internal/import";

  // Only builds the path; the folder comes into being when write_file puts a first file in it.
  std::filesystem::path repo_dir(const std::string& name = "repo") const { return t.dir / name; }
  void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps line endings as given on every platform, and the temporary stream closes
    // at the end of the statement, so a scan that follows reads the whole text.
    std::ofstream(path, std::ios::binary) << text;
  }

  api::Response connect(const std::string& project_id, const std::string& path) {
    return post(std::string(kImport) + "/connect", {{"project_id", project_id}, {"path", path}});
  }
  api::Response scan(const std::string& project_id) {
    return post(std::string(kImport) + "/scan", {{"project_id", project_id}});
  }
  // Connects the project to the folder and scans it; answers the scan's answer.
  nlohmann::json connect_and_scan(const std::string& project_id, const std::filesystem::path& dir) {
    auto connected = connect(project_id, dir.string());
    EXPECT_EQ(connected.status, 201) << connected.body;
    auto scanned = scan(project_id);
    EXPECT_EQ(scanned.status, 201) << scanned.body;
    return body_of(scanned);
  }
  nlohmann::json items(const std::string& scan_id, const std::string& status = "") {
    // With scan "s1" and status "accepted" the query is "?scan_id=s1&status=accepted"; an empty
    // status drops the second part and so the filter. Values are not URL-encoded, so pass only
    // ones that need no escaping.
    auto response = send("GET", std::string(kImport) + "/items?scan_id=" + scan_id + (status.empty() ? "" : "&status=" + status));
    EXPECT_EQ(response.status, 200) << response.body;
    return body_of(response);
  }
  nlohmann::json gaps(const std::string& scan_id) {
    auto response = send("GET", std::string(kImport) + "/gaps?scan_id=" + scan_id);
    EXPECT_EQ(response.status, 200) << response.body;
    return body_of(response);
  }
  // Sends the body as given, so a test can also try one that should be refused; accept() is the
  // case that must succeed.
  api::Response set_status(const std::string& item_id, const nlohmann::json& body) {
    return send("PUT", std::string(kImport) + "/items/" + item_id + "/status", body.dump());
  }
  void accept(const std::string& item_id) {
    auto response = set_status(item_id, {{"status", "accepted"}});
    EXPECT_EQ(response.status, 200) << response.body;
  }
  api::Response apply(const std::string& project_id, const std::string& scan_id) {
    return post(std::string(kImport) + "/apply", {{"project_id", project_id}, {"scan_id", scan_id}});
  }
  // The id of the scan's item at that source path (and category, when given).
  std::string item_id(const std::string& scan_id, const std::string& path, const std::string& category = "") {
    for (const auto& item : items(scan_id)) {
      // The first match wins, so give the category when one path has several items. Without a
      // match the test is marked failed and gets an empty id.
      if (item["source_path"] == path && (category.empty() || item["category"] == category)) return item["id"];
    }
    ADD_FAILURE() << "no item at " << path;
    return "";
  }
  // A finding stored straight into the scan, already reviewed.
  std::string finding(const std::string& project_id, const std::string& scan_id, const std::string& category,
                      const std::string& path, const std::string& title, const std::string& content,
                      const std::string& status = "accepted") {
    // The connection stays locked until the return, so the creation and the status change run
    // under one lock.
    auto conn = t.state->db->lock();
    auto item = db::project_import::create_ingestion_item(*conn, {.project_id = project_id,
                                                                  .scan_id = scan_id,
                                                                  .category = category,
                                                                  .source_path = path,
                                                                  .title = title,
                                                                  .content = content});
    EXPECT_TRUE(item) << item.error();
    // The creation above passes no status, so the reviewed state needs this second write.
    EXPECT_TRUE(db::project_import::update_ingestion_item_status(*conn, item->id, status, std::nullopt));
    return item->id;
  }
  // A POST to the internal family carrying an Authorization header.
  api::Response post_authorized(const std::string& path, const nlohmann::json& body, const std::string& authorization) {
    // Built by hand to add the Authorization header, yet still sent through the app with the Host
    // and local token headers, unlike a direct handler call. The same text fills full_path and
    // path, so pass a path without a query string.
    api::Request request;
    request.method = "POST";
    request.full_path = request.path = path;
    request.headers.add("Host", "127.0.0.1:" + std::to_string(kPort));
    request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    request.headers.add("Content-Type", "application/json");
    request.headers.add("Authorization", authorization);
    request.body = body.dump();
    return app(request);
  }
  nlohmann::json repo_connection(const std::string& project_id) {
    auto response = send("GET", "/api/v1/internal/project/" + project_id + "/repo-connection");
    EXPECT_EQ(response.status, 200) << response.body;
    return body_of(response);
  }
};

}  // namespace quorvane::testing
