// activation_bench [--clap FILE] [--vst3 BUNDLE] [--cycles N] [--rate HZ] [--block FRAMES]
//                  [--network NAME] [--beside N] [--variant V]...
//
// How long the built plug-in takes to activate and to deactivate, through both of its faces,
// for each variant: the CLAP face's activate/deactivate and the VST3 face's setActive(true)/
// setActive(false), each loaded the way corvel-host loads it. One instance per variant and
// face, its network set first (lo by default: the plug-in beacons while active), then N
// cycles of activation and deactivation on this thread, which is the host's main thread.
//
// A cycle's activation is the host's whole activate call: for CLAP the host's own buffers
// and then the plug-in's activate; for VST3 the bus arrangement, setupProcessing and
// setActive(true). The host's part is a few small allocations; the rest is the plug-in's.
//
// Per variant and face it prints min, median and max of both in milliseconds, the first
// activation apart, and what the instance holds of the heap (the allocator's bytes in use
// against those before it was made) once made, while active and after its last
// deactivation, with the process's resident memory at the same moments. Resident memory is
// the whole process's, freed memory of earlier instances reused included: run one variant
// per process for an instance's own figure. After each variant a "floor" row times as many
// stretches of 0.1 ms of plain work on the same thread: beside busy processes its maximum
// is what the scheduler adds to any of the host's calls. --beside N keeps N Stereo
// instances active throughout, as in a session (the link engine then outlives each cycle).

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvellink/cli/app.hpp"
#include "corvellink/cli/checks.hpp"
#include "corvellink_host/hosted_instance.hpp"
#include "corvellink_host/plugin_file.hpp"
#include "corvellink_host/violations.hpp"
#include "timing.hpp"

namespace {

namespace cli = corvellink::cli;
using corvellink::bench::Clock;
using corvellink::host::HostedInstance;
using corvellink::host::HostOptions;
using corvellink::host::PluginFile;

struct Options {
    std::string clap = CORVELLINK_BENCH_CLAP;
    std::string vst3 = CORVELLINK_BENCH_VST3;
    std::uint32_t cycles = 100;
    double rate = 48000;
    std::uint32_t block = 512;
    std::string network = "lo";
    std::uint32_t beside = 0;
    std::vector<std::string> variants{"mono", "stereo", "4ch", "8ch", "16ch"};
};

// Resident memory of this process in KiB, from /proc/self/status (VmRSS); 0 where unknown.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// What the allocator has handed out and not had back, in KiB.
long heap_kib() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

struct Row {
    std::string face, variant;
    Spread on, off;
    double first_on = 0;
    long rss_before = 0, rss_made = 0, rss_active = 0, rss_after = 0;
    long heap_before = 0, heap_made = 0, heap_active = 0, heap_after = 0;
    std::uint64_t violations = 0;
};

// The machine's own floor under these figures: the host's main thread runs at normal
// priority, so beside busy processes any stretch of its work may be preempted for a
// scheduler's slice. The same number of stretches of 0.1 ms of work (about an activation),
// timed as the activations are: their maximum is what the machine adds to any.
Row floor_row(const Options& o) {
    Row row;
    row.face = "floor";
    row.variant = "0.1 ms";
    std::vector<double> on;
    on.reserve(o.cycles);
    for (std::uint32_t i = 0; i < o.cycles; ++i) {
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < std::chrono::microseconds(100)) {
        }
        on.push_back(milliseconds(Clock::now() - t0));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    row.on = spread(on);
    row.first_on = on.empty() ? 0 : on.front();
    return row;
}

// Activations that failed are counted as the plug-in refusing; the run goes on.
Row measure(PluginFile& file, const std::string& face, const std::string& variant,
            const Options& o) {
    Row row;
    row.face = face;
    row.variant = variant;
    row.heap_before = heap_kib();
    row.rss_before = resident_kib();
    HostOptions host_options;
    host_options.print_log = false;
    std::unique_ptr<HostedInstance> instance =
        file.instantiate(file.variant_id(variant), host_options);
    instance->set_network(o.network);
    row.heap_made = heap_kib();
    row.rss_made = resident_kib();

    std::vector<double> on, off;
    on.reserve(o.cycles);
    off.reserve(o.cycles);
    for (std::uint32_t i = 0; i < o.cycles; ++i) {
        const auto t0 = Clock::now();
        const bool ok = instance->activate(o.rate, 1, o.block);
        const auto t1 = Clock::now();
        if (!ok) {
            std::fprintf(stderr, "activation_bench: %s %s refused activation\n", face.c_str(),
                         variant.c_str());
            break;
        }
        if (i == 0) {
            row.heap_active = heap_kib();
            row.rss_active = resident_kib();
        }
        instance->deactivate();
        const auto t2 = Clock::now();
        on.push_back(milliseconds(t1 - t0));
        off.push_back(milliseconds(t2 - t1));
    }
    row.heap_after = heap_kib();
    row.rss_after = resident_kib();
    row.violations = instance->violations().total();
    if (!on.empty()) row.first_on = on.front();
    row.on = spread(on);
    row.off = spread(off);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const auto app = cli::make_app(
        "activation_bench",
        "Times activation and deactivation of the built plug-in, through CLAP and VST3, for\n"
        "each variant.",
        "Usage: activation_bench [options]\n");
    app->add_option("--clap", o.clap, "the CLAP file (empty: skip CLAP)")->type_name("FILE");
    app->add_option("--vst3", o.vst3, "the VST3 bundle (empty: skip VST3)")->type_name("BUNDLE");
    app->add_option("--cycles", o.cycles, "activations per instance (default 100)")
        ->type_name("N")
        ->check(cli::whole_number)
        ->check(cli::at_least(1));
    app->add_option("--rate", o.rate, "sample rate (default 48000)")
        ->type_name("HZ")
        ->check(cli::number)
        ->check(cli::positive);
    app->add_option("--block", o.block, "largest block (default 512)")
        ->type_name("FRAMES")
        ->check(cli::whole_number)
        ->check(cli::at_least(1));
    app->add_option("--network", o.network, "the instances' network (default lo)")
        ->type_name("NAME");
    app->add_option("--beside", o.beside,
                    "Stereo instances kept active beside the measured one (default 0: its\n"
                    "link is the process's only one, and the link engine starts and ends\n"
                    "with each cycle)")
        ->type_name("N")
        ->check(cli::whole_number);
    app->add_option("--variant", o.variants,
                    "mono, stereo, 4ch, 8ch or 16ch, may be given more than once\n"
                    "(default: all)")
        ->type_name("V")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    if (const auto code = cli::parse(*app, argc, argv, 2)) return *code;

    std::vector<Row> rows;
    try {
        for (const auto& [face, path] :
             {std::pair{std::string("clap"), o.clap}, std::pair{std::string("vst3"), o.vst3}}) {
            if (path.empty()) continue;
            const std::unique_ptr<PluginFile> file = PluginFile::open(path);
            std::vector<std::unique_ptr<HostedInstance>> others;
            for (std::uint32_t i = 0; i < o.beside; ++i) {
                HostOptions host_options;
                host_options.print_log = false;
                others.push_back(file->instantiate(file->variant_id("stereo"), host_options));
                others.back()->set_network(o.network);
                if (!others.back()->activate(o.rate, 1, o.block)) {
                    throw std::runtime_error("an instance beside refused activation");
                }
            }
            for (const std::string& variant : o.variants) {
                rows.push_back(measure(*file, face, variant, o));
                rows.push_back(floor_row(o));
                // The plug-in frees what an instance leaves on a thread of its own; this lets
                // it finish before the next instance's heap figures start.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            for (auto& other : others)
                other->deactivate();
            others.clear();
            file->close();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "activation_bench: %s\n", e.what());
        return 3;
    }

    std::printf("activation and deactivation, ms over %u cycles at %.0f Hz, block %u, %u active "
                "beside\n",
                o.cycles, o.rate, o.block, o.beside);
    std::printf("%-5s %-7s %7s %7s %7s %7s | %7s %7s %7s | %-22s | %s\n", "face", "variant",
                "on min", "on med", "on max", "on 1st", "off min", "off med", "off max",
                "heap KiB made/act/aft", "RSS KiB before/made/act/aft");
    bool clean = true;
    for (const Row& r : rows) {
        std::printf(
            "%-5s %-7s %7.3f %7.3f %7.3f %7.3f | %7.3f %7.3f %7.3f | %6ld %6ld %6ld        | "
            "%6ld %6ld %6ld %6ld\n",
            r.face.c_str(), r.variant.c_str(), r.on.min, r.on.median, r.on.max, r.first_on,
            r.off.min, r.off.median, r.off.max, r.heap_made - r.heap_before,
            r.heap_active - r.heap_before, r.heap_after - r.heap_before, r.rss_before, r.rss_made,
            r.rss_active, r.rss_after);
        if (r.violations != 0) {
            std::printf("      %llu breaches of the contract recorded\n",
                        static_cast<unsigned long long>(r.violations));
            clean = false;
        }
    }
    return clean ? 0 : 1;
}
