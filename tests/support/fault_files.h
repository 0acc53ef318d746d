// A file layer that fails the Nth file-system change under some folders, for the fault loops of
// operations that write files.
//
// The test binary's own definitions of write, fsync, fdatasync, fchmod, chmod, ftruncate, close,
// open and openat (with O_CREAT or O_TRUNC), rename, renameat, renameat2, unlink, unlinkat,
// remove, rmdir and mkdir stand in front of the C library's (the binary's code, the libraries it
// loads and std::filesystem reach them first), and pass every call on to the C library unless a
// FaultFiles is armed on the calling thread. Armed with folders and a number N, they count the
// calls that change something under a folder (a write, flush, truncation, mode change or close
// of a file opened for writing there, a file created or truncated there, a rename into or out
// of it, a removal or a new folder in it) and make the Nth fail with EIO without doing it (a
// failed close still releases the descriptor, as Linux's does). Transient: the calls after it
// succeed, as after a passing fault. Persistent: every counted call from the Nth on fails, as
// on a full disk or a file system remounted read-only. Database files (names ending in ".db",
// "-wal", "-shm" or "-journal") are FaultVfs's to fail and are never counted here. Other threads
// and other folders are never counted nor failed.
#pragma once

#include <filesystem>
#include <vector>

#include "support/fault_loop.h"

namespace quorvane::testing {

class FaultFiles : public FaultLayer {
 public:
  enum class Mode { Transient, Persistent };

  FaultFiles() = default;
  ~FaultFiles();
  FaultFiles(const FaultFiles&) = delete;
  FaultFiles& operator=(const FaultFiles&) = delete;

  void arm(const std::filesystem::path& folder, int nth, Mode mode = Mode::Transient);
  void arm(const std::vector<std::filesystem::path>& folders, int nth, Mode mode = Mode::Transient);
  void disarm() override;
  bool fired() const override;
  // The counted calls since arm, the failed ones included.
  int changes() const;
};

}  // namespace quorvane::testing
