#include <gtest/gtest.h>

#include "service_harness.h"

namespace korvane::testing {
namespace {

TEST(Service, Placeholder) { KORVANE_REQUIRE_ENGINES(); }

}  // namespace
}  // namespace korvane::testing
