#include "demo/property_key.h"

#include <atomic>

namespace korvane::demo {
namespace {

std::atomic<uint32_t> next_key_id{0};

}  // namespace

PropertyKey::PropertyKey(std::string_view name)
    : name_(name), id_(next_key_id.fetch_add(1, std::memory_order_relaxed)) {}

}  // namespace korvane::demo
