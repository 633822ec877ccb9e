#include "match_writer.h"

#include <stdexcept>

#include "match_simulation.h"

namespace korvane::forge {

Status WriteMatch(const TemplateDemo& t, const Script& s, const std::string& out_path) {
  DemoWriter out(out_path, DemoWriter::Options());
  if (!out.ok()) return Status::IOError("cannot create " + out_path);
  try {
    internal::MatchWriter(t, s, out).Run();
  } catch (const std::invalid_argument& e) {
    return Status::InvalidArgument(e.what());
  } catch (const std::exception& e) {
    return Status::Internal(std::string("forging failed: ") + e.what());
  }
  return Status::OK();
}

}  // namespace korvane::forge
