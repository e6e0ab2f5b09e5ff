// Loads arbitrary bytes as a saved project's state, through the plug-in's own factory and
// state extension, with reads as short as the input asks. A load that fails must leave the
// state as it was (byte for byte, as saved); a load that succeeds must save something that
// loads again and saves to the same bytes.
//
// Input: byte 0 = how many read lengths follow (low 4 bits) and whether the stream ends in
// an error instead of its end (bit 4); then the read lengths (1 ... 256 bytes each, used in
// turn); the rest is the stream.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "clap/factory.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"
#include "corvellink_plugin/clap/host.hpp"
#include "corvellink_plugin/clap/plugin.hpp"
#include "corvellink_plugin/clap/version.hpp"

namespace {

namespace clap = corvellink::clap;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_state: %s\n", what);
        std::abort();
    }
}

// A host that offers no extension: the plug-in must cope with the bare minimum.
const void* no_extension(const clap::Host*, const char*) {
    return nullptr;
}
void nothing(const clap::Host*) {}

const clap::Host host{clap::version, nullptr,       "fuzz",   "Corvel", "",
                      "1.0",         &no_extension, &nothing, &nothing, &nothing};

struct Reader {
    std::span<const std::uint8_t> bytes;
    std::span<const std::uint8_t> lengths;  // never empty
    std::size_t next_length = 0;
    bool fail_at_end = false;
};

std::int64_t read(const clap::InputStream* stream, void* buffer, std::uint64_t size) {
    auto& r = *static_cast<Reader*>(stream->ctx);
    if (r.bytes.empty()) return r.fail_at_end ? -1 : 0;
    const std::size_t want = std::size_t{r.lengths[r.next_length++ % r.lengths.size()]} + 1;
    const std::size_t n = std::min({want, r.bytes.size(), static_cast<std::size_t>(size)});
    std::memcpy(buffer, r.bytes.data(), n);
    r.bytes = r.bytes.subspan(n);
    return static_cast<std::int64_t>(n);
}

std::int64_t write(const clap::OutputStream* stream, const void* buffer, std::uint64_t size) {
    auto& out = *static_cast<std::vector<std::uint8_t>*>(stream->ctx);
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    out.insert(out.end(), p, p + size);
    return static_cast<std::int64_t>(size);
}

struct Instance {
    const clap::Plugin* plugin = nullptr;
    const clap::PluginState* state = nullptr;
};

// One instance for the whole run: creating one per input would measure the factory, and a
// load is meant to be repeatable on a living instance anyway.
const Instance& instance() {
    static const Instance made = [] {
        const auto& factory = corvellink::plugin::plugin_factory();
        check(factory.get_plugin_count(&factory) > 0, "no plug-in");
        const auto* descriptor = factory.get_plugin_descriptor(&factory, 0);
        Instance i;
        i.plugin = factory.create_plugin(&factory, &host, descriptor->id);
        check(i.plugin != nullptr && i.plugin->init(i.plugin), "create");
        i.state = static_cast<const clap::PluginState*>(
            i.plugin->get_extension(i.plugin, clap::ext_state));
        check(i.state != nullptr, "no state extension");
        return i;
    }();
    return made;
}

std::vector<std::uint8_t> save(const Instance& i) {
    std::vector<std::uint8_t> out;
    const clap::OutputStream stream{&out, &write};
    check(i.state->save(i.plugin, &stream), "save failed");
    return out;
}

bool load(const Instance& i, Reader reader) {
    const clap::InputStream stream{&reader, &read};
    return i.state->load(i.plugin, &stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data, size);
    const std::size_t count = std::min<std::size_t>((input[0] & 0x0F) + 1, size - 1);
    static constexpr std::uint8_t whole = 255;
    Reader reader;
    reader.lengths =
        count == 0 ? std::span<const std::uint8_t>(&whole, 1) : input.subspan(1, count);
    reader.bytes = input.subspan(1 + count);
    reader.fail_at_end = (input[0] & 0x10) != 0;

    const Instance& i = instance();
    const auto before = save(i);
    if (!load(i, reader)) {
        check(save(i) == before, "a failed load changed the state");
        return 0;
    }
    const auto after = save(i);
    Reader again;
    again.bytes = after;
    again.lengths = std::span<const std::uint8_t>(&whole, 1);
    check(load(i, again), "the saved state does not load");
    check(save(i) == after, "the saved state does not load to itself");
    return 0;
}
