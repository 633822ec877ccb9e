#include "demo/bit_reader.h"

namespace korvane::demo {

void BitReader::Fail(const char* what) const {
  throw DecodeError(std::string(what) + " at bit " + std::to_string(position()) + " of " + std::to_string(bits_));
}

}  // namespace korvane::demo
