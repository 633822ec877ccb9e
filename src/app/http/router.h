// Router: method-and-path patterns with named segments.
//
// A pattern is "METHOD /literal/{name}/...". A {name} segment matches one
// non-empty path segment, whose percent-decoded value becomes a request
// parameter. When several patterns match a path, the one whose first differing
// segment is literal wins. A GET route also answers HEAD. Built once at start,
// then read-only: Find is safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace korvane::app {

using RouteHandler = std::function<void(http::Request&, http::ResponseWriter&)>;

class Router {
 public:
  // `pattern` as above, for example "GET /api/demos/{id}". Preconditions: well formed.
  void Handle(std::string pattern, RouteHandler handler);

  struct Match {
    const RouteHandler* handler = nullptr;  // null when no route matched
    const std::string* pattern = nullptr;   // the matched pattern text
    std::vector<std::pair<std::string, std::string>> params;
    bool path_known = false;  // some route has this path (with another method)
  };
  // Finds the route for `method` and the request's raw (still encoded) path.
  Match Find(std::string_view method, std::string_view raw_path) const;

 private:
  struct Route {
    std::string pattern;
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

// Percent-decodes one path segment; false when an escape is malformed.
bool DecodeSegment(std::string_view in, std::string* out);

}  // namespace korvane::app
