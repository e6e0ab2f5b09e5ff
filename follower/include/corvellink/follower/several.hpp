#pragma once
// Following several instances from one process: a session each, on a thread of its own, as
// a sender application feeds several tracks at once.

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "corvellink/follower/options.hpp"
#include "corvellink/follower/session.hpp"

namespace corvellink::follower {

struct SeveralResult {
    // exit_ok when every session ended well, else the code of the first that did not.
    int exit_code = exit_ok;
    std::vector<std::string> labels;  // per session: its --instance text or the name heard
    std::vector<RunResult> runs;
};

// The sessions `options` asks for. One instance (--to, or a single --instance) runs on the
// calling thread, its lines unprefixed. Several (repeated --instance, or --all: every
// instance whose beacon arrives within 2 s) run on threads of their own; each line of theirs
// begins with "[label] ", their --record and --summary-json files are told apart by
// session_file, and total_text follows their summaries. Every session's lines reach `output`
// from a thread of this call's own (see LineWriter), all of them before it returns.
[[nodiscard]] SeveralResult run_several(const Options& options, const std::atomic<bool>& stop,
                                        const Output& output);

// `path` for the first session, "path.N" for session N after it; empty stays empty.
[[nodiscard]] std::string session_file(const std::string& path, std::size_t index);

// One line of the figures of several runs added up.
[[nodiscard]] std::string total_text(const std::vector<RunResult>& runs);

}  // namespace corvellink::follower
