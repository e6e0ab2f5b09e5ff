#pragma once
// Keeps the message text of every record the plug-in's logger writes, so tests can compare
// log lines exactly. The sink is added once, before the first test runs (no link is open
// then, so no other thread is logging while the sink list changes).

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

namespace corvellink::plugin::test {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    [[nodiscard]] std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
};

// The capture sink attached to the plug-in's logger.
CaptureSink& captured();

}  // namespace corvellink::plugin::test
