#pragma once
// Writes the sessions' lines from a thread of its own, so that no session waits on the
// program's output: each session gets an Output whose lines go into a LineQueue of its own,
// and this thread takes them out every few milliseconds and hands them, each under its
// session's prefix, to the one Output that writes (a terminal, a file, a test's log).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvellink/follower/line_queue.hpp"
#include "corvellink/follower/session.hpp"

namespace corvellink::follower {

class LineWriter {
  public:
    // A session for each prefix ("[label] ", or empty); writing starts at once.
    LineWriter(const Output& output, const std::vector<std::string>& prefixes);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // What session `index` writes through; valid as long as this writer.
    [[nodiscard]] const Output& session_output(std::size_t index) const {
        return sessions_.at(index)->output;
    }
    // Writes what is left and ends the thread: `output` is then only the caller's again.
    void finish();

  private:
    struct Session {
        std::string prefix;
        LineQueue queue;
        Output output;
        std::uint64_t lost_told = 0;
    };
    void write_all();

    const Output& output_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// `line` with `prefix` before each of its lines.
[[nodiscard]] std::string prefixed(const std::string& prefix, std::string_view line);

}  // namespace corvellink::follower
