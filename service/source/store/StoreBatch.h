#pragma once
// TStoreBatch: the store writes one thread makes in a short stretch of work (a state
// change and the history lines that go with it) committed together, so that they cost one
// commit, and one sync to disk, instead of one each. It holds a batch of the process-wide
// store (DbProxy.h) from construction to Commit or destruction: every other thread's
// store work waits meanwhile, so a batch spans no slow work (page drawing, network) and
// ends before the work it records is handed to another thread.
//
// Without a published store, or when the batch cannot begin (say, one is already open on
// this thread), the writes inside run one by one as they would without it. The batch is
// committed, never rolled back: the writes inside are kept as they would have been. A
// commit that fails is logged (with the text given at construction) and swallowed, as
// the failure of a single history line or state write is by its callers.

#include <string>

namespace orv {

class TDatabaseModel;

class TStoreBatch {
 public:
  // What names the stretch of work in the log line of a failed commit.
  explicit TStoreBatch(std::string What) noexcept;
  ~TStoreBatch();
  TStoreBatch(const TStoreBatch&) = delete;
  TStoreBatch& operator=(const TStoreBatch&) = delete;

  // Commits now (once; later calls and the destructor do nothing). Never raises.
  void Commit() noexcept;

 private:
  TDatabaseModel* FModel = nullptr;  // the store while the batch is open
  std::string FWhat;
};

}  // namespace orv
