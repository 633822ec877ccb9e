#include "platform/host/host_system.h"

#include <atomic>

namespace korvane::host {

// Defined by the one implementation compiled for this system.
HostSystem& NativeHost();

namespace {
std::atomic<HostSystem*> g_fake{nullptr};
}  // namespace

HostSystem& CurrentHost() {
  HostSystem* fake = g_fake.load(std::memory_order_acquire);
  return fake != nullptr ? *fake : NativeHost();
}

void SetHostSystemForTesting(HostSystem* fake) { g_fake.store(fake, std::memory_order_release); }

}  // namespace korvane::host
