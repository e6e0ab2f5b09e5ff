#include "corvellink/clock_end/pacer.hpp"

#include "corvellink/platform/clock.hpp"
#include "corvellink/platform/wake.hpp"

namespace corvellink::clock_end {

namespace {

class SystemPacer final : public Pacer {
  public:
    std::uint64_t now_ns() noexcept override { return platform::monotonic_ns(); }
    void wait_until(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                    std::uint64_t deadline_ns) noexcept override {
        platform::wait_on_until(word, seen, deadline_ns);
    }
};

}  // namespace

std::shared_ptr<Pacer> system_pacer() {
    static const std::shared_ptr<Pacer> pacer = std::make_shared<SystemPacer>();
    return pacer;
}

}  // namespace corvellink::clock_end
