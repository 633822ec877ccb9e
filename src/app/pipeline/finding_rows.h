// Coaching findings (highlights and advice) gathered into rows of
// replay_findings and inserted with a single statement, so that a whole
// match's findings cost one round trip inside the publishing transaction.
// The rows are written as JSON text as they are added (the parse job adds
// each round's on a staging thread), so that the insert only sends them.
#pragma once

#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/status.h"
#include "replay/model/model.h"

namespace korvane::pg {
class Tx;
}

namespace korvane::app {

// Appends `row`, the JSON text of one row, to `rows`, a comma-separated list
// of such texts: the replay rows are sent as "[" + rows + "]" to statements
// that insert from jsonb_array_elements.
void AppendRow(std::string* rows, std::string_view row);

class FindingRows {
 public:
  void Add(const replay::Highlight& h);
  void Add(const replay::Advice& a);
  // Adds the rows gathered in `other`.
  void Add(const FindingRows& other);
  bool empty() const { return rows_.empty(); }

  // Inserts every row gathered so far for demo `id` inside `tx`.
  Status Insert(const ContextPtr& ctx, pg::Tx& tx, const std::string& id) const;

 private:
  std::string rows_;  // the rows' JSON objects, comma-separated
};

}  // namespace korvane::app
