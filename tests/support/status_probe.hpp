#pragma once
// Leaves a published record half-written, as a writer preempted in the middle of a store
// would, so that a test can show which readers wait for it and which do not.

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
    // Finishes the write begun: the record holds `value`.
    template <class T>
    static void end_write(SeqPublished<T>& record, const T& value) {
        record.seq_.fetch_sub(1);
        record.store(value);
    }
};

namespace clock_end {

struct StatusProbe {
    static SeqPublished<wire::InstanceId>& instance(Status& status) { return status.instance_; }
};

}  // namespace clock_end
}  // namespace corvellink
