#include "context_engine/edges/deriver.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "context_engine/edges/signals/content_reference.h"
#include "context_engine/edges/signals/mapping_overlap.h"
#include "context_engine/edges/signals/topology_bridge.h"
#include "core/thread_clock.h"
#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/edge_change_event.h"
#include "db/edge_derive_run.h"
#include "db/project.h"
#include "db/read_transaction.h"
#include "db/topology.h"
#include "logging/log.h"

namespace quorvane::context_engine::edges::deriver {

namespace {

using signal::Relation;

struct WeightRow {
  std::string_view signal;
  double weight;
};

constexpr WeightRow kDependsOnWeights[] = {{signals::TopologyBridgeSignal::kName, 0.55},
                                           {signals::ContentReferenceSignal::kName, 0.45}};
constexpr WeightRow kRelatedToWeights[] = {{signals::MappingOverlapSignal::kName, 1.0}};

struct MergeKey {
  std::string source;
  std::string target;
  Relation relation;
  bool operator==(const MergeKey&) const = default;
};

struct MergeKeyHash {
  std::size_t operator()(const MergeKey& key) const {
    std::size_t h = std::hash<std::string>{}(key.source);
    h ^= std::hash<std::string>{}(key.target) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ (static_cast<std::size_t>(key.relation) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// One text per (source, target, relationship); ids never hold the separator.
std::string edge_triple_key(std::string_view source, std::string_view target, std::string_view relationship) {
  std::string key;
  key.reserve(source.size() + target.size() + relationship.size() + 2);
  key.append(source).push_back('\x1f');
  key.append(target).push_back('\x1f');
  key.append(relationship);
  return key;
}

std::mutex& write_gate_mutex() {
  static std::mutex mutex;
  return mutex;
}

WriteGate& write_gate_slot() {
  static WriteGate gate;
  return gate;
}

WriteGate current_write_gate() {
  std::lock_guard lock(write_gate_mutex());
  return write_gate_slot();
}

StepGate& step_gate_slot() {
  static StepGate gate;
  return gate;
}

StepGate current_step_gate() {
  std::lock_guard lock(write_gate_mutex());
  return step_gate_slot();
}

}  // namespace

WriteGate install_write_gate(WriteGate gate) {
  std::lock_guard lock(write_gate_mutex());
  return std::exchange(write_gate_slot(), std::move(gate));
}

StepGate install_step_gate(StepGate gate) {
  std::lock_guard lock(write_gate_mutex());
  return std::exchange(step_gate_slot(), std::move(gate));
}

double weigh(Relation relation, const std::map<std::string, double>& scores) {
  const auto rows = relation == Relation::DependsOn ? std::span<const WeightRow>(kDependsOnWeights)
                                                    : std::span<const WeightRow>(kRelatedToWeights);
  double weight_sum = 0.0;
  double weighted = 0.0;
  for (const auto& row : rows) {
    auto score = scores.find(std::string(row.signal));
    if (score == scores.end()) continue;
    if (row.signal == signals::ContentReferenceSignal::kName && score->second < kContentReferenceFloor) continue;
    weight_sum += row.weight;
    weighted += score->second * row.weight;
  }
  if (weight_sum == 0.0) return 0.0;
  return std::min(weighted / weight_sum, 1.0);
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

EdgeDeriver EdgeDeriver::with_default_signals() {
  std::vector<std::unique_ptr<signal::Signal>> list;
  list.push_back(std::make_unique<signals::TopologyBridgeSignal>());
  list.push_back(std::make_unique<signals::MappingOverlapSignal>());
  list.push_back(std::make_unique<signals::ContentReferenceSignal>());
  return EdgeDeriver(std::move(list));
}

Result<EdgeDeriveInputs> EdgeDeriver::read(db::Connection& conn, std::string_view project_id) const {
  EdgeDeriveInputs inputs;
  auto signals = signal_context::read_signal_inputs(conn, project_id);
  if (!signals) return fail(signals.error());
  inputs.signals = std::move(*signals);
  auto stored = db::context_edge::list_edges_from_project(conn, project_id);
  if (!stored) return fail(stored.error());
  inputs.stored_edges = std::move(*stored);
  return inputs;
}

namespace {

// The signals of one run, each prepared once over the run's context.
struct PreparedSignals {
  std::vector<std::pair<std::string, signal::PreparedSignal>> ran;  // in signal order
  std::set<std::string, std::less<>> names;
  std::vector<std::string> errors;
};

PreparedSignals prepare_signals(const std::vector<std::unique_ptr<signal::Signal>>& signals,
                                const signal::SignalContext& context) {
  PreparedSignals out;
  for (const auto& sig : signals) {
    std::string name(sig->name());
    signal::PreparedSignal prepared;
    try {
      prepared = sig->prepare(context);
    } catch (...) {
      // One failing signal costs only its own contribution.
      out.errors.push_back(fmt::format("{}: panicked during evaluate", name));
      continue;
    }
    for (auto& error : prepared.errors) out.errors.push_back(std::move(error));
    out.names.insert(name);
    out.ran.emplace_back(std::move(name), std::move(prepared));
  }
  return out;
}

// What one batch of sources yields: its accepted edges, in the order first proposed.
struct BatchEdges {
  std::vector<AcceptedEdge> accepted;
  int64_t below_threshold = 0;
};

// The candidates of the sources at [begin, end) (and with `rest` of every other source), merged
// per (source, target, relation) and weighed; `stats` counts each signal's candidates.
Result<BatchEdges> derive_batch(const PreparedSignals& prepared, std::size_t begin, std::size_t end, bool rest,
                                nlohmann::json& stats) {
  BatchEdges out;
  std::vector<signal::EdgeCandidate> combined;
  for (const auto& [name, signal_pass] : prepared.ran) {
    const std::size_t before = combined.size();
    try {
      signal_pass.pass->emit(begin, end, rest, combined);
    } catch (const std::exception& error) {
      return fail_other(fmt::format("edge derive: {} failed: {}", name, error.what()));
    }
    auto& count = stats[name];
    count = (count.is_number() ? count.get<int64_t>() : 0) + static_cast<int64_t>(combined.size() - before);
  }
  std::erase_if(combined, [](const signal::EdgeCandidate& c) { return c.source_node_id == c.target_node_id; });

  // Merged in first-seen order, so edges are written in a stable order.
  std::unordered_map<MergeKey, std::size_t, MergeKeyHash> merged_at;
  std::vector<std::pair<MergeKey, MergedCandidate>> merged;
  for (auto& candidate : combined) {
    MergeKey key{std::move(candidate.source_node_id), std::move(candidate.target_node_id), candidate.relation};
    auto [at, fresh] = merged_at.try_emplace(key, merged.size());
    if (fresh) merged.emplace_back(std::move(key), MergedCandidate{});
    MergedCandidate& entry = merged[at->second].second;
    const std::string name(candidate.signal);
    entry.scores[name] = candidate.score;
    entry.evidence[name] = nlohmann::json{{"evidence", std::move(candidate.evidence)}, {"score", candidate.score}};
  }
  combined.clear();
  combined.shrink_to_fit();
  merged_at.clear();

  for (auto& [key, entry] : merged) {
    const double confidence = weigh(key.relation, entry.scores);
    if (confidence < kConfidenceThreshold) {
      ++out.below_threshold;
      continue;
    }
    out.accepted.push_back(AcceptedEdge{std::move(key.source), std::move(key.target), key.relation, confidence,
                                        compact_json(entry.evidence)});
  }
  return out;
}

}  // namespace

ComputedEdges EdgeDeriver::compute(EdgeDeriveInputs inputs) const {
  ComputedEdges computed;
  computed.node_active = std::move(inputs.signals.node_active);
  computed.stored_edges = std::move(inputs.stored_edges);
  const signal::SignalContext context = signal_context::complete_signal_context(std::move(inputs.signals));
  PreparedSignals prepared = prepare_signals(signals_, context);
  computed.ran = prepared.names;
  computed.errors = std::move(prepared.errors);
  nlohmann::json stats = nlohmann::json::object();
  for (const auto& [name, unused] : prepared.ran) stats[name] = 0;
  auto batch = derive_batch(prepared, 0, context.nodes.size(), true, stats);
  if (batch) {
    computed.accepted = std::move(batch->accepted);
    computed.candidates_below_threshold = batch->below_threshold;
  } else {
    computed.errors.push_back(batch.error().message());
  }
  computed.signal_stats_json = compact_json(stats);
  return computed;
}

std::string inputs_digest(const signal::SignalContext& context, const std::unordered_map<std::string, bool>& node_active,
                          const std::vector<std::string_view>& signal_names, std::size_t batch_sources) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return {};
  const auto add = [&](std::string_view text) {
    const uint64_t size = text.size();
    EVP_DigestUpdate(sha.get(), &size, sizeof size);
    EVP_DigestUpdate(sha.get(), text.data(), text.size());
  };
  const auto add_number = [&](uint64_t value) { EVP_DigestUpdate(sha.get(), &value, sizeof value); };
  add("edge-derive-inputs-1");
  add_number(batch_sources);
  add_number(signal_names.size());
  for (auto name : signal_names) add(name);
  add_number(context.nodes.size());
  for (const auto& node : context.nodes) {
    add(node.id);
    add(node.name);
    add(node.scope_name);
    add(node.content);
  }
  std::vector<std::pair<std::string_view, bool>> flags(node_active.begin(), node_active.end());
  std::sort(flags.begin(), flags.end());
  add_number(flags.size());
  for (const auto& [id, active] : flags) {
    add(id);
    add_number(active ? 1 : 0);
  }
  std::vector<std::string_view> keys;
  keys.reserve(context.node_files.size());
  for (const auto& [id, files] : context.node_files) keys.push_back(id);
  std::sort(keys.begin(), keys.end());
  add_number(keys.size());
  std::vector<std::string_view> files;
  for (auto id : keys) {
    add(id);
    const auto& set = context.node_files.find(std::string(id))->second;
    files.assign(set.begin(), set.end());
    std::sort(files.begin(), files.end());
    add_number(files.size());
    for (auto file : files) add(file);
  }
  add(context.topology_error.value_or(""));
  add_number(context.topology_edges.size());
  for (const auto& row : context.topology_edges) {
    add_number((row.source_file ? 1 : 0) | (row.target_source_file ? 2 : 0));
    add(row.source_file.value_or(""));
    add(row.target_source_file.value_or(""));
    add(row.target_name);
  }
  add_number(context.synonyms.size());
  for (const auto& fields : context.synonyms) {
    add_number(fields.size());
    for (const auto& field : fields) {
      add(field.field);
      add(field.error.value_or(""));
      add_number(field.synonyms.size());
      for (const auto& synonym : field.synonyms) add(synonym);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest, &length) != 1) return {};
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A read-only connection to the same file, waiting up to five seconds on the rare lock a WAL
// reader meets.
Result<db::Connection> open_reader(const std::string& file) {
  auto reader = db::Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!reader) return fail(reader.error());
  if (int rc = sqlite3_busy_timeout(reader->get(), 5000); rc != SQLITE_OK) {
    return fail_other(fmt::format("edge derive: busy timeout: {}", sqlite3_errstr(rc)));
  }
  return reader;
}

// What one run's write carries from transaction to transaction: the edges as the run read
// them, the keys it keeps and the counters so far.
class RunWriter {
 public:
  RunWriter(std::string_view project_id, topology::DeriveTrigger trigger,
            const std::unordered_map<std::string, bool>& node_active, const std::set<std::string, std::less<>>& ran,
            std::vector<std::string> errors)
      : project_id_(project_id), trigger_(trigger), node_active_(node_active), ran_(ran) {
    result_.errors = std::move(errors);
  }

  // The accepted edges and the edges as read that the next steps write and sweep.
  void set_batch(const std::vector<AcceptedEdge>& accepted, const std::vector<db::context_edge::ContextEdge>& stored) {
    accepted_ = &accepted;
    stored_ = &stored;
    read_by_triple_.clear();
    kept_.clear();
    for (const auto& edge : stored) {
      read_by_triple_.emplace(edge_triple_key(edge.source_node_id, edge.target_node_id, edge.relationship), &edge);
    }
    for (const auto& entry : accepted) {
      kept_.insert(edge_triple_key(entry.source_node_id, entry.target_node_id, signal::relation_text(entry.relation)));
    }
  }

  void add_below_threshold(int64_t count) { result_.candidates_below_threshold += count; }

  // Goes on with an earlier run's record and what its written batches counted.
  void resume(const db::edge_derive_run::EdgeDeriveRun& run) {
    result_.run_id = run.id;
    result_.edges_added = run.edges_added;
    result_.edges_refreshed = run.edges_refreshed;
    result_.removals_proposed = run.removals_proposed;
    result_.candidates_below_threshold = run.candidates_below_threshold;
    result_.resumed = true;
  }

  // Every step re-checks, inside its own transaction, what may have changed since the read: the
  // project now, and the active flag of each node a row of the step names, looked up as the row
  // comes (so a step costs what its rows do, not what the whole graph does).
  Status recheck(db::Connection& conn) {
    if (auto project = db::project::get_project(conn, project_id_); !project) return fail(project.error());
    active_now_.clear();
    auto flag = conn.prepare("SELECT active FROM context_node WHERE id = ?1 AND project_id = ?2");
    if (!flag) return fail(flag.error());
    active_flag_ = std::make_unique<db::Statement>(std::move(*flag));
    return {};
  }

  // Opens the run record; with a digest, the run keeps its progress beside it.
  Status open_run(db::Connection& conn, std::string_view digest = {}) {
    auto run = db::edge_derive_run::open_edge_derive_run(conn, project_id_, topology::trigger_text(trigger_));
    if (!run) return fail(run.error());
    result_.run_id = run->id;
    if (!digest.empty()) return db::edge_derive_run::start_progress(conn, run->id, project_id_, digest);
    return {};
  }

  // Records that every batch before `next_batch` is written, with the counters so far.
  Status save_progress(db::Connection& conn, int64_t next_batch, const std::string& signal_stats_json) {
    return db::edge_derive_run::save_progress(conn, counters(signal_stats_json), next_batch);
  }

  // Creates or refreshes the accepted edges from `begin` on, before `end` and while `deadline`
  // has not passed; answers where it stopped.
  Result<std::size_t> write_accepted(db::Connection& conn, std::size_t begin, std::size_t end, Deadline deadline) {
    auto finder = db::context_edge::EdgeFinder::prepare(conn);
    if (!finder) return fail(finder.error());
    auto edge_writer = db::context_edge::AutoEdgeWriter::prepare(conn);
    if (!edge_writer) return fail(edge_writer.error());
    std::size_t i = begin;
    for (; i < end; ++i) {
      if (i > begin && ((i - begin) & 15) == 0 && Clock::now() >= deadline) break;
      const AcceptedEdge& entry = (*accepted_)[i];
      auto moved = either_moved(conn, entry.source_node_id, entry.target_node_id);
      if (!moved) return fail(moved.error());
      if (*moved) continue;
      const std::string_view relationship = signal::relation_text(entry.relation);
      const auto then = read_by_triple_.find(edge_triple_key(entry.source_node_id, entry.target_node_id, relationship));
      auto now = finder->find(entry.source_node_id, entry.target_node_id, relationship);
      if (!now) return fail(now.error());
      const bool was = then != read_by_triple_.end();
      const bool is = now->has_value();
      // Created, changed or deleted meanwhile: what the user (or another run) did stands.
      if (was != is || (was && *then->second != **now)) continue;
      if (!is) {
        if (auto s = edge_writer->create(entry.source_node_id, entry.target_node_id, relationship, entry.confidence,
                                         entry.signals_json);
            !s) {
          return fail(s.error());
        }
        ++result_.edges_added;
      } else if ((*now)->origin == "auto") {
        if (auto s = edge_writer->refresh((*now)->id, entry.confidence, entry.signals_json); !s) return fail(s.error());
        ++result_.edges_refreshed;
      } else if ((*now)->origin != "manual" && (*now)->origin != "novicoder") {
        logging::warn("context_edge with unknown origin; skipping", {{"edge_id", (*now)->id}, {"origin", (*now)->origin}});
      }
    }
    return i;
  }

  // Proposes the removal of the automatic edges no longer supported, going over the edges as
  // read from `begin` on, before `end` and while `deadline` has not passed; answers where it
  // stopped.
  Result<std::size_t> propose_removals(db::Connection& conn, std::size_t begin, std::size_t end, Deadline deadline) {
    auto finder = db::context_edge::EdgeFinder::prepare(conn);
    if (!finder) return fail(finder.error());
    auto pending_removals = db::edge_change_event::pending_removal_edge_ids(conn, project_id_);
    if (!pending_removals) return fail(pending_removals.error());
    auto event_writer = db::edge_change_event::EdgeChangeEventWriter::prepare(conn);
    if (!event_writer) return fail(event_writer.error());
    // Only an automatic edge the run read, and reads again as it was, was judged by this run's
    // evidence: the sweep goes over the edges as read (oldest first) and looks each one that is
    // not kept up again, rather than reading every edge of the project once more. Edges this
    // run created or refreshed are all kept, so they are never judged here.
    std::size_t i = begin;
    for (; i < end; ++i) {
      if (i > begin && ((i - begin) & 15) == 0 && Clock::now() >= deadline) break;
      const db::context_edge::ContextEdge& then = (*stored_)[i];
      if (then.origin != "auto") continue;
      if (kept_.contains(edge_triple_key(then.source_node_id, then.target_node_id, then.relationship))) continue;
      auto moved = either_moved(conn, then.source_node_id, then.target_node_id);
      if (!moved) return fail(moved.error());
      if (*moved) continue;
      auto now = finder->find_by_id(then.id);
      if (!now) return fail(now.error());
      if (!*now || **now != then) continue;
      const db::context_edge::ContextEdge& edge = **now;
      const auto stored = nlohmann::json::parse(edge.signals_json, nullptr, false);
      if (stored.is_discarded() || !stored.is_object() || stored.empty()) {
        logging::warn("auto edge has empty/unparseable signals_json; skipping removal sweep for this edge",
                      {{"edge_id", edge.id}});
        continue;
      }
      // Evidence from signals that did not run this time was not re-examined.
      bool reexamined = false;
      for (const auto& item : stored.items()) reexamined = reexamined || ran_.contains(item.key());
      if (!reexamined) continue;
      if (pending_removals->contains(edge.id)) continue;
      db::edge_change_event::CreateEdgeChangeEvent proposal;
      proposal.project_id = project_id_;
      proposal.derive_run_id = result_.run_id;
      proposal.source_node_id = edge.source_node_id;
      proposal.target_node_id = edge.target_node_id;
      proposal.relationship = edge.relationship;
      proposal.action = db::edge_change_event::EdgeChangeAction::Remove;
      proposal.confidence = edge.confidence;
      proposal.signals_json = edge.signals_json;
      proposal.prior_edge_id = edge.id;
      if (auto s = event_writer->create(proposal); !s) return fail(s.error());
      pending_removals->insert(edge.id);
      ++result_.removals_proposed;
    }
    return i;
  }

  // Completes the run record: the last write of a run.
  Status close_run(db::Connection& conn, const std::string& signal_stats_json, bool kept_progress = false) {
    if (auto s = db::edge_derive_run::close_edge_derive_run(conn, counters(signal_stats_json)); !s) return s;
    if (kept_progress) return db::edge_derive_run::finish_progress(conn, result_.run_id);
    return {};
  }

  // One transaction: the re-checks, then `step`. Counters move only when it commits.
  template <typename Step>
  Status in_transaction(db::Connection& conn, Step&& step) {
    const EdgeDeriveResult before = result_;
    auto tx = db::Transaction::begin(conn);
    if (!tx) return fail(QuorvaneError::other(fmt::format("tx: {}", tx.error().message())).because(tx.error()));
    Status status = recheck(conn);
    if (status) status = step();
    active_flag_.reset();
    if (status) {
      if (auto s = tx->commit(); !s) {
        status = fail(QuorvaneError::other(fmt::format("commit: {}", s.error().message())).because(s.error()));
      }
    }
    if (!status) result_ = before;
    return status;
  }

  const EdgeDeriveResult& result() const { return result_; }

 private:
  db::edge_derive_run::EdgeDeriveRunClose counters(const std::string& signal_stats_json) const {
    db::edge_derive_run::EdgeDeriveRunClose close;
    close.id = result_.run_id;
    close.edges_added = result_.edges_added;
    close.edges_refreshed = result_.edges_refreshed;
    close.removals_proposed = result_.removals_proposed;
    close.candidates_below_threshold = result_.candidates_below_threshold;
    close.signal_stats_json = signal_stats_json;
    close.errors_json = compact_json(nlohmann::json(result_.errors));
    return close;
  }

  // The node's active flag now, none when it is no node of the project (any longer).
  Result<std::optional<bool>> active_now(const std::string& id) {
    if (auto known = active_now_.find(id); known != active_now_.end()) return known->second;
    active_flag_->reset();
    if (auto bound = active_flag_->bind_all(id, project_id_); !bound) return fail(bound.error());
    auto row = active_flag_->step();
    if (!row) return fail(row.error());
    std::optional<bool> flag;
    if (*row) {
      auto value = active_flag_->int64(0);
      if (!value) return fail(value.error());
      flag = *value != 0;
    }
    active_flag_->reset();
    active_now_.emplace(id, flag);
    return flag;
  }

  // A node deleted, deactivated or reactivated since the read: its evidence is out of date.
  Result<bool> node_moved(const std::string& id) {
    auto now = active_now(id);
    if (!now) return fail(now.error());
    const auto then = node_active_.find(id);
    if (then == node_active_.end() || !*now) return (then == node_active_.end()) != !*now;
    return then->second != **now;
  }

  Result<bool> either_moved(db::Connection&, const std::string& source, const std::string& target) {
    auto first = node_moved(source);
    if (!first || *first) return first;
    return node_moved(target);
  }

  std::string project_id_;
  topology::DeriveTrigger trigger_;
  const std::unordered_map<std::string, bool>& node_active_;
  const std::set<std::string, std::less<>>& ran_;
  const std::vector<AcceptedEdge>* accepted_ = nullptr;
  const std::vector<db::context_edge::ContextEdge>* stored_ = nullptr;
  EdgeDeriveResult result_;
  std::unordered_map<std::string, const db::context_edge::ContextEdge*> read_by_triple_;
  std::unordered_set<std::string> kept_;
  std::unordered_map<std::string, std::optional<bool>> active_now_;
  std::unique_ptr<db::Statement> active_flag_;
};

}  // namespace

Result<EdgeDeriveResult> EdgeDeriver::write(db::Connection& conn, std::string_view project_id,
                                            topology::DeriveTrigger trigger, const ComputedEdges& computed) const {
  RunWriter writer(project_id, trigger, computed.node_active, computed.ran, computed.errors);
  writer.add_below_threshold(computed.candidates_below_threshold);
  writer.set_batch(computed.accepted, computed.stored_edges);
  auto status = writer.in_transaction(conn, [&]() -> Status {
    if (auto s = writer.open_run(conn); !s) return s;
    if (auto s = writer.write_accepted(conn, 0, computed.accepted.size(), Deadline::max()); !s) return fail(s.error());
    const std::size_t stored = computed.stored_edges.size();
    if (auto s = writer.propose_removals(conn, 0, stored, Deadline::max()); !s) return fail(s.error());
    return writer.close_run(conn, computed.signal_stats_json);
  });
  if (!status) return fail(status.error());
  return writer.result();
}

Result<EdgeDeriveResult> EdgeDeriver::derive_full(db::Connection& conn, std::string_view project_id,
                                                  topology::DeriveTrigger trigger) const {
  auto inputs = read(conn, project_id);
  if (!inputs) return fail(inputs.error());
  return write(conn, project_id, trigger, compute(std::move(*inputs)));
}

namespace {

// The runs this process is writing: a run cut off is resumed only when nobody is writing it.
class LiveRuns {
 public:
  static bool claim(const std::string& run_id) {
    std::lock_guard lock(mutex());
    return ids().insert(run_id).second;
  }
  static void release(const std::string& run_id) {
    std::lock_guard lock(mutex());
    ids().erase(run_id);
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& ids() {
    static std::set<std::string> s;
    return s;
  }
};

struct LiveClaim {
  std::string run_id;
  LiveClaim() = default;
  LiveClaim(const LiveClaim&) = delete;
  LiveClaim& operator=(const LiveClaim&) = delete;
  ~LiveClaim() {
    if (!run_id.empty()) LiveRuns::release(run_id);
  }
};

}  // namespace

Result<EdgeDeriveResult> EdgeDeriver::derive_full(const WithDb& with_db, std::string_view project_id,
                                                  topology::DeriveTrigger trigger, Unchanged unchanged) const {
  // The reads run on a connection of its own, each in one read transaction: WAL gives it one
  // committed state of the database without the main lock, which is taken only to learn the
  // database's file. A database without a file (in memory) is read under the lock.
  std::string file;
  bool lent = false;
  sqlite3* handle = nullptr;  // only to name the connection's checkpoints, outside the lock
  with_db([&](db::Connection& conn) {
    lent = true;
    handle = conn.get();
    file = db::database_file(conn);
  });
  if (!lent) return fail_other("edge derive: the database was not lent");
  std::optional<db::Connection> reader;
  if (!file.empty()) {
    if (auto opened = open_reader(file)) {
      reader = std::move(*opened);
    } else {
      logging::warn("edge derive: no reader of its own; reading under the lock", {{"error", opened.error().display()}});
    }
  }
  // Runs `read` in one read transaction of the reader, or under the lock without one.
  const auto read_with = [&](const std::function<Status(db::Connection&)>& read) -> Status {
    if (!reader) {
      std::optional<Status> status;
      with_db([&](db::Connection& conn) { status = read(conn); });
      if (!status) return fail_other("edge derive: the database was not lent");
      return *status;
    }
    if (auto begun = db::read_transaction::begin(*reader); !begun) return fail(begun.error());
    Status status = read(*reader);
    (void)db::read_transaction::rollback(*reader);
    return status;
  };

  std::optional<signal_context::SignalInputs> inputs;
  // What the project's newest run left: finished from the same inputs (nothing to derive when
  // asked to skip), or cut off from the same inputs (go on from its next batch).
  std::optional<db::edge_derive_run::EdgeDeriveProgress> latest;
  if (auto s = read_with([&](db::Connection& conn) -> Status {
        auto read = signal_context::read_signal_inputs(conn, project_id);
        if (!read) return fail(read.error());
        inputs = std::move(*read);
        auto progress = db::edge_derive_run::latest_progress(conn, project_id);
        if (!progress) return fail(progress.error());
        latest = std::move(*progress);
        return {};
      });
      !s) {
    return fail(s.error());
  }
  // The walk, the signals and the weighing run without the lock: other requests go on meanwhile.
  const std::unordered_map<std::string, bool> node_active = std::move(inputs->node_active);
  const signal::SignalContext context = signal_context::complete_signal_context(std::move(*inputs));
  inputs.reset();
  std::vector<std::string_view> names;
  for (const auto& sig : signals_) names.push_back(sig->name());
  const std::string digest = inputs_digest(context, node_active, names, batch_sources_);
  const bool same_inputs = latest && !digest.empty() && latest->inputs_digest == digest;
  if (same_inputs && latest->done && unchanged == Unchanged::Skip) {
    EdgeDeriveResult skipped;
    skipped.run_id = latest->run_id;
    skipped.skipped = true;
    return skipped;
  }
  const PreparedSignals prepared = prepare_signals(signals_, context);

  RunWriter writer(project_id, trigger, node_active, prepared.names, prepared.errors);
  nlohmann::json stats = nlohmann::json::object();
  for (const auto& [name, unused] : prepared.ran) stats[name] = 0;
  std::size_t first_batch = 0;
  LiveClaim claim;
  if (const auto& progress = latest; same_inputs) {
    if (!progress->done && !progress->run.completed_at && LiveRuns::claim(progress->run_id)) {
      claim.run_id = progress->run_id;
      writer.resume(progress->run);
      first_batch = static_cast<std::size_t>(std::max<int64_t>(progress->next_batch, 0));
      const auto kept = nlohmann::json::parse(progress->run.signal_stats_json, nullptr, false);
      if (kept.is_object()) {
        for (const auto& [name, count] : kept.items()) {
          if (stats.contains(name) && count.is_number_integer()) stats[name] = count.get<int64_t>();
        }
      }
    }
  }
  if (const WriteGate gate = current_write_gate(); gate) gate(project_id);

  const std::size_t active = context.nodes.size();
  const std::size_t batches = std::max<std::size_t>((active + batch_sources_ - 1) / batch_sources_, 1);
  // The ids of the nodes no batch of active sources covers: the last batch sweeps their edges.
  std::vector<std::string> others;
  for (const auto& [id, is_active] : node_active) {
    if (!is_active) others.push_back(id);
  }
  std::sort(others.begin(), others.end());

  // Each batch's edges are written in bounded steps, each its own transaction under its own
  // hold of the lock: a step ends after write_chunk_rows rows or once write_step_time has
  // passed, and at the end of a batch. The accepted edges come first, then the sweep that
  // proposes removals; the step that ends a batch records the progress, and the step that ends
  // the last also completes the run record, so a run of one step writes in one transaction. A run
  // stopped between steps leaves complete edges and an open run record from which the next run
  // from the same inputs goes on.
  const std::size_t chunk = std::max<std::size_t>(write_chunk_rows_, 1);
  std::size_t steps = 0;
  // What a step costs besides its rows (above all the commit, which writes the log)
  // comes out of the next step's time for rows, so that a whole hold keeps to write_step_time;
  // rows always get a quarter of it, so that a run goes on even when commits are slow.
  const auto step_time = std::chrono::duration_cast<Clock::duration>(write_step_time_);
  Clock::duration overhead{0};
  LockHolds holds;
  for (std::size_t batch = first_batch; batch < batches; ++batch) {
    const bool last_batch = batch + 1 == batches;
    const std::size_t begin = std::min(batch * batch_sources_, active);
    const std::size_t end = last_batch ? active : std::min(begin + batch_sources_, active);
    nlohmann::json source_ids = nlohmann::json::array();
    for (std::size_t i = begin; i < end; ++i) source_ids.push_back(context.nodes[i].id);
    if (last_batch) {
      for (const auto& id : others) source_ids.push_back(id);
    }
    std::vector<db::context_edge::ContextEdge> stored;
    if (auto s = read_with([&](db::Connection& conn) -> Status {
          auto read = db::context_edge::list_edges_from_nodes(conn, source_ids.dump());
          if (!read) return fail(read.error());
          stored = std::move(*read);
          return {};
        });
        !s) {
      return fail(s.error());
    }
    source_ids = nlohmann::json();
    auto computed = derive_batch(prepared, begin, end, last_batch, stats);
    if (!computed) return fail(computed.error());
    const BatchEdges batch_edges = std::move(*computed);
    writer.add_below_threshold(batch_edges.below_threshold);
    writer.set_batch(batch_edges.accepted, stored);
    const std::string stats_json = compact_json(stats);
    const std::size_t total = batch_edges.accepted.size();
    const std::size_t swept_total = stored.size();
    std::size_t written = 0;
    std::size_t swept = 0;
    while (true) {
      bool batch_done = false;
      std::optional<Status> status;
      // A step begun while the log is copied could be the commit that begins it again, whose
      // flush of the log's header would wait for the disk inside the hold.
      db::topology::CheckpointsBeside::wait_until_settled(handle);
      with_db([&](db::Connection& conn) {
        std::size_t written_now = written, swept_now = swept;
        HoldTimer hold(holds);
        Clock::duration rows_took{0};
        // Automatic edges, their proposals and the run record are derived: their commits do not
        // wait for the disk inside the hold (a power loss may take the last steps, which the next
        // run writes again).
        std::optional<db::topology::DerivedRowsSync> sync(std::in_place, conn);
        status = writer.in_transaction(conn, [&]() -> Status {
          const Deadline rows_began = Clock::now();
          const Deadline deadline = rows_began + std::max(step_time - overhead, step_time / 4);
          struct Timer {
            Deadline began;
            Clock::duration& took;
            ~Timer() { took = Clock::now() - began; }
          } timer{rows_began, rows_took};
          if (writer.result().run_id.empty()) {
            if (auto s = writer.open_run(conn, digest); !s) return s;
          }
          if (written_now < total) {
            auto reached = writer.write_accepted(conn, written_now, std::min(total, written_now + chunk), deadline);
            if (!reached) return fail(reached.error());
            written_now = *reached;
          }
          if (written_now == total) {
            auto reached = writer.propose_removals(conn, swept_now, std::min(swept_total, swept_now + chunk), deadline);
            if (!reached) return fail(reached.error());
            swept_now = *reached;
          }
          batch_done = written_now == total && swept_now == swept_total;
          if (!batch_done) return Status{};
          if (last_batch) return writer.close_run(conn, stats_json, !digest.empty());
          if (digest.empty()) return Status{};
          return writer.save_progress(conn, static_cast<int64_t>(batch + 1), stats_json);
        });
        sync.reset();
        if (*status) {
          written = written_now;
          swept = swept_now;
        }
        overhead = hold.done() - rows_took;
      });
      if (!status) return fail_other("edge derive: the database was not lent");
      if (!*status) return fail(status->error());
      ++steps;
      if (claim.run_id.empty() && !writer.result().run_id.empty() && LiveRuns::claim(writer.result().run_id)) {
        claim.run_id = writer.result().run_id;
      }
      if (batch_done && last_batch) break;
      if (const StepGate gate = current_step_gate(); gate) gate(project_id, steps);
      if (batch_done) break;
    }
  }
  EdgeDeriveResult result = writer.result();
  result.holds = holds;
  return result;
}

}  // namespace quorvane::context_engine::edges::deriver
