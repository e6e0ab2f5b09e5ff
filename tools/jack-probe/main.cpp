// jack-probe: a JACK client for the live-audio tests and figures. It plays a pure sine on its
// outputs (997 Hz at -6 dBFS unless told otherwise) and records its inputs to a 32-bit float
// WAV file, connecting both as asked, for a number of seconds or until Ctrl-C.
//
//   jack-probe [--name N] [--tone HZ] [--level-db DB] [--outputs N] [--connect P,P...]
//              [--record WAV --inputs N --record-from P,P...] [--seconds S]

#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvellink/cli/app.hpp"
#include "corvellink/cli/checks.hpp"
#include "corvellink/follower/live/frame_fifo.hpp"
#include "corvellink/wav/wav.hpp"

namespace {

namespace cli = corvellink::cli;
using corvellink::follower::live::FrameFifo;

std::atomic<bool> interrupted{false};
extern "C" void on_signal(int) {
    interrupted.store(true);
}

struct Options {
    std::string name = "jack-probe";
    double tone_hz = 997.0;
    double level_db = -6.0;
    int outputs = 1;
    std::vector<std::string> connect;
    std::string record;
    int inputs = 0;
    std::vector<std::string> record_from;
    double seconds = 0;
};

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

struct Probe {
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> outs;
    std::vector<jack_port_t*> ins;
    double step = 0;  // cycles per frame
    float amplitude = 0;
    std::uint64_t frame = 0;  // process thread only
    std::unique_ptr<FrameFifo> recorded;
    std::atomic<std::uint64_t> lost{0};
    // Each period's start on the monotonic clock beside the frames played before it, for how
    // fast JACK's clock really runs, and how far JACK's frame time has run ahead of those
    // frames (it moves on at an xrun that skips periods: a new stretch of steady clock
    // begins). Written by the process thread only, read after it stopped.
    struct Period {
        double at_s;
        double frame;
        std::uint32_t skipped;
    };
    std::vector<Period> periods;
    std::atomic<std::size_t> period_count{0};
    std::atomic<bool> gone{false};
};

// JACK process thread: no lock, no allocation.
int process(jack_nframes_t frames, void* arg) noexcept {
    auto& p = *static_cast<Probe*>(arg);
    for (jack_nframes_t i = 0; i < frames; ++i) {
        // The phase from the frame number itself: no error builds up over a long run.
        const double cycles = std::fmod(static_cast<double>(p.frame + i) * p.step, 1.0);
        const auto v = static_cast<float>(p.amplitude * std::sin(2.0 * M_PI * cycles));
        for (auto* port : p.outs)
            static_cast<float*>(jack_port_get_buffer(port, frames))[i] = v;
    }
    p.frame += frames;
    const std::size_t at = p.period_count.load(std::memory_order_relaxed);
    if (at < p.periods.size()) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const std::uint64_t first = p.frame - frames;
        p.periods[at] = {std::chrono::duration<double>(now).count(), static_cast<double>(first),
                         jack_last_frame_time(p.client) - static_cast<std::uint32_t>(first)};
        p.period_count.store(at + 1, std::memory_order_release);
    }
    if (p.recorded) {
        const float* planes[16] = {};
        for (std::size_t c = 0; c < p.ins.size() && c < 16; ++c)
            planes[c] = static_cast<const float*>(jack_port_get_buffer(p.ins[c], frames));
        const std::size_t n = p.recorded->try_write_planar(planes, frames);
        if (n < frames) p.lost.fetch_add(frames - n, std::memory_order_relaxed);
    }
    return 0;
}

void on_shutdown(void* arg) {
    static_cast<Probe*>(arg)->gone.store(true);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    {
        const auto app = cli::make_app(
            "jack-probe",
            "A JACK client for the live-audio tests and figures: plays a pure sine on its outputs\n"
            "and records its inputs to a 32-bit float WAV file, connecting both as asked, for a\n"
            "number of seconds or until Ctrl-C.",
            "Usage: jack-probe [--name N] [--tone HZ] [--level-db DB] [--outputs N] "
            "[--connect P,P...]\n"
            "                  [--record WAV --inputs N --record-from P,P...] [--seconds S]\n");
        using cli::number;
        std::string connect, record_from;
        app->add_option("--name", o.name, "the JACK client's name (default jack-probe)")
            ->type_name("N");
        app->add_option("--tone", o.tone_hz, "the sine's frequency (default 997)")
            ->type_name("HZ")
            ->check(number);
        app->add_option("--level-db", o.level_db, "the sine's level in dBFS (default -6)")
            ->type_name("DB")
            ->check(number);
        app->add_option("--outputs", o.outputs, "output ports out_1 ... (default 1)")
            ->type_name("N")
            ->check(cli::whole_number)
            ->check(cli::within(0, 16));
        app->add_option("--connect", connect,
                        "connect out_1, out_2 ... to these ports (the last one goes on\n"
                        "to the outputs after it)")
            ->type_name("P,P...");
        app->add_option("--record", o.record, "record the inputs to this WAV file")
            ->type_name("WAV");
        app->add_option("--inputs", o.inputs,
                        "input ports in_1 ... (default: with --record, one per --record-from\n"
                        "port, at least 1)")
            ->type_name("N")
            ->check(cli::whole_number)
            ->check(cli::within(0, 16));
        app->add_option("--record-from", record_from,
                        "connect these ports to in_1, in_2 ... (the last one goes on)")
            ->type_name("P,P...");
        app->add_option("--seconds", o.seconds, "how long to run (default: until Ctrl-C)")
            ->type_name("S")
            ->check(number)
            ->check(cli::not_negative);
        if (const auto code = cli::parse(*app, argc, argv, 1)) return *code;
        o.connect = split(connect);
        o.record_from = split(record_from);
    }
    if (!o.record.empty() && o.inputs == 0)
        o.inputs = std::max(1, static_cast<int>(o.record_from.size()));
    ::signal(SIGINT, on_signal);
    ::signal(SIGTERM, on_signal);

    Probe p;
    jack_status_t status{};
    p.client = jack_client_open(o.name.c_str(), JackNoStartServer, &status);
    if (p.client == nullptr) {
        std::fprintf(stderr, "jack-probe: no JACK server (status 0x%x)\n", status);
        return 1;
    }
    const double rate = jack_get_sample_rate(p.client);
    p.step = o.tone_hz / rate;
    p.amplitude = static_cast<float>(std::pow(10.0, o.level_db / 20.0));
    for (int c = 0; c < o.outputs; ++c) {
        p.outs.push_back(jack_port_register(p.client, ("out_" + std::to_string(c + 1)).c_str(),
                                            JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    }
    for (int c = 0; c < o.inputs; ++c) {
        p.ins.push_back(jack_port_register(p.client, ("in_" + std::to_string(c + 1)).c_str(),
                                           JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    }
    std::unique_ptr<corvellink::wav::WavWriter> writer;
    if (!o.record.empty()) {
        p.recorded = std::make_unique<FrameFifo>(o.inputs, 1 << 18);
        writer = std::make_unique<corvellink::wav::WavWriter>(
            o.record, static_cast<std::uint32_t>(rate), static_cast<std::uint16_t>(o.inputs),
            corvellink::wav::WavFormat::float32);
    }
    p.periods.resize(1 << 20);
    jack_set_process_callback(p.client, process, &p);
    jack_on_shutdown(p.client, on_shutdown, &p);
    if (jack_activate(p.client) != 0) {
        std::fprintf(stderr, "jack-probe: cannot activate\n");
        return 1;
    }
    const std::string me = jack_get_client_name(p.client);
    for (std::size_t c = 0; c < p.outs.size() && !o.connect.empty(); ++c) {
        const std::string& to = o.connect[std::min(c, o.connect.size() - 1)];
        if (jack_connect(p.client, (me + ":out_" + std::to_string(c + 1)).c_str(), to.c_str()))
            std::fprintf(stderr, "jack-probe: cannot connect out_%zu to %s\n", c + 1, to.c_str());
    }
    for (std::size_t c = 0; c < p.ins.size() && !o.record_from.empty(); ++c) {
        const std::string& from = o.record_from[std::min(c, o.record_from.size() - 1)];
        if (jack_connect(p.client, from.c_str(), (me + ":in_" + std::to_string(c + 1)).c_str()))
            std::fprintf(stderr, "jack-probe: cannot connect %s to in_%zu\n", from.c_str(), c + 1);
    }
    std::fprintf(stderr, "jack-probe: \"%s\" at %.0f Hz, period %u\n", me.c_str(), rate,
                 jack_get_buffer_size(p.client));
    std::vector<float> chunk(4096 * static_cast<std::size_t>(std::max(o.inputs, 1)));
    const auto began = std::chrono::steady_clock::now();
    while (!interrupted.load() && !p.gone.load()) {
        if (o.seconds > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() >=
                o.seconds)
            break;
        if (p.recorded) {
            while (const std::size_t n = p.recorded->try_read(chunk.data(), 4096))
                writer->write(
                    std::span<const float>(chunk.data(), n * static_cast<std::size_t>(o.inputs)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!p.gone.load()) jack_deactivate(p.client);
    if (p.recorded) {
        while (const std::size_t n = p.recorded->try_read(chunk.data(), 4096))
            writer->write(
                std::span<const float>(chunk.data(), n * static_cast<std::size_t>(o.inputs)));
        writer->close();
    }
    if (!p.gone.load()) jack_client_close(p.client);
    // JACK's frames against the monotonic clock: the slope of the lines through every
    // period's start, late wake-ups and all, one line a stretch between xruns that skipped
    // periods (pooled, so that the frames such an xrun never played do not tilt the line).
    // That is the rate the sine really kept while it played.
    const std::size_t n = p.period_count.load(std::memory_order_acquire);
    if (n > 100) {
        double stt = 0, stf = 0;
        for (std::size_t begin = 0; begin < n;) {
            std::size_t end = begin + 1;
            while (end < n && p.periods[end].skipped == p.periods[begin].skipped)
                ++end;
            const auto count = static_cast<double>(end - begin);
            double mt = 0, mf = 0;
            for (std::size_t i = begin; i < end; ++i) {
                mt += p.periods[i].at_s;
                mf += p.periods[i].frame;
            }
            mt /= count;
            mf /= count;
            for (std::size_t i = begin; i < end; ++i) {
                stt += (p.periods[i].at_s - mt) * (p.periods[i].at_s - mt);
                stf += (p.periods[i].at_s - mt) * (p.periods[i].frame - mf);
            }
            begin = end;
        }
        std::printf("{\"jack_rate\": %.6f, \"jack_ppm\": %.4f, \"periods\": %zu}\n", stf / stt,
                    (stf / stt / rate - 1) * 1e6, n);
    }
    if (p.lost.load() > 0)
        std::fprintf(stderr, "jack-probe: %llu frames not recorded\n",
                     static_cast<unsigned long long>(p.lost.load()));
    return p.gone.load() ? 1 : 0;
}
