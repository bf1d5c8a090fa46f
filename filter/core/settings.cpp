#include "filter/core/settings.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace {

// Read on every request from many threads at once: readers share the lock and never
// wait for one another (with a mutex, a reader descheduled while it holds it made
// every other one sleep); only a publication takes it alone.
std::shared_mutex gSettingsLock;
std::shared_ptr<const Settings> gSettings = std::make_shared<const Settings>();
std::atomic<bool> gDebug{true};

}  // namespace

std::shared_ptr<const Settings> CurrentSettings() {
  std::shared_lock guard(gSettingsLock);
  return gSettings;
}

void PublishSettings(std::shared_ptr<const Settings> settings) {
  bool debug = settings->Debug;
  {
    std::unique_lock guard(gSettingsLock);
    gSettings.swap(settings);
  }
  gDebug = debug;
  // The record replaced is released here, outside the lock.
}

bool DebugOn() { return gDebug.load(std::memory_order_relaxed); }

const char* MaxCacheAgeText(uint32_t seconds) {
  switch (seconds) {
    case 3600:
      return "1h";
    case 7200:
      return "2h";
    case 14400:
      return "4h";
    case 86400:
      return "24 hours";
    case 604800:
      return "1 week";
    case 2592000:
      return "1 month";
    case 31536000:
      return "1 year";
    default:
      return "unknown";
  }
}
