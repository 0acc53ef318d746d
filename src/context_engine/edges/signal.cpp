#include "context_engine/edges/signal.h"

namespace quorvane::context_engine::edges::signal {

std::string_view relation_text(Relation relation) {
  return relation == Relation::DependsOn ? "depends_on" : "related_to";
}

}  // namespace quorvane::context_engine::edges::signal
