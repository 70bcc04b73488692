#include "cloud/cloud.hpp"
#include "core/notify.hpp"

namespace pelko::cloud {

std::atomic<std::uint32_t> CLOUD_FAILURES{0};
std::atomic<bool> CLOUD_DEGRADED{false};

void note_cloud_result(bool ok) {
    bool degraded = false;
    if (ok) {
        CLOUD_FAILURES.store(0, std::memory_order_relaxed);
        if (!CLOUD_DEGRADED.exchange(false, std::memory_order_relaxed)) return;
    } else {
        std::uint32_t count = CLOUD_FAILURES.fetch_add(1, std::memory_order_relaxed) + 1;
        degraded = count >= 3;
        if (CLOUD_DEGRADED.exchange(degraded, std::memory_order_relaxed) == degraded) return;
    }
    // Exactly the report that changed the flag announces it.
    App* app = notify::app();
    if (app == nullptr) return;
    try {
        app->emit("cloud://health", Json{{"degraded", degraded}});
    } catch (const std::exception&) {
        // An event that cannot be delivered is dropped; the flag stays readable.
    }
}

}  // namespace pelko::cloud
