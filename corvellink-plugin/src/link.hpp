#pragma once
// The plug-in instance: one Link per instance the host creates, for one variant. It owns at
// most one open link (Running), opened when the host activates it and closed when the host
// deactivates it, renders offline or destroys it. Its rings outlive the links: made with the
// instance, each link plays from them (LinkRings).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "framework/instance.hpp"
#include "link_params.hpp"
#include "link_rings.hpp"
#include "live.hpp"
#include "running.hpp"
#include "variants.hpp"

namespace corvellink::plugin {

// The instance id of `params`: its 32 hexadecimal digits (either case, kept as they are),
// or, for anything else, a new random id stored in lower case. One step under the field's
// write lock.
[[nodiscard]] wire::InstanceId instance(LinkParams& params);

class Link final : public Instance {
  public:
    explicit Link(const Variant& variant);
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // Lets go of the settings first, then closes an open link, then lets go of the slot.
    ~Link() override;

    void initialize(const BufferConfig& config) override;
    void stop() override;
    void reset() noexcept override {}
    // Audio thread: no locks, no allocation, no system call beyond the clock.
    void process(std::span<float* const> channels, std::uint32_t frames) noexcept override;
    [[nodiscard]] bool save_state(StateWriter& out) override;
    [[nodiscard]] bool load_state(StateReader& in) override;
    [[nodiscard]] bool load_may_reopen() const noexcept override;
    [[nodiscard]] std::shared_ptr<View> make_editor() override;
    [[nodiscard]] ViewSize view_size() const noexcept override {
        return {EditorState::width, EditorState::height};
    }

    // For the editor: the settings and what it sees of the open link.
    [[nodiscard]] const std::shared_ptr<LinkParams>& params() const noexcept { return params_; }
    [[nodiscard]] const std::shared_ptr<LiveSlot>& live() const noexcept { return live_; }
    [[nodiscard]] std::uint64_t nonce() const noexcept { return nonce_; }
    [[nodiscard]] const Variant& variant() const noexcept { return variant_; }
    // Main thread: the open link, or null.
    [[nodiscard]] Running* running() const noexcept { return running_.get(); }

    static constexpr std::array<std::uint16_t, 2> ports{27415, 27416};

  private:
    // Same rate and block: the link stays and takes the persisted settings.
    void refresh(Running& running);

    const Variant variant_;
    std::shared_ptr<LinkParams> params_;
    std::shared_ptr<LiveSlot> live_;
    const std::uint64_t nonce_;
    LinkRings rings_;
    std::unique_ptr<Running> running_;
    // The configuration of the last activation; a state load re-initialises with it.
    std::optional<BufferConfig> last_config_;
};

// Whole hertz from the host's rate: the fraction dropped, NaN and negative rates 0, rates
// beyond 32 bits the largest value.
[[nodiscard]] std::uint32_t whole_rate(double sample_rate) noexcept;

}  // namespace corvellink::plugin
