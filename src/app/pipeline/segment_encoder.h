// The stored form of a segment, made with buffers kept from one segment to the
// next: the JSON (HTML-sensitive characters escaped, a trailing newline, the
// same bytes as every JSON answer of the service) written straight into the
// compressor's input, then gzip at the default level.
//
// One encoder per thread; it is not shared while in use.
#pragma once

#include <libdeflate.h>

#include <memory>
#include <string>
#include <vector>

#include "replay/model/json_writer.h"
#include "replay/model/model.h"

namespace korvane::app {

class SegmentEncoder {
 public:
  SegmentEncoder();  // throws std::bad_alloc when the compressor cannot be made

  // The gzip-compressed JSON of the segment.
  std::string Encode(const replay::SegmentView& segment);

 private:
  replay::JsonWriter json_;
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> zip_;
  std::vector<char> gzip_;
};

}  // namespace korvane::app
