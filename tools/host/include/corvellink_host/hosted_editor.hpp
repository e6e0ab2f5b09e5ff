#pragma once
// What the host's window and main-thread loop need of one instance's editor, whatever the
// plug-in format: open it into a parent window, and serve its timers and descriptors.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvellink::host {

// A descriptor an editor wants to hear about, as the loop polls it.
struct WatchedFd {
    int fd = -1;
    bool read = false;
    bool write = false;
};

// Main thread only.
class HostedEditor {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~HostedEditor() = default;
    HostedEditor(const HostedEditor&) = delete;
    HostedEditor& operator=(const HostedEditor&) = delete;

    // Makes the editor (with the scale when given) and learns its size. False with `error`
    // filled on the first refusal (a made editor is closed again).
    virtual bool create(std::optional<double> scale, std::string& error) = 0;
    // Embeds it in the X11 window `parent` and shows it. False with `error` filled.
    virtual bool attach(std::uint64_t parent, std::string& error) = 0;
    bool open(std::uint64_t parent, std::optional<double> scale, std::string& error) {
        return create(scale, error) && attach(parent, error);
    }
    [[nodiscard]] virtual std::uint32_t width() const noexcept = 0;
    [[nodiscard]] virtual std::uint32_t height() const noexcept = 0;
    [[nodiscard]] virtual bool is_open() const noexcept = 0;
    virtual void close() = 0;

    // Fires the timers due at `now`; when the next is due (nothing: no timer).
    virtual std::optional<Clock::time_point> serve_timers(Clock::time_point now) = 0;
    // Appends the descriptors the editor watches.
    virtual void watched(std::vector<WatchedFd>& fds) const = 0;
    // Tells the editor `ready.fd` is ready as `ready` says (or failed, `error`).
    virtual void serve_fd(const WatchedFd& ready, bool error) = 0;

  protected:
    HostedEditor() = default;
};

}  // namespace corvellink::host
