#include "corvellink/follower/line_writer.hpp"

#include <chrono>

namespace corvellink::follower {
namespace {

// How often waiting lines are written: a person reading them sees no delay.
constexpr std::chrono::milliseconds write_every{10};

}  // namespace

std::string prefixed(const std::string& prefix, std::string_view line) {
    std::string text = prefix;
    for (const char c : line) {
        text += c;
        if (c == '\n') text += prefix;
    }
    return text;
}

LineWriter::LineWriter(const Output& output, const std::vector<std::string>& prefixes)
    : output_(output) {
    for (const std::string& prefix : prefixes) {
        auto s = std::make_unique<Session>();
        s->prefix = prefix;
        LineQueue* queue = &s->queue;
        if (output_.log) {
            s->output.log = [queue](std::string_view line) {
                (void)queue->push(LineKind::log, line);
            };
        }
        if (output_.status) {
            s->output.status = [queue](std::string_view line) {
                (void)queue->push(LineKind::status, line);
            };
        }
        sessions_.push_back(std::move(s));
    }
    thread_ = std::thread([this] {
        while (!done_.load(std::memory_order_acquire)) {
            write_all();
            std::this_thread::sleep_for(write_every);
        }
        write_all();
    });
}

LineWriter::~LineWriter() {
    finish();
}

void LineWriter::finish() {
    if (!thread_.joinable()) return;
    done_.store(true, std::memory_order_release);
    thread_.join();
}

void LineWriter::write_all() {
    for (const auto& s : sessions_) {
        s->queue.drain([&](LineKind kind, std::string_view line) {
            const std::string text = prefixed(s->prefix, line);
            if (kind == LineKind::status) {
                if (output_.status) output_.status(text);
            } else if (output_.log) {
                output_.log(text);
            }
        });
        const std::uint64_t lost = s->queue.lost();
        if (lost != s->lost_told && output_.log) {
            output_.log(prefixed(s->prefix, std::to_string(lost - s->lost_told) +
                                                " lines not written: the writing fell behind"));
            s->lost_told = lost;
        }
    }
}

}  // namespace corvellink::follower
