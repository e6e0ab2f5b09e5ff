#pragma once
// The instances alive in this process (in this copy of the plug-in library), so that no two
// of them announce one instance id. A host that duplicates a track copies the plug-in's
// saved state, id included, into the new instance; two live instances of one id would each
// answer a follower that addresses the id, whichever it heard first. The instance that loads
// an id another live instance already has therefore draws a new one; the one that had it
// keeps it. An id that no other live instance has is kept as loaded, so a project reopens
// with the ids it was saved with.
//
// Main thread only: instance creation, state load and destruction. Never the audio thread.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link_params.hpp"

namespace corvellink::plugin {

class LiveIds {
  public:
    // This library's registry.
    [[nodiscard]] static LiveIds& process();

    // `params` belongs to a live instance from enter until leave; it must outlive that.
    void enter(const LinkParams& params);
    void leave(const LinkParams& params) noexcept;

    // When another live instance has the id that `params` holds (either case), stores a new
    // random id in `params` and returns the one it replaced.
    [[nodiscard]] std::optional<std::string> keep_apart(LinkParams& params);

  private:
    // Guards `live_`. Held while the members' ids are read and one is replaced, each under
    // its own field lock: this lock is always taken first, and never while a field lock is
    // held.
    std::mutex live_ids_lock_;
    std::vector<const LinkParams*> live_;
};

}  // namespace corvellink::plugin
