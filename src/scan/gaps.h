// Gap analysis: which kinds of project knowledge a scanned repository lacks.
//
// analyse_gaps gives, in this order: "structure" when the root looks like a folder that merely
// holds one repository (no .git of its own, no manifest or Markdown file, exactly one folder
// that is not hidden or default-ignored, and that folder holds a .git), naming that folder;
// "architecture" when no architecture document was found (suggesting README.md, docs/ and src/
// as far as the root has them, else README.md); "spec", "doc", "schema" and "environment" when
// those were not found, each with its fixed suggestions. suggested_sources is a compact JSON
// array text. It reads only the root's listing and the presence of .git entries; it never fails.
#pragma once

#include <vector>

#include "repo/repo_root.h"
#include "scan/scan_records.h"

namespace quorvane::scan {

struct GapInputs {
  bool architecture_found = false;
  bool spec_found = false;
  bool any_doc_found = false;
  bool has_schema_item = false;
  bool has_environment_item = false;
};

std::vector<ScannedGap> analyse_gaps(const repo::RepoRoot& repo, const GapInputs& found);

}  // namespace quorvane::scan
