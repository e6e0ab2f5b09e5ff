/*
 * Changes a plug-in's network by saving its state, replacing that one field, loading the result
 * and saving again to see that it held, with a HostError for each step that fails.
 */
#include "corvellink_host/hosted_instance.hpp"

#include <string>

#include "corvellink_host/plugin_library.hpp"
#include "corvellink_host/state_json.hpp"

namespace corvellink::host {

void HostedInstance::set_network(std::string_view network) {
    const auto saved = save_state();
    if (!saved) throw HostError("the plug-in's state could not be saved");
    const auto changed = with_state_field(*saved, "network", json_string(network));
    if (!load_state(changed)) throw HostError("the plug-in refused its state with the new network");
    // A load that reports success may still have ignored the field, so the state is read back and
    // compared.
    const auto check = save_state();
    if (!check || state_field(*check, "network") != json_string(network)) {
        throw HostError("the plug-in did not keep the network " + std::string(network));
    }
}

}  // namespace corvellink::host
