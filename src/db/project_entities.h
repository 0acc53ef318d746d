// Which planning entities of the main database a project holds: the ownership test the agents'
// event log asks before it answers, and the list of everything a project holds now, whose
// events its history shows.
//
// entity_owned_by_project: "project" and "constraint" are owned when the id is the project's
// own; a phase, decision, hook, node or mapping by its project; a task through its phase; an edge
// through its source node; any other type never. list_project_entities answers every entity the
// project holds now (the project itself, its constraints, phases, tasks, decisions, hooks,
// context nodes, edges and file mappings) as a JSON array of [entity type, entity id] pairs
// (db::version::get_events_of_entities reads it), and each one's name as a person knows it: a
// record's name, a decision's text, a mapping's glob, an edge's "source → target" node names; the
// constraints have none.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::project_entities {

// requires: main read.

Result<bool> entity_owned_by_project(Connection& main_db, std::string_view entity_type, std::string_view entity_id,
                                     std::string_view project_id);

struct ProjectEntities {
  std::string pairs_json;
  std::map<std::pair<std::string, std::string>, std::string> names;
};

Result<ProjectEntities> list_project_entities(Connection& main_db, std::string_view project_id);

}  // namespace quorvane::db::project_entities
