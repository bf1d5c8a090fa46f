#include "filter/core/settings.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex gSettingsLock;
std::shared_ptr<const Settings> gSettings = std::make_shared<const Settings>();
// Counts the publications. A thread keeps the record it last read with the count it
// was read at, and takes the lock only when the count has moved on: readers on many
// threads at once never wait for each other (a thread holding the lock while it is
// descheduled would make every other one sleep).
std::atomic<uint64_t> gGeneration{1};
std::atomic<bool> gDebug{true};

struct ThreadCopy {
  uint64_t generation = 0;
  std::shared_ptr<const Settings> settings;
};

}  // namespace

std::shared_ptr<const Settings> CurrentSettings() {
  thread_local ThreadCopy copy;
  const uint64_t generation = gGeneration.load(std::memory_order_acquire);
  if (copy.generation != generation) {
    std::lock_guard guard(gSettingsLock);
    copy.settings = gSettings;
    copy.generation = gGeneration.load(std::memory_order_relaxed);
  }
  return copy.settings;
}

void PublishSettings(std::shared_ptr<const Settings> settings) {
  bool debug = settings->Debug;
  {
    std::lock_guard guard(gSettingsLock);
    gSettings = std::move(settings);
    gGeneration.fetch_add(1, std::memory_order_release);
  }
  gDebug = debug;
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
