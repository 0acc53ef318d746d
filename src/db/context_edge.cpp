/*
 * Keeps directed, typed edges between context nodes, each with origin 'manual' or 'auto'. Inserts
 * pass a common endpoint check, and auto inserts and refreshes a confidence check, before any SQL
 * runs; refreshing and promoting also require origin 'auto' in their WHERE, so they leave manual
 * edges alone. Rows are selected with one column list and mapped by one function, whether through
 * the free functions or EdgeFinder. AutoEdgeWriter and EdgeFinder do the same work with statements
 * prepared once and reset after each use, which suits loops over many edges.
 */
#include "db/context_edge.h"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/json_record.h"
#include "db/util.h"

namespace quorvane::db::context_edge {

namespace {

// Columns carry the table name because some lists join context_node, whose id would otherwise be
// ambiguous. row_to_context_edge reads them by position, 0 to 8.
constexpr std::string_view kColumns =
    "SELECT context_edge.id, context_edge.source_node_id, context_edge.target_node_id, context_edge.relationship, "
    "context_edge.origin, context_edge.confidence, context_edge.last_verified_at, context_edge.signals_json, "
    "context_edge.created_at FROM context_edge";

QuorvaneError not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("context_edge not found: {}", id));
}

// The tail is everything after FROM context_edge, a join included. It is spliced into the SQL as
// text, so callers here pass literals and hand over values as args for the placeholders.
template <typename... Args>
Result<std::vector<ContextEdge>> read_all(Connection& conn, std::string_view tail, const Args&... args) {
  return read_rows(conn, fmt::format("{} {}", kColumns, tail), row_to_context_edge, args...);
}

// The shortest decimal text that reads back as the same number, without an exponent: 1.5,
// 2, -0.0000001 (a fixed six-digit form would print tiny values as 0.000000).
std::string number_text(double value) {
  // Non-finite values do reach this function, since check_confidence refuses them and prints what
  // it got.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The longest fixed form of a finite double (the smallest subnormal) has under 330 characters.
  std::array<char, 400> buffer;
  // to_chars writes no terminating zero, so the string's length comes from the returned end
  // pointer.
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", value);
  return std::string(buffer.data(), end);
}

Status check_confidence(double confidence) {
  // Asking for "inside the range" is deliberate in effect: a test for below 0 or above 1 would be
  // false for NaN and let it through. Both ends count, so 0.0 and 1.0 pass and 1.5 is refused.
  if (confidence >= 0.0 && confidence <= 1.0) return {};  // false for NaN
  return fail(
      QuorvaneError::internal(fmt::format("confidence must be in [0.0, 1.0], got {}", number_text(confidence))));
}

Status check_endpoints(std::string_view source, std::string_view target, std::string_view relationship) {
  // The relationship is judged first, so a call wrong in both respects reports the relationship.
  // Neither the nodes' existence nor an existing edge with the same triple is looked up here.
  if (auto s = validate_relationship(relationship); !s) return s;
  if (source == target) {
    // Pinned to internal: the ids in the text must not steer the status through its keywords.
    return fail(QuorvaneError::internal(
        fmt::format("self-edge rejected: source and target are the same node ({})", source)));
  }
  return {};
}

// json and ordered_json are separate types, hence the template. ordered_json keeps the order
// below, while json sorts its keys by name. signals_json goes out as a string holding JSON text,
// not as a nested object.
template <typename Json>
void write_json(Json& out, const ContextEdge& e) {
  out = Json::object();
  out["id"] = e.id;
  out["source_node_id"] = e.source_node_id;
  out["target_node_id"] = e.target_node_id;
  out["relationship"] = e.relationship;
  out["origin"] = e.origin;
  out["confidence"] = e.confidence ? Json(*e.confidence) : Json(nullptr);
  out["last_verified_at"] = e.last_verified_at ? Json(*e.last_verified_at) : Json(nullptr);
  out["signals_json"] = e.signals_json;
  out["created_at"] = e.created_at;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ContextEdge& edge) { write_json(out, edge); }
void to_json(nlohmann::json& out, const ContextEdge& edge) { write_json(out, edge); }

Result<ContextEdge> context_edge_from_json(const nlohmann::json& value) {
  if (auto s = json_record::require_object(value, "ContextEdge"); !s) return fail(s.error());
  ContextEdge edge;
  // Fields are read in a fixed order and the first failure ends the reading, so an object with
  // several bad fields reports just the earliest.
  auto text = [&](std::string_view key, std::string& field) { return json_record::read_text(value, key, field); };
  Status s;
  if (!(s = text("id", edge.id)) || !(s = text("source_node_id", edge.source_node_id)) ||
      !(s = text("target_node_id", edge.target_node_id)) || !(s = text("relationship", edge.relationship)) ||
      !(s = text("origin", edge.origin))) {
    return fail(s.error());
  }
  // A missing key and an explicit null both leave confidence empty. An integer such as 1 is
  // accepted and becomes 1.0, but the string "0.9" or true is refused. The range is not checked at
  // this point; that happens when an auto edge is written.
  if (auto it = value.find("confidence"); it != value.end() && !it->is_null()) {
    if (!it->is_number()) {
      return fail(QuorvaneError::serialization(
          fmt::format("invalid type for `confidence`: {}, expected f64", it->type_name())));
    }
    edge.confidence = it->get<double>();
  }
  if (!(s = json_record::read_optional_text(value, "last_verified_at", edge.last_verified_at))) return fail(s.error());
  if (!(s = text("signals_json", edge.signals_json)) || !(s = text("created_at", edge.created_at))) {
    return fail(s.error());
  }
  return edge;
}

Result<ContextEdge> parse_context_edge(std::string_view text) {
  // These are the nine keys write_json emits and context_edge_from_json reads, so a new field
  // belongs in all three places.
  auto value = json_record::parse_record_json(text, {"id", "source_node_id", "target_node_id", "relationship", "origin",
                                                     "confidence", "last_verified_at", "signals_json", "created_at"});
  if (!value) return fail(value.error());
  return context_edge_from_json(*value);
}

Result<ContextEdge> row_to_context_edge(const Statement& row) {
  ContextEdge e;
  Status s;
  // Positions follow kColumns. Only confidence and last_verified_at may be NULL, which is the
  // state promote_auto_to_manual leaves them in; the first column that fails ends the chain.
  if (!(s = take(row.text(0), e.id)) || !(s = take(row.text(1), e.source_node_id)) ||
      !(s = take(row.text(2), e.target_node_id)) || !(s = take(row.text(3), e.relationship)) ||
      !(s = take(row.text(4), e.origin)) || !(s = take(row.optional_real(5), e.confidence)) ||
      !(s = take(row.optional_text(6), e.last_verified_at)) || !(s = take(row.text(7), e.signals_json)) ||
      !(s = take(row.text(8), e.created_at))) {
    return fail(s.error());
  }
  return e;
}

Status validate_relationship(std::string_view relationship) {
  // The match is exact and case-sensitive, so "Depends_on" and an empty text are both refused. A
  // new relationship also needs adding to the message below.
  if (relationship == "depends_on" || relationship == "conflicts_with" || relationship == "supersedes" ||
      relationship == "related_to") {
    return {};
  }
  return fail(QuorvaneError::invalid(fmt::format(
      "invalid relationship '{}': must be depends_on, conflicts_with, supersedes, or related_to", relationship)));
}

Result<ContextEdge> create_context_edge(Connection& conn, std::string_view source_node_id,
                                        std::string_view target_node_id, std::string_view relationship) {
  if (auto s = check_endpoints(source_node_id, target_node_id, relationship); !s) return fail(s.error());
  // The id is drawn before the insert because the read-back at the end needs it.
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  if (auto s = conn.execute(
          "INSERT INTO context_edge (id, source_node_id, target_node_id, relationship, origin, signals_json) "
          "VALUES (?1, ?2, ?3, ?4, 'manual', '{}')",
          *id, source_node_id, target_node_id, relationship);
      !s) {
    return fail(s.error());
  }
  // The insert leaves created_at to the table, so the row is read back to return what was really
  // stored.
  return get_context_edge(conn, *id);
}

namespace {

constexpr std::string_view kInsertAutoEdge =
    "INSERT INTO context_edge (id, source_node_id, target_node_id, relationship, origin, confidence, "
    "last_verified_at, signals_json) VALUES (?1, ?2, ?3, ?4, 'auto', ?5, "
    "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?6)";
// The origin condition makes a manual edge's id match no row, which callers detect through
// changes(). The id is ?3 here, after the values, unlike in the inserts.
constexpr std::string_view kRefreshAutoEdge =
    "UPDATE context_edge SET confidence = ?1, signals_json = ?2, "
    "last_verified_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?3 AND origin = 'auto'";
// The same insert, the id drawn in the statement itself.
constexpr std::string_view kInsertAutoEdgeNewId =
    "INSERT INTO context_edge (id, source_node_id, target_node_id, relationship, origin, confidence, "
    "last_verified_at, signals_json) VALUES (lower(hex(randomblob(16))), ?1, ?2, ?3, 'auto', ?4, "
    "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?5)";

// The status is kept first, then the statement is reset whether the run succeeded or not: SQLite
// refuses new bindings on a statement that has been stepped and not reset, so the next use would
// fail.
Status run_prepared(Statement& stmt) {
  auto status = stmt.run();
  stmt.reset();
  return status;
}

}  // namespace

Result<ContextEdge> create_auto_context_edge(Connection& conn, std::string_view source_node_id,
                                             std::string_view target_node_id, std::string_view relationship,
                                             double confidence, std::string_view signals_json) {
  if (auto s = check_endpoints(source_node_id, target_node_id, relationship); !s) return fail(s.error());
  if (auto s = check_confidence(confidence); !s) return fail(s.error());
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  // Creation counts as the first verification: last_verified_at is set by the insert itself.
  // signals_json is stored as given, without a check that it parses.
  if (auto s = conn.execute(kInsertAutoEdge, *id, source_node_id, target_node_id, relationship, confidence, signals_json);
      !s) {
    return fail(s.error());
  }
  return get_context_edge(conn, *id);
}

Result<ContextEdge> get_context_edge(Connection& conn, std::string_view id) {
  auto edges = read_all(conn, "WHERE context_edge.id = ?1", id);
  if (!edges) return fail(edges.error());
  // read_all treats no match as an empty list, so the missing edge becomes a not_found error here.
  if (edges->empty()) return fail(not_found(id));
  return std::move(edges->front());
}

Result<std::vector<ContextEdge>> list_edges_for_node(Connection& conn, std::string_view node_id) {
  // Both sides share the one bound id. Sorting by id after created_at gives edges with equal times
  // a fixed order, so repeated calls agree.
  return read_all(conn,
                  "WHERE context_edge.source_node_id = ?1 OR context_edge.target_node_id = ?1 "
                  "ORDER BY context_edge.created_at, context_edge.id",
                  node_id);
}

Result<std::pair<std::vector<ContextEdge>, std::vector<ContextEdge>>> list_neighbors(Connection& conn,
                                                                                     std::string_view node_id) {
  auto inbound = read_all(
      conn, "WHERE context_edge.target_node_id = ?1 ORDER BY context_edge.created_at, context_edge.id", node_id);
  if (!inbound) return fail(inbound.error());
  auto outbound = read_all(
      conn, "WHERE context_edge.source_node_id = ?1 ORDER BY context_edge.created_at, context_edge.id", node_id);
  if (!outbound) return fail(outbound.error());
  // Inbound edges come first and outbound second. Both have the same type, so swapping them would
  // still compile and silently reverse every direction for the callers.
  return std::make_pair(std::move(*inbound), std::move(*outbound));
}

Result<std::optional<ContextEdge>> find_edge_by_triple(Connection& conn, std::string_view source_node_id,
                                                       std::string_view target_node_id,
                                                       std::string_view relationship) {
  // Direction matters for each relationship: a related_to edge from A to B is not found when asked
  // for from B to A.
  auto edges = read_all(conn,
                        "WHERE context_edge.source_node_id = ?1 AND context_edge.target_node_id = ?2 "
                        "AND context_edge.relationship = ?3",
                        source_node_id, target_node_id, relationship);
  if (!edges) return fail(edges.error());
  if (edges->empty()) return std::optional<ContextEdge>{};
  return std::optional<ContextEdge>(std::move(edges->front()));
}

Status refresh_auto_edge(Connection& conn, std::string_view id, double confidence, std::string_view signals_json) {
  if (auto s = check_confidence(confidence); !s) return s;
  if (auto s = conn.execute(kRefreshAutoEdge, confidence, signals_json, id); !s) {
    return s;
  }
  // An UPDATE that matches nothing is a success for SQLite, so the count has to be checked. Zero
  // means that the id is unknown or that the edge is manual; the error does not tell which.
  if (conn.changes() == 0) return fail_other(fmt::format("no auto edge found with id {}", id));
  return {};
}

Status promote_auto_to_manual(Connection& conn, std::string_view id) {
  // Clearing the confidence, the verification time and the signals removes what only the automatic
  // side maintains. After this the edge no longer matches refresh_auto_edge, and promoting it a
  // second time fails.
  if (auto s = conn.execute(
          "UPDATE context_edge SET origin = 'manual', confidence = NULL, last_verified_at = NULL, "
          "signals_json = '{}' WHERE id = ?1 AND origin = 'auto'",
          id);
      !s) {
    return s;
  }
  if (conn.changes() == 0) return fail_other(fmt::format("no auto edge to promote with id {}", id));
  return {};
}

Status delete_context_edge(Connection& conn, std::string_view id) {
  // Unlike refreshing and promoting, this takes edges of either origin. Deleting the same id twice
  // gives not_found the second time.
  if (auto s = conn.execute("DELETE FROM context_edge WHERE id = ?1", id); !s) return s;
  if (conn.changes() == 0) return fail(not_found(id));
  return {};
}

Result<std::vector<ContextEdge>> list_auto_edges_for_project(Connection& conn, std::string_view project_id) {
  // An edge belongs to the project of its source node. One that starts in another project and
  // points into this one is left out.
  return read_all(conn,
                  "INNER JOIN context_node ON context_node.id = context_edge.source_node_id "
                  "WHERE context_node.project_id = ?1 AND context_edge.origin = 'auto' "
                  "ORDER BY context_edge.created_at, context_edge.id",
                  project_id);
}

Result<std::vector<ContextEdge>> list_edges_from_project(Connection& conn, std::string_view project_id) {
  return read_all(conn,
                  "INNER JOIN context_node ON context_node.id = context_edge.source_node_id "
                  "WHERE context_node.project_id = ?1 ORDER BY context_edge.created_at, context_edge.id",
                  project_id);
}

Result<std::vector<ContextEdge>> list_edges_from_nodes(Connection& conn, std::string_view source_ids) {
  // source_ids is the text of a JSON array such as ["n1","n2"]. json_each turns it into rows, so a
  // single placeholder serves any number of ids. "[]" matches nothing, a repeated id does not
  // repeat its edges, and malformed JSON is reported as a database error.
  return read_all(conn,
                  "WHERE context_edge.source_node_id IN (SELECT value FROM json_each(?1)) "
                  "ORDER BY context_edge.created_at, context_edge.id",
                  source_ids);
}

Result<AutoEdgeWriter> AutoEdgeWriter::prepare(Connection& conn) {
  auto insert = conn.prepare(kInsertAutoEdgeNewId);
  if (!insert) return fail(insert.error());
  auto update = conn.prepare(kRefreshAutoEdge);
  if (!update) return fail(update.error());
  // The writer keeps a pointer to the connection for its change count, so the connection must
  // outlive it.
  return AutoEdgeWriter(conn, std::move(*insert), std::move(*update));
}

Status AutoEdgeWriter::create(std::string_view source_node_id, std::string_view target_node_id,
                              std::string_view relationship, double confidence, std::string_view signals_json) {
  if (auto s = check_endpoints(source_node_id, target_node_id, relationship); !s) return s;
  if (auto s = check_confidence(confidence); !s) return s;
  // The five values fill ?1 to ?5, as this insert draws its own id. The caller gets only a status:
  // unlike create_auto_context_edge, nothing is read back, so a caller that needs the id has to
  // look the edge up by its triple.
  if (auto s = insert_.bind_all(source_node_id, target_node_id, relationship, confidence, signals_json); !s) {
    // Binding may stop partway, so the statement is reset here too before the error goes up.
    insert_.reset();
    return s;
  }
  return run_prepared(insert_);
}

Status AutoEdgeWriter::refresh(std::string_view id, double confidence, std::string_view signals_json) {
  if (auto s = check_confidence(confidence); !s) return s;
  if (auto s = update_.bind_all(confidence, signals_json, id); !s) {
    update_.reset();
    return s;
  }
  // The error has to return before changes() is read, since after a failed run the count could
  // still be that of an earlier write. The reset inside run_prepared does not alter the count.
  if (auto s = run_prepared(update_); !s) return s;
  if (conn_->changes() == 0) return fail_other(fmt::format("no auto edge found with id {}", id));
  return {};
}

namespace {

// One row at most from a bound statement, which is reset for the next use either way.
Result<std::optional<ContextEdge>> step_one_edge(Statement& stmt, Status bound) {
  // Starting from an empty optional makes "no row" the result when none of the branches below
  // assigns anything.
  Result<std::optional<ContextEdge>> found = std::optional<ContextEdge>{};
  if (!bound) {
    found = fail(bound.error());
  } else if (auto row = stmt.step(); !row) {
    found = fail(row.error());
  } else if (*row) {
    // The row is copied into an edge before the reset, which takes the current row away.
    auto edge = row_to_context_edge(stmt);
    if (edge) found = std::optional<ContextEdge>(std::move(*edge));
    else found = fail(edge.error());
  }
  // The branches assign to found instead of returning, so that each path, failed binding included,
  // passes this reset.
  stmt.reset();
  return found;
}

}  // namespace

Result<EdgeFinder> EdgeFinder::prepare(Connection& conn) {
  // Built on kColumns so that row_to_context_edge fits both statements.
  auto by_triple = conn.prepare(fmt::format(
      "{} WHERE context_edge.source_node_id = ?1 AND context_edge.target_node_id = ?2 "
      "AND context_edge.relationship = ?3",
      kColumns));
  if (!by_triple) return fail(by_triple.error());
  auto by_id = conn.prepare(fmt::format("{} WHERE context_edge.id = ?1", kColumns));
  if (!by_id) return fail(by_id.error());
  return EdgeFinder(std::move(*by_triple), std::move(*by_id));
}

Result<std::optional<ContextEdge>> EdgeFinder::find(std::string_view source_node_id, std::string_view target_node_id,
                                                    std::string_view relationship) {
  // The binding runs while the arguments are evaluated, so its status is known before the helper
  // steps the statement. The query runs afresh on each call and therefore sees edges written
  // earlier on the same connection, even uncommitted ones.
  return step_one_edge(by_triple_, by_triple_.bind_all(source_node_id, target_node_id, relationship));
}

Result<std::optional<ContextEdge>> EdgeFinder::find_by_id(std::string_view id) {
  // An unknown id gives an empty optional here, where get_context_edge gives a not_found error.
  return step_one_edge(by_id_, by_id_.bind_all(id));
}

}  // namespace quorvane::db::context_edge
