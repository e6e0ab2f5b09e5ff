#pragma once
// Leaves a published record half-written, as a writer preempted in the middle of a store
// would, so that a test can show which readers wait for it and which do not.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "corvellink/clock_end/status.hpp"
#include "corvellink/seq_published.hpp"
#include "corvellink/wire.hpp"

namespace corvellink {

struct SeqPublishedProbe {
    // The sequence word odd, as between the first and the last store of a write.
    template <class T>
    static void begin_write(SeqPublished<T>& record) {
        record.seq_.fetch_add(1);
    }
    // Finishes the write begun: the record holds `value`. The sequence word stays odd until
    // the last word is stored, as in a real write: a reader never finds the old record
    // whole in between.
    template <class T>
    static void end_write(SeqPublished<T>& record, const T& value) {
        std::array<std::uint64_t, SeqPublished<T>::words> raw{};
        std::memcpy(raw.data(), &value, sizeof(T));
        for (std::size_t i = 0; i < raw.size(); ++i)
            record.words_[i].store(raw[i], std::memory_order_release);
        record.seq_.fetch_add(1, std::memory_order_release);
    }
};

namespace clock_end {

struct StatusProbe {
    static SeqPublished<wire::InstanceId>& instance(Status& status) { return status.instance_; }
};

}  // namespace clock_end
}  // namespace corvellink
