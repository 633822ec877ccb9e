// Decompressing a downloaded demo (.dem.gz, .dem.bz2, or a .zip holding one
// .dem) into a scratch file, treating the download as hostile: at most one
// byte past the 2 GiB limit is ever written, the context is checked before
// every read, zip archives with more entries or a larger central directory
// than any real download are refused before they are parsed, and the scratch
// file is removed with the returned object on every way out.
#pragma once

#include <cstdint>
#include <string>

#include "platform/context.h"
#include "platform/localfs/local_fs.h"
#include "platform/result.h"

namespace korvane::app {

struct ExtractedDemo {
  localfs::ScratchFile file;  // "local-demo-*.dem" in the work folder
  int64_t bytes = 0;          // bytes written: kMaxDesktopDemoBytes + 1 at most
  std::string name;           // the demo's file name
};

// Extracts the demo from `input` (of `kind`, see DesktopDemoKind, never
// ".dem"; `input_bytes` long, its name `name`) into a new scratch file in
// `work_dir`. Errors are the 400 refusals of the import: kMsgArchiveUnreadable,
// kMsgZipSeveralDemos, kMsgZipNoDemo, kMsgDecompressFailed.
Result<ExtractedDemo> DesktopDemoReader(const ContextPtr& ctx, localfs::File& input, int64_t input_bytes,
                                        const std::string& kind, const std::string& name,
                                        const std::string& work_dir);

}  // namespace korvane::app
