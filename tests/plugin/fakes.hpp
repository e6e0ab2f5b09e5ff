/*
 * Gives the framework's tests something to hold at both ends. FakeHost hands out a clap::Host
 * whose callbacks reach the object again through host_data, and FakeInstance writes into an
 * InstanceRecord it shares with the test, so the counts can be read after the instance is gone.
 * Public fields on both script the answers, delays and failures, and are meant to be set before
 * the calls they affect. Calls may come from several threads, so the counters are atomic and the
 * growing lists sit behind a mutex.
 */
#pragma once
// A scripted host and instance for the framework's tests: the host records what the
// plug-in asks it for, the instance records what the framework forwards to it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clap_test_host.hpp"
#include "corvellink_plugin/clap/ext/gui.hpp"
#include "corvellink_plugin/clap/ext/host_support.hpp"
#include "corvellink_plugin/clap/ext/latency.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"
#include "corvellink_plugin/clap/host.hpp"
#include "framework/instance.hpp"

namespace corvellink::plugin::test {

class FakeHost {
  public:
    FakeHost()
        : host_(corvellink::test::clap_host_record(this, "fake host", "tests",
                                                   &FakeHost::get_extension)) {}
    // host_ carries this object's address, so a copy would hand out a record whose callbacks still
    // land in the original.
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // Points at a member, so the plug-in must be done with it before the FakeHost goes.
    [[nodiscard]] const clap::Host* host() const { return &host_; }

    // What the host offers and answers.
    bool offer_thread_check = true;
    // Atomic, because a test may flip the answer while another thread asks; offer_thread_check is
    // a plain bool and has to be settled before the extension is queried.
    std::atomic<bool> main_answer{true};
    std::atomic<bool> audio_answer{true};

    // Returns a copy made under the lock, so a test can look through it while the plug-in is still
    // asking.
    [[nodiscard]] std::vector<std::string> queries() const {
        std::lock_guard lock(mutex_);
        return queries_;
    }
    [[nodiscard]] std::vector<std::string> host_log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    [[nodiscard]] int dirty_marks() const { return dirty_.load(); }

  private:
    static FakeHost& self(const clap::Host* host) {
        return *static_cast<FakeHost*>(host->host_data);
    }
    static const void* get_extension(const clap::Host* host, const char* id) {
        FakeHost& me = self(host);
        {
            // The id is noted before it is answered, so queries for extensions that get nullptr
            // are listed too. The lock ends before the lookup.
            std::lock_guard lock(me.mutex_);
            me.queries_.emplace_back(id);
        }
        if (std::strcmp(id, clap::ext_thread_check) == 0) {
            return me.offer_thread_check ? &thread_check_table : nullptr;
        }
        if (std::strcmp(id, clap::ext_log) == 0) return &log_table;
        if (std::strcmp(id, clap::ext_state) == 0) return &state_table;
        return nullptr;
    }

    static const clap::HostThreadCheck thread_check_table;
    static const clap::HostLog log_table;
    static const clap::HostState state_table;

    clap::Host host_{};
    mutable std::mutex mutex_;
    std::vector<std::string> queries_;
    std::vector<std::string> log_;
    std::atomic<int> dirty_{0};
};

// The lambdas stand in the initializer of a static member, which is what lets them use the private
// self and the private fields.
inline const clap::HostThreadCheck FakeHost::thread_check_table{
    [](const clap::Host* h) { return self(h).main_answer.load(); },
    [](const clap::Host* h) { return self(h).audio_answer.load(); }};
inline const clap::HostLog FakeHost::log_table{
    [](const clap::Host* h, clap::LogSeverity, const char* msg) {
        std::lock_guard lock(self(h).mutex_);
        // The text is copied into a string, so the caller may reuse its buffer; the severity is
        // dropped.
        self(h).log_.emplace_back(msg);
    }};
inline const clap::HostState FakeHost::state_table{
    [](const clap::Host* h) { self(h).dirty_.fetch_add(1); }};

// What the framework did to a FakeInstance; outlives the instance.
struct InstanceRecord {
    // Guards initialized and loaded, so a test reading either while calls may still run has to
    // hold it.
    std::mutex mutex;
    std::vector<BufferConfig> initialized;
    std::atomic<int> stops{0};
    std::atomic<int> resets{0};
    std::atomic<int> processed{0};
    std::atomic<std::uint32_t> last_frames{0};
    std::atomic<std::size_t> last_channels{0};
    std::atomic<int> destroyed{0};
    std::vector<std::uint8_t> loaded;

    // Set while a lifecycle call runs inside the instance; a process call that sees it
    // counts an overlap, which the gate must make impossible.
    std::atomic<bool> in_lifecycle{false};
    std::atomic<int> overlaps{0};

    // Behaviour.
    std::vector<std::uint8_t> to_save{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // How many bytes load_state insists on. Nine matches to_save, so a save loads back whole; 10
    // would ask for one byte more than was written.
    std::size_t load_size = 9;
    std::atomic<bool> throw_in_lifecycle{false};
    std::chrono::microseconds lifecycle_delay{0};
    std::atomic<bool> load_reopens{true};  // what load_may_reopen answers
};

// Adds 100 × (channel + 1) to every sample, so a test sees both that the input reached
// the instance and that the instance wrote the output.
class FakeInstance final : public Instance {
  public:
    static constexpr float mark = 100.0f;

    explicit FakeInstance(std::shared_ptr<InstanceRecord> record) : record_(std::move(record)) {}
    ~FakeInstance() override { record_->destroyed.fetch_add(1); }
    FakeInstance(const FakeInstance&) = delete;
    FakeInstance& operator=(const FakeInstance&) = delete;

    void initialize(const BufferConfig& config) override {
        // Busy comes before the lock, so a scripted delay does not hold the mutex, and a scripted
        // throw leaves initialized untouched.
        Busy busy(*record_);
        std::lock_guard lock(record_->mutex);
        record_->initialized.push_back(config);
    }
    void stop() override {
        Busy busy(*record_);
        // Counts completed stops: when Busy throws, this line is not reached.
        record_->stops.fetch_add(1);
    }
    // Takes no Busy, since a noexcept function must not meet the scripted throw; a reset therefore
    // neither delays nor marks a lifecycle call.
    void reset() noexcept override { record_->resets.fetch_add(1); }
    void process(std::span<float* const> channels, std::uint32_t frames) noexcept override {
        if (record_->in_lifecycle.load()) record_->overlaps.fetch_add(1);
        for (std::size_t c = 0; c < channels.size(); ++c) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                // Adds in place: 0.25 becomes 100.25 on channel 0 and 200.25 on channel 1.
                channels[c][i] += mark * static_cast<float>(c + 1);
            }
        }
        record_->last_frames.store(frames);
        record_->last_channels.store(channels.size());
        // Raised last, so a test that sees the count grow finds last_frames and last_channels
        // already stored for that block or a later one.
        record_->processed.fetch_add(1);
    }
    bool save_state(StateWriter& out) override {
        Busy busy(*record_);
        return out.write_all(record_->to_save);
    }
    bool load_may_reopen() const noexcept override { return record_->load_reopens.load(); }
    bool load_state(StateReader& in) override {
        Busy busy(*record_);
        std::vector<std::uint8_t> bytes(record_->load_size);
        // Reads into a local buffer first, so a short stream returns false and leaves loaded as it
        // was.
        if (!in.read_exact(bytes)) return false;
        std::lock_guard lock(record_->mutex);
        record_->loaded = std::move(bytes);
        return true;
    }

  private:
    // Raises in_lifecycle for the length of a scope. The delay runs with the flag up, which widens
    // the window in which a process call would be caught overlapping.
    struct Busy {
        explicit Busy(InstanceRecord& r) : record(r) {
            record.in_lifecycle.store(true);
            if (record.lifecycle_delay.count() > 0)
                std::this_thread::sleep_for(record.lifecycle_delay);
            if (record.throw_in_lifecycle.load()) {
                // A constructor that throws gets no destructor call, so the flag has to be lowered
                // by hand or every later process call would count as an overlap.
                record.in_lifecycle.store(false);
                throw std::runtime_error("scripted failure");
            }
        }
        ~Busy() { record.in_lifecycle.store(false); }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        InstanceRecord& record;
    };

    std::shared_ptr<InstanceRecord> record_;
};

}  // namespace corvellink::plugin::test
