// The announcement of one successful topology derivation, broadcast to the topology event
// streams, which forward it to their project's clients as "delta". Its JSON form has exactly
// the six members below, in this order.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::context_engine::topology::events {

struct TopologyEvent {
  std::string project_id;
  std::string run_id;
  int64_t nodes_upserted = 0;
  int64_t edges_upserted = 0;
  int64_t nodes_deleted = 0;
  int64_t edges_deleted = 0;
};

inline void to_json(nlohmann::ordered_json& out, const TopologyEvent& event) {
  out = nlohmann::ordered_json::object();
  out["project_id"] = event.project_id;
  out["run_id"] = event.run_id;
  out["nodes_upserted"] = event.nodes_upserted;
  out["edges_upserted"] = event.edges_upserted;
  out["nodes_deleted"] = event.nodes_deleted;
  out["edges_deleted"] = event.edges_deleted;
}

}  // namespace quorvane::context_engine::topology::events
