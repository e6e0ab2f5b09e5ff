#pragma once
// A small record that one writer at a time publishes and any thread reads whole, with no
// lock on either side: a sequence word guards it, as it guards the block clock. The
// record travels as 64-bit atomic words, so a reader racing a writer reads stale or torn
// words, never undefined ones, and the sequence word tells it to read again.
//
// Meant for values that change seldom (a claim, an id) and are read by threads that must
// not wait for the writer, nor make the writer wait.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <type_traits>

namespace corvellink {

template <class T>
class SeqPublished {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    SeqPublished() noexcept : SeqPublished(T{}) {}
    explicit SeqPublished(const T& initial) noexcept { store(initial); }
    SeqPublished(const SeqPublished&) = delete;
    SeqPublished& operator=(const SeqPublished&) = delete;

    // The one writer of the moment (callers serialise writers): stores only, no system
    // call, so real-time threads may publish. The fields are stored with release order: a
    // reader that sees any new word also sees the odd sequence word stored before it.
    void store(const T& value) noexcept {
        std::array<std::uint64_t, words> raw{};
        std::memcpy(raw.data(), &value, sizeof(T));
        const std::uint32_t seq = seq_.load(std::memory_order_relaxed);
        seq_.store(seq + 1, std::memory_order_relaxed);
        for (std::size_t i = 0; i < words; ++i)
            words_[i].store(raw[i], std::memory_order_release);
        seq_.store(seq + 2, std::memory_order_release);
    }

    // Any thread that may yield (not the audio thread): retries while a write is under
    // way, for as long as the writer takes.
    [[nodiscard]] T load() const noexcept {
        std::array<std::uint64_t, words> raw{};
        while (!read_once(raw)) {
            // A writer preempted mid-record: let it finish.
            std::this_thread::yield();
        }
        return from_words(raw);
    }

    // A real-time reader, which must not wait for a writer of lower priority that it may
    // have preempted half-way: a few reads back to back, then nothing. [rt]
    [[nodiscard]] std::optional<T> try_load() const noexcept {
        std::array<std::uint64_t, words> raw{};
        for (int attempt = 0; attempt < try_reads; ++attempt) {
            if (read_once(raw)) return from_words(raw);
        }
        return std::nullopt;
    }

  private:
    // Tests stop a write half-way, as a preempted writer would leave it.
    friend struct SeqPublishedProbe;

    static constexpr std::size_t words = (sizeof(T) + 7) / 8;
    // Enough to step past a writer on another core, which stores a few words.
    static constexpr int try_reads = 4;

    // True when `raw` holds one whole record. Acquire loads keep the second load of the
    // sequence word after the words, which is what a fence would do, in a form the thread
    // sanitizer follows.
    bool read_once(std::array<std::uint64_t, words>& raw) const noexcept {
        const std::uint32_t before = seq_.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < words; ++i)
            raw[i] = words_[i].load(std::memory_order_acquire);
        const std::uint32_t after = seq_.load(std::memory_order_relaxed);
        return before == after && (before & 1U) == 0;
    }

    static T from_words(const std::array<std::uint64_t, words>& raw) noexcept {
        T value;
        std::memcpy(static_cast<void*>(&value), raw.data(), sizeof(T));
        return value;
    }

    std::atomic<std::uint32_t> seq_{0};
    std::array<std::atomic<std::uint64_t>, words> words_{};
};

}  // namespace corvellink
