#pragma once
// The host record a test hands to a CLAP plug-in: every callback present and doing
// nothing, extensions answered by the test's own function. Header-only, for tests that
// know the plug-in through the ABI declarations alone.

#include <string>
#include <vector>

#include "corvellink_plugin/clap/host.hpp"

namespace corvellink::test {

using GetExtensionFn = const void* (*)(const clap::Host*, const char*);

inline clap::Host clap_host_record(void* host_data, const char* name, const char* vendor,
                                   GetExtensionFn get_extension) {
    clap::Host host{};
    host.clap_version = clap::version;
    host.host_data = host_data;
    host.name = name;
    host.vendor = vendor;
    host.url = "";
    host.version = "1";
    host.get_extension = get_extension;
    host.request_restart = [](const clap::Host*) {};
    host.request_process = [](const clap::Host*) {};
    host.request_callback = [](const clap::Host*) {};
    return host;
}

// A host that offers no extension and records every one asked for.
struct BareClapHost {
    BareClapHost() : host(clap_host_record(this, "bare test host", "", &ask)) {}
    BareClapHost(const BareClapHost&) = delete;
    BareClapHost& operator=(const BareClapHost&) = delete;

    clap::Host host;
    std::vector<std::string> queries;

  private:
    static const void* ask(const clap::Host* h, const char* id) {
        static_cast<BareClapHost*>(h->host_data)->queries.emplace_back(id);
        return nullptr;
    }
};

}  // namespace corvellink::test
