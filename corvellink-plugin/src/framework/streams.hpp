#pragma once
// The host's state streams as the instance sees them: whole reads and whole writes. The
// host may move fewer bytes per call than asked for; these loop until done.

#include <cstdint>
#include <span>

#include "corvellink_plugin/clap/stream.hpp"
#include "framework/instance.hpp"

namespace corvellink::plugin {

class InputStreamReader final : public StateReader {
  public:
    // `stream` may be null or lack its function: every read then fails.
    explicit InputStreamReader(const clap::InputStream* stream) noexcept : stream_(stream) {}
    [[nodiscard]] bool read_exact(std::span<std::uint8_t> out) override;

  private:
    const clap::InputStream* stream_;
};

class OutputStreamWriter final : public StateWriter {
  public:
    // `stream` may be null or lack its function: every write then fails.
    explicit OutputStreamWriter(const clap::OutputStream* stream) noexcept : stream_(stream) {}
    [[nodiscard]] bool write_all(std::span<const std::uint8_t> bytes) override;

  private:
    const clap::OutputStream* stream_;
};

}  // namespace corvellink::plugin
