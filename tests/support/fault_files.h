// A file layer that fails the Nth file-system change under one folder, for the fault loops of
// operations that write files.
//
// The test binary's own definitions of write, fsync, fdatasync, fchmod, rename, renameat2,
// unlink and mkdir stand in front of the C library's (the binary's code and the libraries it
// loads reach them first), and pass every call on to the C library unless a FaultFiles is armed
// on the calling thread. Armed with a folder and a number N, they count the calls that change
// something under the folder (a write or flush of a file opened there, a rename into or out of
// it, a removal or a new folder in it) and make the Nth fail with EIO without doing it; the
// calls after it succeed, as after a passing fault. Other threads and other folders are never
// counted nor failed.
#pragma once

#include <filesystem>

#include "support/fault_loop.h"

namespace quorvane::testing {

class FaultFiles : public FaultLayer {
 public:
  FaultFiles() = default;
  ~FaultFiles();
  FaultFiles(const FaultFiles&) = delete;
  FaultFiles& operator=(const FaultFiles&) = delete;

  void arm(const std::filesystem::path& folder, int nth);
  void disarm() override;
  bool fired() const override;
  int changes() const;
};

}  // namespace quorvane::testing
