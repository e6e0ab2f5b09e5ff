#pragma once
// Polls a condition until it holds or a generous deadline passes, so tests that depend on
// real threads never flake on a loaded machine and never wait longer than they must.

#include <chrono>
#include <thread>

namespace corvellink::test {

template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace corvellink::test
