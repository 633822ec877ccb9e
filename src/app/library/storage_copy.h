// korvane storage-copy: every object of one store copied into another.
//
// The source is named by the usual store settings behind FROM_
// (FROM_STORAGE_PROVIDER=folder with FROM_STORAGE_DIR, or FROM_S3_ENDPOINT,
// FROM_S3_BUCKET, FROM_S3_REGION, FROM_S3_ACCESS_KEY, FROM_S3_SECRET_KEY,
// FROM_S3_FORCE_PATH_STYLE); the target by the usual settings, as the service
// would choose it. Objects stream through (nothing is held whole), keep
// their content type, and an object the target already holds with the same
// size and ETag, or the same bytes, is skipped, so a copy that was cut off
// and run again copies only the rest. The source is never changed.
//
// With `verify` both sides are read back after the copy and every object's
// size and SHA-256 compared. A progress line (objects and bytes done, rate,
// time left) goes to standard error while it runs, and a summary at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/context.h"
#include "platform/objstore/store.h"
#include "platform/result.h"

namespace korvane::app {

struct CopyReport {
  int64_t objects = 0;  // in the source
  int64_t bytes = 0;
  int64_t copied = 0;
  int64_t copied_bytes = 0;
  int64_t skipped = 0;
  int64_t failed = 0;      // could not be copied (named in the log)
  int64_t mismatched = 0;  // with verify: differ after the copy
};

// Copies every object of `from` into `to`; `progress` is told after each
// object. Fails only when the source cannot be listed; objects that fail are
// counted and the copy goes on.
Result<CopyReport> CopyStore(const ContextPtr& ctx, const objstore::Store& from, const objstore::Store& to,
                             bool verify, const std::function<void(const CopyReport&)>& progress = {});

// The command: "korvane storage-copy [--verify]". 0 when everything was
// copied (and matched), 1 otherwise.
int StorageCopyCommand(const ContextPtr& ctx, bool verify);

}  // namespace korvane::app
