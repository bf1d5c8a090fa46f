#include "host/proxy/origin_pools.h"

namespace {

constexpr size_t kMaxIdleOrigins = 1024;
constexpr size_t kMaxIdlePerOrigin = 256;
constexpr auto kOriginSweep = std::chrono::seconds(1);
// A kept origin connection that its loop has not needed this long may go to another.
constexpr auto kTakeOverAfter = std::chrono::milliseconds(250);

}  // namespace

OriginPools::OriginPools(EventLoops& loops, std::chrono::milliseconds idleTimeout) {
  for (unsigned u = 0; u < loops.Count(); ++u) {
    EventLoop& loop = loops.At(u);
    loops_.push_back(std::make_unique<PerLoop>(
        PerLoop{std::make_unique<OriginPool>(kMaxIdleOrigins, kMaxIdlePerOrigin, idleTimeout),
                boost::asio::steady_timer(loop.Io())}));
    PerLoop* pPerLoop = loops_.back().get();
    loop.Post([this, pPerLoop] { Sweep(*pPerLoop); });
  }
}

OriginPools::~OriginPools() = default;

void OriginPools::Sweep(PerLoop& perLoop) {
  perLoop.sweep.expires_after(kOriginSweep);
  perLoop.sweep.async_wait([this, &perLoop](const boost::system::error_code& ec) {
    if (ec) return;
    perLoop.pPool->CloseExpired();
    Sweep(perLoop);
  });
}

bool OriginPools::Take(EventLoop& loop, const std::string& szKey, Stream& stream) {
  if (Of(loop).Take(szKey, stream)) return true;
  for (const auto& pOther : loops_) {
    if (pOther.get() != loops_[loop.Index()].get() &&
        pOther->pPool->TakeInto(szKey, stream, kTakeOverAfter))
      return true;
  }
  return false;
}
