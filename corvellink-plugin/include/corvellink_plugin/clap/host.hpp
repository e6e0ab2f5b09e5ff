/*
 * The plug-in looks up optional host tables by id with get_extension, and the request calls only
 * ask: request_callback, for one, is answered by a later Plugin::on_main_thread.
 */
#pragma once
// What a host offers a plug-in instance.

#include "corvellink_plugin/clap/version.hpp"

namespace corvellink::clap {

struct Host {
    Version clap_version;
    void* host_data;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    const void* (*get_extension)(const Host* host, const char* extension_id);
    void (*request_restart)(const Host* host);
    void (*request_process)(const Host* host);
    void (*request_callback)(const Host* host);
};

}  // namespace corvellink::clap
