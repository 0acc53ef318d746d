// DerivationTexts: the texts of the items an enforcement derivation showed the model, keyed by
// (target kind, target ref), so that each proposal can carry the text its target had then.
//
// insert replaces an earlier text of the same pair. add_indexed files entries of the form
// {"index": N, "text": T} under (kind, "{array_name}[N]"): an index that is not a non-negative
// integer counts as 0, a text that is not a string as empty. get answers a copy, or the empty
// text for a pair never inserted; contains tells the two apart.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace quorvane::enforcement::texts {

class DerivationTexts {
 public:
  void insert(std::string_view kind, std::string_view ref, std::string text);
  void add_indexed(std::string_view kind, std::string_view array_name, const nlohmann::json& entries);
  std::string get(std::string_view kind, std::string_view ref) const;
  // Whether the pair was inserted: the derivation showed an item of that kind under that ref.
  bool contains(std::string_view kind, std::string_view ref) const;
  std::size_t size() const { return texts_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> texts_;
};

}  // namespace quorvane::enforcement::texts
