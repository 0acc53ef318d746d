#include "workflows/project_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

#include "app/state.h"
#include "core/dirs.h"
#include "core/folder_identity.h"
#include "core/home_dir.h"
#include "db/project.h"
#include "db/project_import.h"
#include "db/registry.h"
#include "core/project_lock.h"
#include "integrations/agents.h"
#include "core/atomic_write.h"
#include "core/text_file.h"
#include "db/open.h"
#include "logging/log.h"

namespace quorvane::workflows::project_root {

namespace {

// The registry entry's path; `missing` is the error when there is no entry.
Result<std::filesystem::path> registry_root(app::state::AppState& state, std::string_view project_id) {
  if (!state.registry_db) {
    return fail(QuorvaneError::internal("no repo_connection for project and registry database is unavailable"));
  }
  auto registry = state.registry_db->lock();
  auto entry = db::registry::get_registry_entry(*registry, project_id);
  if (!entry) {
    if (entry.error().is_not_found()) {
      return fail(QuorvaneError::not_found(fmt::format("registry entry not found for project: {}", project_id)));
    }
    return fail(QuorvaneError::internal(entry.error().display()));
  }
  // An empty path would make every write land relative to the working directory.
  if (entry->path.empty()) {
    return fail(QuorvaneError::not_found(fmt::format("registry entry not found for project: {}", project_id)));
  }
  return std::filesystem::path(entry->path);
}

// A root read from the project's connection is handed to writers: the identity its folder had
// when it was checked goes with it, so that each write checks the folder is still that one.
void remember_checked(db::Connection& main, std::string_view project_id, const std::filesystem::path& root) {
  auto identity = db::project_import::read_folder_identity(main, project_id);
  if (identity && *identity) core::folder_identity::remember(root, **identity);
}

}  // namespace

Result<ResolvedProject> resolve_project(app::state::AppState& state, std::string_view project_id) {
  ResolvedProject resolved;
  std::optional<std::filesystem::path> root;
  {
    auto conn = state.db->lock();
    auto project = db::project::get_project(*conn, project_id);
    if (!project) {
      if (project.error().is_not_found()) {
        return fail(QuorvaneError::not_found(fmt::format("project not found: {}", project_id)));
      }
      return fail(QuorvaneError::internal(project.error().display()));
    }
    resolved.mcp_token = std::move(project->mcp_token);
    auto connection = db::project_import::get_repo_connection_by_project(*conn, project_id);
    if (!connection) {
      return fail(QuorvaneError::internal(fmt::format("repo_connection lookup failed: {}", connection.error().display())));
    }
    if (*connection && !(*connection)->path.empty()) {
      root = std::filesystem::path((*connection)->path);
      remember_checked(*conn, project_id, *root);
    }
  }
  if (!root) {
    auto from_registry = registry_root(state, project_id);
    if (!from_registry) return fail(from_registry.error());
    root = std::move(*from_registry);
  }
  resolved.root = std::move(*root);
  return resolved;
}

std::optional<std::filesystem::path> find_root(app::state::AppState& state, std::string_view project_id) {
  {
    auto conn = state.db->lock();
    auto connection = db::project_import::get_repo_connection_by_project(*conn, project_id);
    if (connection && *connection && !(*connection)->path.empty()) {
      std::filesystem::path root((*connection)->path);
      remember_checked(*conn, project_id, root);
      return root;
    }
  }
  auto from_registry = registry_root(state, project_id);
  if (!from_registry) return std::nullopt;
  return *from_registry;
}

Result<std::optional<std::filesystem::path>> root_with_connection(app::state::AppState& state, db::Connection& main,
                                                                  std::string_view project_id) {
  return root_with_connection(main, state.registry_db ? &*state.registry_db : nullptr, project_id);
}

Result<std::optional<std::filesystem::path>> root_with_connection(db::Connection& main,
                                                                  db::SharedConnection* registry_db,
                                                                  std::string_view project_id) {
  auto connection = db::project_import::get_repo_connection_by_project(main, project_id);
  if (!connection) return fail(connection.error());
  if (*connection && !(*connection)->path.empty()) {
    std::filesystem::path root((*connection)->path);
    remember_checked(main, project_id, root);
    return root;
  }
  if (!registry_db) return std::optional<std::filesystem::path>();
  auto registry = registry_db->lock();
  auto entry = db::registry::get_registry_entry(*registry, project_id);
  if (!entry) {
    if (entry.error().is_not_found()) return std::optional<std::filesystem::path>();
    return fail(entry.error());
  }
  if (entry->path.empty()) return std::optional<std::filesystem::path>();
  return std::filesystem::path(entry->path);
}

namespace {

// The registry's side of a folder change: what it held before, so a failed commit can undo it.
struct RegistryUndo {
  bool registered_now = false;
  std::optional<std::string> old_path;
};

Result<RegistryUndo> point_registry_at(db::Connection& registry, std::string_view project_id, const std::string& path,
                                       const std::optional<db::project::Project>& project) {
  RegistryUndo undo;
  auto entry = db::registry::get_registry_entry(registry, project_id);
  if (!entry) {
    if (!entry.error().is_not_found() || !project) return fail(entry.error());
    auto registered = db::registry::register_projects(registry, {{project->id, project->name}});
    if (!registered) return fail(registered.error());
    undo.registered_now = true;
  } else {
    if (entry->path == path) return undo;
    undo.old_path = entry->path;
  }
  auto updated = db::registry::update_registry_entry(registry, project_id, std::nullopt, path, std::nullopt,
                                                     std::nullopt, std::nullopt);
  if (!updated) {
    if (undo.registered_now) (void)db::registry::remove_registry_entry(registry, project_id);
    return fail(updated.error());
  }
  return undo;
}

// Whether the registry entry is back as it was.
bool undo_registry(db::Connection& registry, std::string_view project_id, const RegistryUndo& undo) {
  Status undone;
  if (undo.registered_now) {
    undone = db::registry::remove_registry_entry(registry, project_id);
  } else if (undo.old_path) {
    auto restored = db::registry::update_registry_entry(registry, project_id, std::nullopt, *undo.old_path,
                                                        std::nullopt, std::nullopt, std::nullopt);
    if (!restored) undone = fail(restored.error());
  }
  if (!undone) {
    logging::error("project folder change: the registry entry could not be put back",
                   {{"project_id", std::string(project_id)}, {"error", undone.error().display()}});
    return false;
  }
  return true;
}

std::mutex folder_move_stop_mutex;
FolderMoveStop folder_move_stop;

bool stop_here(std::string_view step) {
  std::lock_guard lock(folder_move_stop_mutex);
  return folder_move_stop && folder_move_stop(step);
}

QuorvaneError stopped_at(std::string_view step) {
  return QuorvaneError::internal(fmt::format("folder change stopped after step {}", step));
}

// The intent of a folder change, on disk before either database is written.
struct FolderMoveJournal {
  std::string project_id;
  std::optional<std::string> old_path;
  std::string new_path;
  bool create_connection = false;
  // The agents installed in the old folder; none in a journal an earlier version wrote.
  std::optional<std::vector<integrations::AgentId>> agents;
};

nlohmann::json agent_list(const std::vector<integrations::AgentId>& agents) {
  nlohmann::json list = nlohmann::json::array();
  for (integrations::AgentId agent : agents) list.push_back(integrations::agent_text_id(agent));
  return list;
}

// The agents named in a list; anything else in it is passed over.
std::vector<integrations::AgentId> agents_of(const nlohmann::json& list) {
  std::vector<integrations::AgentId> agents;
  if (!list.is_array()) return agents;
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    auto agent = integrations::parse_agent_id(item.get<std::string>());
    if (agent && std::find(agents.begin(), agents.end(), *agent) == agents.end()) agents.push_back(*agent);
  }
  return agents;
}

Status write_record(const std::filesystem::path& path, const nlohmann::json& record) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto written = core::atomic_write::atomic_write(path, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                                  {.mode = std::nullopt, .create_parents = false});
  if (!written) return fail(written.error().as_error());
  return {};
}

Status write_journal(const std::filesystem::path& data_dir, const FolderMoveJournal& journal) {
  nlohmann::json record{{"project_id", journal.project_id},
                        {"old_path", journal.old_path ? nlohmann::json(*journal.old_path) : nlohmann::json(nullptr)},
                        {"new_path", journal.new_path},
                        {"create_connection", journal.create_connection}};
  if (journal.agents) record["agents"] = agent_list(*journal.agents);
  return write_record(folder_move_journal_path(data_dir), record);
}

void remove_journal(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(folder_move_journal_path(data_dir), ec);
  if (ec) {
    logging::warn("project folder change: the journal could not be removed",
                  {{"path", folder_move_journal_path(data_dir).string()}, {"error", ec.message()}});
  }
}

Result<std::optional<FolderMoveJournal>> read_journal(const std::filesystem::path& data_dir) {
  auto text = core::text_file::read_if_exists(folder_move_journal_path(data_dir));
  if (!text) return fail(text.error());
  if (!*text) return std::optional<FolderMoveJournal>();
  auto record = nlohmann::json::parse(**text, nullptr, false);
  if (!record.is_object() || !record.contains("project_id") || !record["project_id"].is_string() ||
      !record.contains("new_path") || !record["new_path"].is_string()) {
    return fail(QuorvaneError::internal("the folder change journal is unreadable"));
  }
  FolderMoveJournal journal;
  journal.project_id = record["project_id"].get<std::string>();
  journal.new_path = record["new_path"].get<std::string>();
  if (auto old = record.find("old_path"); old != record.end() && old->is_string()) journal.old_path = old->get<std::string>();
  if (auto create = record.find("create_connection"); create != record.end() && create->is_boolean()) {
    journal.create_connection = create->get<bool>();
  }
  if (auto agents = record.find("agents"); agents != record.end()) journal.agents = agents_of(*agents);
  return std::optional<FolderMoveJournal>(std::move(journal));
}

// Project ids name the follow records; anything that could leave their folder names none.
bool usable_as_name(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::filesystem::path follow_folder(const std::filesystem::path& data_dir) {
  return data_dir / ".quorvane" / "folder-move-agents";
}

// Read and written only under this mutex, so that a merge and a follow's removal never
// interleave.
std::mutex follow_records_mutex;

Result<std::vector<FolderLeft>> read_follow(const std::filesystem::path& path) {
  auto text = core::text_file::read_if_exists(path);
  if (!text) return fail(text.error());
  std::vector<FolderLeft> left;
  if (!*text) return left;
  auto record = nlohmann::json::parse(**text, nullptr, false);
  if (!record.is_object() || !record.contains("left") || !record["left"].is_array()) {
    return fail(QuorvaneError::internal(fmt::format("the record of agents following a folder change is unreadable: {}",
                                                    path.string())));
  }
  for (const auto& entry : record["left"]) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
    FolderLeft folder{entry["path"].get<std::string>(), agents_of(entry.value("agents", nlohmann::json::array()))};
    if (!folder.agents.empty()) left.push_back(std::move(folder));
  }
  return left;
}

// Writes the entries, or removes the record when none is left.
Status write_follow(const std::filesystem::path& path, const std::vector<FolderLeft>& left) {
  if (left.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(QuorvaneError::io(fmt::format("remove {}: {}", path.string(), ec.message())));
    return {};
  }
  nlohmann::json entries = nlohmann::json::array();
  for (const FolderLeft& folder : left) {
    entries.push_back({{"path", folder.path.string()}, {"agents", agent_list(folder.agents)}});
  }
  return write_record(path, nlohmann::json{{"left", std::move(entries)}});
}

// Adds what a move owes to the project's record: the agents of one folder.
Result<std::vector<FolderLeft>> add_owed(const std::filesystem::path& data_dir, std::string_view project_id,
                                         const FolderLeft& owed) {
  if (!usable_as_name(project_id)) return fail(QuorvaneError::internal("the project id cannot name a record"));
  std::lock_guard lock(follow_records_mutex);
  const auto path = folder_follow_path(data_dir, project_id);
  auto left = read_follow(path);
  if (!left) return fail(left.error());
  auto same = std::find_if(left->begin(), left->end(), [&](const FolderLeft& folder) { return folder.path == owed.path; });
  if (same == left->end()) {
    left->push_back(owed);
  } else {
    for (integrations::AgentId agent : owed.agents) {
      if (std::find(same->agents.begin(), same->agents.end(), agent) == same->agents.end()) same->agents.push_back(agent);
    }
  }
  if (auto written = write_follow(path, *left); !written) return fail(written.error());
  return std::move(*left);
}

// Removes the journal when the change ends, done or refused, unless a stand-in kill left it.
struct JournalCleanup {
  std::filesystem::path data_dir;
  bool armed = false;
  JournalCleanup() = default;
  JournalCleanup(const JournalCleanup&) = delete;
  JournalCleanup& operator=(const JournalCleanup&) = delete;
  ~JournalCleanup() {
    if (armed) remove_journal(data_dir);
  }
};

}  // namespace

namespace {

// The real path when the folder exists, else the path with dots and slashes tidied.
std::filesystem::path real_or_normal(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (!ec) return real;
  return path.lexically_normal();
}

// A folder of the application's own data, and whether a folder inside it is refused as well.
struct DataFolder {
  std::filesystem::path path;
  bool with_inside = true;
};

// Every folder of the application's own data. The running data directory is refused with what
// is inside it when it is the default one; one given on the command line is refused itself and
// its ".quorvane" with what is inside, since a folder next to it is the user's own.
std::vector<DataFolder> application_data_folders(const app::state::AppState& state) {
  std::vector<DataFolder> named;
  const auto default_dir = core::dirs::app_data_dir();
  auto add_with_dot_folder = [&named, &default_dir](const std::filesystem::path& dir) {
    const bool is_default = default_dir && real_or_normal(dir) == real_or_normal(*default_dir);
    named.push_back({dir, is_default});
    named.push_back({dir / ".quorvane", true});
  };
  if (!state.data_dir.empty()) add_with_dot_folder(state.data_dir);
  if (default_dir) add_with_dot_folder(*default_dir);
  if (auto home = core::home_dir::home_quorvane_path()) named.push_back({*home, true});
  if (auto user_data = core::dirs::user_data_dir()) {
    named.push_back({*user_data / "quorvane", true});
    named.push_back({*user_data / "quorvane" / "logs", true});
  }
  for (auto& folder : named) folder.path = real_or_normal(folder.path);
  return named;
}

// The same folder, by device and inode (a bind mount or another spelling of it counts), or by
// path when either is not there to compare.
bool same_folder(const std::filesystem::path& real, const std::optional<core::folder_identity::FolderIdentity>& identity,
                 const std::filesystem::path& other) {
  if (real == other) return true;
  auto theirs = core::folder_identity::identify(other);
  return identity && theirs && *identity == *theirs;
}

bool is_system_folder(const std::filesystem::path& real,
                      const std::optional<core::folder_identity::FolderIdentity>& identity) {
  for (std::string_view folder : kSystemFolders) {
    const std::filesystem::path listed(folder);
    if (same_folder(real, identity, listed) || real == real_or_normal(listed)) return true;
  }
  return false;
}

// The folder and every folder above it, each with its identity, nearest first.
std::vector<core::folder_identity::FolderIdentity> folder_and_parents(const std::filesystem::path& real) {
  std::vector<core::folder_identity::FolderIdentity> chain;
  for (std::filesystem::path current = real;; current = current.parent_path()) {
    if (auto identity = core::folder_identity::identify(current)) chain.push_back(*identity);
    if (current == current.root_path() || !current.has_relative_path()) break;
  }
  return chain;
}

// The system tree the folder is or lies inside, if any.
std::optional<std::filesystem::path> enclosing_system_tree(const std::filesystem::path& real) {
  const auto chain = folder_and_parents(real);
  auto within = [&](const std::filesystem::path& folder, std::size_t from) {
    auto identity = core::folder_identity::identify(folder);
    return identity && chain.size() > from && std::find(chain.begin() + from, chain.end(), *identity) != chain.end();
  };
  for (std::string_view mine : kUserTreesInSystem) {
    if (within(std::filesystem::path(mine), 1)) return std::nullopt;
  }
  for (std::string_view tree : kSystemTrees) {
    if (within(std::filesystem::path(tree), 0)) return real_or_normal(std::filesystem::path(tree));
  }
  return std::nullopt;
}

// The temporary folders every program puts its passing files in.
std::vector<std::filesystem::path> temporary_folders() {
  std::vector<std::filesystem::path> folders = {"/tmp", "/var/tmp", "/dev/shm"};
  std::error_code ec;
  if (auto in_use = std::filesystem::temp_directory_path(ec); !ec) folders.push_back(in_use);
  for (auto& folder : folders) folder = real_or_normal(folder);
  return folders;
}

struct OtherRoot {
  std::string project_id;
  std::filesystem::path folder;  // as stored
};

// Every other project's root: its oldest connection's folder, else its registry entry's.
Result<std::vector<OtherRoot>> other_project_roots(db::Connection& main, db::Connection* registry,
                                                   std::string_view project_id) {
  std::vector<OtherRoot> roots;
  auto connected = db::project_import::list_connected_folders(main);
  if (!connected) return fail(connected.error());
  std::set<std::string> with_connection;
  for (const auto& folder : *connected) {
    with_connection.insert(folder.project_id);
    if (folder.project_id != project_id) roots.push_back({folder.project_id, folder.path});
  }
  if (!registry) return roots;
  auto registered = db::registry::list_registered_folders(*registry);
  if (!registered) return fail(registered.error());
  for (const auto& folder : *registered) {
    // A project with a connection is rooted there, whatever its entry still says.
    if (folder.id == project_id || with_connection.contains(folder.id) || folder.path.empty()) continue;
    roots.push_back({folder.id, folder.path});
  }
  return roots;
}

// A project as the user knows it, its name in double quotes; an id is all a registry entry without
// its project row has.
Result<std::string> project_named(db::Connection& main, const std::string& project_id) {
  auto name = main.query_optional_text("SELECT name FROM project WHERE id = ?1", project_id);
  if (!name) return fail(name.error());
  return *name ? fmt::format("\"{}\"", **name) : project_id;
}

// Another project whose root is `real`, if any.
Result<std::optional<std::string>> project_rooted_at(db::Connection& main, db::Connection* registry,
                                                     std::string_view project_id, const std::filesystem::path& real) {
  const auto identity = core::folder_identity::identify(real);
  auto roots = other_project_roots(main, registry, project_id);
  if (!roots) return fail(roots.error());
  for (const auto& root : *roots) {
    if (same_folder(real, identity, real_or_normal(root.folder))) return root.project_id;
  }
  return std::optional<std::string>();
}

}  // namespace

Result<std::filesystem::path> check_project_folder(app::state::AppState& state, db::Connection& main,
                                                   db::Connection* registry, std::string_view project_id,
                                                   const std::string& path) {
  std::error_code ec;
  std::filesystem::path real = path.empty() ? std::filesystem::path() : std::filesystem::canonical(path, ec);
  if (path.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (!ec && !std::filesystem::is_directory(real, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return fail(QuorvaneError::invalid(fmt::format("Invalid project path: {}", ec.message())));

  const std::string shown = real.string();
  const auto identity = core::folder_identity::identify(real);
  const auto data_folders = application_data_folders(state);
  for (const auto& folder : data_folders) {
    if (same_folder(real, identity, folder.path)) {
      return fail(QuorvaneError::invalid(
          fmt::format("Invalid project path: {} is a data folder of the application", shown)));
    }
  }
  for (const auto& folder : data_folders) {
    auto data = core::folder_identity::identify(folder.path);
    if (folder.with_inside && data && core::folder_identity::same_or_inside(real, *data)) {
      return fail(QuorvaneError::invalid(fmt::format(
          "Invalid project path: {} is inside {}, a data folder of the application", shown, folder.path.string())));
    }
  }
  if (same_folder(real, identity, real.root_path())) {
    return fail(QuorvaneError::invalid("Invalid project path: / is the root of the file system"));
  }
  if (auto home = core::dirs::home_dir(); home && same_folder(real, identity, real_or_normal(*home))) {
    return fail(QuorvaneError::invalid(fmt::format(
        "Invalid project path: {} is your home folder, which holds your other projects and the application's data; "
        "choose the project's own folder inside it",
        shown)));
  }
  for (const auto& temporary : temporary_folders()) {
    if (same_folder(real, identity, temporary)) {
      return fail(QuorvaneError::invalid(fmt::format(
          "Invalid project path: {} is a temporary folder, which every program shares; choose the project's own "
          "folder inside it",
          shown)));
    }
  }
  if (is_system_folder(real, identity)) {
    return fail(QuorvaneError::invalid(fmt::format("Invalid project path: {} is a system folder", shown)));
  }
  if (auto tree = enclosing_system_tree(real)) {
    if (same_folder(real, identity, *tree)) {
      return fail(QuorvaneError::invalid(fmt::format("Invalid project path: {} is a system folder", shown)));
    }
    return fail(QuorvaneError::invalid(
        fmt::format("Invalid project path: {} is inside {}, a system folder", shown, tree->string())));
  }
  auto other = project_rooted_at(main, registry, project_id, real);
  if (!other) return fail(other.error());
  if (*other) {
    auto named = project_named(main, **other);
    if (!named) return fail(named.error());
    return fail(QuorvaneError::conflict(
        fmt::format("project path already in use: {} is the folder of project {}", shown, *named)));
  }
  return real;
}

Result<std::vector<std::string>> folder_warnings(db::Connection& main, db::Connection* registry,
                                                 std::string_view project_id, const std::filesystem::path& real) {
  std::vector<std::string> warnings;
  const std::string shown = real.string();
  struct stat info {};
  if (::stat(real.c_str(), &info) == 0 && info.st_uid != ::geteuid()) {
    warnings.push_back(fmt::format(
        "{} belongs to another account, so the agents' hooks will never print Quorvane's session digest or prompt "
        "instruction there: the hook client prints only files in folders that are yours alone",
        shown));
  }
  const auto identity = core::folder_identity::identify(real);
  if (!identity) return warnings;
  auto roots = other_project_roots(main, registry, project_id);
  if (!roots) return fail(roots.error());
  for (const auto& root : *roots) {
    const auto theirs = real_or_normal(root.folder);
    const auto their_identity = core::folder_identity::identify(theirs);
    if (!their_identity || *their_identity == *identity) continue;
    const bool encloses = core::folder_identity::same_or_inside(theirs, *identity);
    if (!encloses && !core::folder_identity::same_or_inside(real, *their_identity)) continue;
    auto named = project_named(main, root.project_id);
    if (!named) return fail(named.error());
    if (encloses) {
      warnings.push_back(fmt::format("{} encloses {}, the folder of project {}: a scan of this project reads that "
                                     "project's files too",
                                     shown, theirs.string(), *named));
    } else {
      warnings.push_back(fmt::format("{} is inside {}, the folder of project {}: a scan of that project reads this "
                                     "project's files too",
                                     shown, theirs.string(), *named));
    }
  }
  return warnings;
}

std::filesystem::path folder_move_journal_path(const std::filesystem::path& data_dir) {
  return data_dir / ".quorvane" / "folder-move.json";
}

std::filesystem::path folder_follow_path(const std::filesystem::path& data_dir, std::string_view project_id) {
  return follow_folder(data_dir) / (std::string(project_id) + ".json");
}

Result<std::vector<FolderLeft>> owed_follow(const std::filesystem::path& data_dir, std::string_view project_id) {
  if (data_dir.empty() || !usable_as_name(project_id)) return std::vector<FolderLeft>();
  std::lock_guard lock(follow_records_mutex);
  return read_follow(folder_follow_path(data_dir, project_id));
}

std::vector<std::string> projects_owing_follow(const std::filesystem::path& data_dir) {
  std::vector<std::string> ids;
  if (data_dir.empty()) return ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(follow_folder(data_dir), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename();
    if (name.extension() != ".json" || !usable_as_name(name.stem().string())) continue;
    ids.push_back(name.stem().string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void followed(const std::filesystem::path& data_dir, std::string_view project_id, const std::vector<FolderLeft>& done) {
  if (data_dir.empty() || !usable_as_name(project_id)) return;
  std::lock_guard lock(follow_records_mutex);
  const auto path = folder_follow_path(data_dir, project_id);
  auto left = read_follow(path);
  if (!left) return;
  std::vector<FolderLeft> kept;
  for (FolderLeft& folder : *left) {
    auto finished = std::find_if(done.begin(), done.end(), [&](const FolderLeft& d) { return d.path == folder.path; });
    if (finished != done.end()) {
      std::erase_if(folder.agents, [&](integrations::AgentId agent) {
        return std::find(finished->agents.begin(), finished->agents.end(), agent) != finished->agents.end();
      });
    }
    if (!folder.agents.empty()) kept.push_back(std::move(folder));
  }
  if (auto written = write_follow(path, kept); !written) {
    // What stays is followed again at the next start; a follow is made again without harm.
    logging::warn("the record of agents following a folder change could not be updated",
                  {{"project_id", std::string(project_id)}, {"error", written.error().display()}});
  }
}

std::unique_lock<std::mutex> lock_follows() {
  static std::mutex follows;
  return std::unique_lock<std::mutex>(follows);
}

void install_folder_move_stop(FolderMoveStop stop) {
  std::lock_guard lock(folder_move_stop_mutex);
  folder_move_stop = std::move(stop);
}

namespace {

// The agents installed in `folder`, read with no follow and no other writer of the project's
// files in between.
std::vector<integrations::AgentId> installed_in(std::string_view project_id, const std::filesystem::path& folder) {
  auto follows = lock_follows();
  auto held = core::project_lock::lock(project_id);
  std::vector<integrations::AgentId> agents;
  for (const integrations::AgentInstaller* installer : integrations::all_installers()) {
    if (integrations::is_installed(installer->id(), folder)) agents.push_back(installer->id());
  }
  return agents;
}

bool same_place(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

// A folder change, new or resumed from a journal an earlier process left (`resumed`).
Result<FolderChange> change_folder(app::state::AppState& state, std::string_view project_id, const std::string& path,
                                   bool create_connection, db::Connection* registry,
                                   const FolderMoveJournal* resumed) {
  FolderChange change;
  auto main = state.db->lock();
  auto tx = db::Transaction::begin(*main);
  if (!tx) return fail(tx.error());

  std::optional<db::project::Project> project;
  if (auto read = db::project::get_project(*main, project_id)) {
    project = std::move(*read);
  } else if (!read.error().is_not_found()) {
    return fail(read.error());
  }
  auto before = root_with_connection(state, *main, project_id);
  if (before && *before) change.previous = **before;
  // A resumed change left the folder its journal names: the databases may hold the new one already.
  if (resumed) change.previous = resumed->old_path ? std::optional<std::filesystem::path>(*resumed->old_path) : std::nullopt;

  // The registry entry is changed while the main database's change is still open. Its lock is
  // taken here, after root_with_connection (which takes it itself), so that the folder check
  // reads every other project's root under the same locks as the change.
  db::Connection* target = registry;
  std::optional<db::SharedConnection::Guard> held;
  if (!target && state.registry_db) {
    held.emplace(state.registry_db->lock());
    target = &**held;
  }
  auto allowed = check_project_folder(state, *main, target, project_id, path);
  if (!allowed) return fail(allowed.error());
  auto warnings = folder_warnings(*main, target, project_id, *allowed);
  if (!warnings) return fail(warnings.error());
  change.warnings = std::move(*warnings);
  // The folder as checked, never the text given: a link in that text may be swapped later.
  const std::string folder = allowed->string();
  const auto identity = core::folder_identity::identify(*allowed);

  // The agents that leave with the project, read before anything changes.
  std::vector<integrations::AgentId> leaving;
  if (resumed && resumed->agents) {
    leaving = *resumed->agents;
  } else if (change.previous && !change.previous->empty() && !same_place(*change.previous, *allowed)) {
    leaving = installed_in(project_id, *change.previous);
  }

  // The intent first: whatever point a kill stops at, the next start can finish the change.
  // Every way out of here (done, or refused and rolled back) removes it again.
  JournalCleanup cleanup;
  auto killed = [&cleanup](std::string_view step) {
    if (!stop_here(step)) return false;
    cleanup.armed = false;
    return true;
  };
  if (!state.data_dir.empty()) {
    FolderMoveJournal journal{std::string(project_id),
                              change.previous ? std::optional<std::string>(change.previous->string()) : std::nullopt,
                              folder, create_connection, leaving};
    if (auto written = write_journal(state.data_dir, journal); !written) return fail(written.error());
    cleanup.data_dir = state.data_dir;
    cleanup.armed = true;
    if (killed("journaled")) return fail(stopped_at("journaled"));
  }

  auto connection = db::project_import::get_repo_connection_by_project(*main, project_id);
  if (!connection) return fail(connection.error());
  if (*connection) {
    auto moved = db::project_import::set_repo_connection_path(*main, project_id, folder);
    if (!moved) return fail(moved.error());
    change.changed = *moved > 0;
  } else if (create_connection && project) {
    auto created = db::project_import::create_repo_connection(*main, project_id, folder);
    if (!created) return fail(created.error());
    change.changed = true;
  }
  if (*connection || (create_connection && project)) {
    if (auto recorded = db::project_import::record_folder_identity(*main, project_id, identity); !recorded) {
      return fail(recorded.error());
    }
  }
  if (killed("main_written")) return fail(stopped_at("main_written"));

  // The registry entry, while the main database's change is still open.
  RegistryUndo undo;
  if (target) {
    auto pointed = point_registry_at(*target, project_id, folder, project);
    if (!pointed) {
      tx->rollback();
      return fail(pointed.error());
    }
    undo = *pointed;
    change.changed = change.changed || undo.registered_now || undo.old_path.has_value();
    if (killed("registry_written")) return fail(stopped_at("registry_written"));
  } else if (!*connection && !(create_connection && project)) {
    tx->rollback();
    return fail(QuorvaneError::internal("no repo_connection for project and registry database is unavailable"));
  }

  // A registry entry that cannot be put back (the disk full, a read-only file system) names the
  // new folder while the main database names the old one: the journal stays, so the next start
  // finishes the change and both name the new folder.
  const auto put_back_registry = [&] {
    if (target && !undo_registry(*target, project_id, undo)) cleanup.armed = false;
  };
  auto after = db::project_import::get_repo_connection_by_project(*main, project_id);
  if (!after) {
    tx->rollback();
    put_back_registry();
    return fail(after.error());
  }
  if (auto committed = tx->commit(); !committed) {
    put_back_registry();
    return fail(committed.error());
  }
  if (change.previous && *change.previous != *allowed) core::folder_identity::forget(*change.previous);
  if (identity) core::folder_identity::remember(*allowed, *identity);
  if (killed("committed")) return fail(stopped_at("committed"));
  change.connection = std::move(*after);

  // What the agents owe the move goes on disk before the journal goes.
  if (!leaving.empty()) change.left.push_back({*change.previous, leaving});
  if (!state.data_dir.empty()) {
    auto owed = change.left.empty() ? owed_follow(state.data_dir, project_id)
                                    : add_owed(state.data_dir, project_id, change.left.front());
    if (owed) {
      change.left = std::move(*owed);
    } else if (!change.left.empty()) {
      // The journal stays: the next start adds the agents it names.
      cleanup.armed = false;
      logging::warn("project folder change: the agents that follow the folder could not be recorded",
                    {{"project_id", std::string(project_id)}, {"error", owed.error().display()}});
    }
  }
  return change;
}

}  // namespace

Result<FolderChange> set_project_folder(app::state::AppState& state, std::string_view project_id,
                                        const std::string& path, bool create_connection, db::Connection* registry) {
  return change_folder(state, project_id, path, create_connection, registry, nullptr);
}

Result<std::optional<InterruptedMove>> finish_interrupted_folder_move(app::state::AppState& state,
                                                                      db::Connection* registry) {
  if (state.data_dir.empty()) return std::optional<InterruptedMove>();
  auto journal = read_journal(state.data_dir);
  if (!journal) return fail(journal.error());
  if (!*journal) return std::optional<InterruptedMove>();
  const FolderMoveJournal& move = **journal;
  logging::info("finishing a project folder change an earlier process left unfinished",
                {{"project_id", move.project_id}, {"path", move.new_path}});
  // Without the application's registry, one of our own: the change is only whole with both.
  std::optional<db::Connection> own_registry;
  if (!registry && !state.registry_db) {
    auto db_path = db::registry::registry_db_path();
    if (!db_path) return fail(db_path.error());
    auto opened = db::open_registry(*db_path);
    if (!opened) return fail(opened.error());
    own_registry = std::move(*opened);
    registry = &*own_registry;
  }
  auto done = change_folder(state, move.project_id, move.new_path, move.create_connection, registry, &move);
  if (!done) {
    // The only thing a folder change finds missing is the project's registry entry.
    const bool gone = done.error().is_not_found();
    if (!gone) {
      // The failed attempt cleared the journal as any refused change does; the move is still
      // owed, so it is recorded again for the next start.
      if (auto kept = write_journal(state.data_dir, move); !kept) {
        logging::warn("project folder change: the journal could not be kept",
                      {{"project_id", move.project_id}, {"error", kept.error().display()}});
      }
      return fail(done.error());
    }
    logging::warn("the project of an unfinished folder change is gone; the change is dropped",
                  {{"project_id", move.project_id}});
    remove_journal(state.data_dir);
    return std::optional<InterruptedMove>();
  }
  InterruptedMove finished{move.project_id, std::nullopt};
  if (move.old_path) finished.previous = std::filesystem::path(*move.old_path);
  return std::optional<InterruptedMove>(std::move(finished));
}

}  // namespace quorvane::workflows::project_root
