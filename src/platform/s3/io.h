// The S3 client streams through the object stores' byte streams; the names
// stay reachable under s3:: for its callers.
#pragma once

#include "platform/objstore/io.h"

namespace korvane::s3 {

using objstore::FileReader;
using objstore::ObjectBody;
using objstore::ReadAll;
using objstore::Reader;
using objstore::StringReader;

}  // namespace korvane::s3
