// Preparing the bucket once before use: it exists and is reachable, browsers
// of the site may upload and download directly (CORS), and abandoned demo
// uploads are aborted after 7 days (lifecycle). Safe to run again: rules are
// merged with the bucket's existing ones. For the folder store (see
// FolderStoreChosen) it creates the folder and the URL secret instead.
#pragma once

#include <initializer_list>
#include <string>

#include "platform/context.h"
#include "platform/result.h"
#include "platform/s3/client.h"

namespace korvane::app {


// Runs the whole preparation; on success returns the line to print.
Result<std::string> InitStorage(const ContextPtr& ctx);

// True when `err` is a store error whose code is among `codes` ("404" matches
// the HTTP status).
bool MissingS3(const Status& err, std::initializer_list<const char*> codes);

Status InitBucket(const ContextPtr& ctx, const s3::Client& client, const std::string& provider,
                  const std::string& region);
Status InitBucketCors(const ContextPtr& ctx, const s3::Client& client, const std::string& origin);
Status InitBucketLifecycle(const ContextPtr& ctx, const s3::Client& client);

}  // namespace korvane::app
