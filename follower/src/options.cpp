#include "corvellink/follower/options.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include "corvellink/cli/app.hpp"
#include "corvellink/cli/checks.hpp"
#include "corvellink/cli/cli11.hpp"
#include "corvellink/follower/discovery.hpp"

namespace corvellink::follower {

namespace {

const char* const usage_lines =
    "Usage: corvel-follow --list [--seconds S]\n"
    "   or: corvel-follow (--instance NAME|ID | --to ADDR:PORT) [options]\n"
    "   or: corvel-follow (--instance NAME|ID --instance NAME|ID ... | --all) [options]\n"
    "   or: corvel-follow --help | --version\n";

const char* const footer =
    "With several instances, each one's lines begin with its name in brackets, a total\n"
    "follows their summaries, and --record and --summary-json files after the first get\n"
    "\".1\", \".2\" ... appended.\n"
    "\n"
    "Exit codes: 0 done, 1 error, 2 refused, 3 instance not found (or several fit), 4 done\n"
    "but frames were played as silence or came too late to be played (with several\n"
    "instances: the first session's that did not end well).";

// "a,b,c": JACK port names as jack_lsp shows them (they may hold spaces and colons).
std::vector<std::string> split_ports(std::string_view text, std::string& error) {
    std::vector<std::string> ports;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma == start) {
            error = "an empty port name";
            return {};
        }
        ports.emplace_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return ports;
}

std::vector<std::uint16_t> split_beacon_ports(std::string_view text, std::string& error) {
    std::vector<std::uint16_t> ports;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        unsigned port = 0;
        const auto [end, failed] = std::from_chars(part.data(), part.data() + part.size(), port);
        if (part.empty() || failed != std::errc{} || end != part.data() + part.size()) {
            error = "needs a whole number, not \"" + std::string(part) + "\"";
            return {};
        }
        if (port == 0 || port > 65535) {
            error = "ports are 1 ... 65535";
            return {};
        }
        ports.push_back(static_cast<std::uint16_t>(port));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    if (ports.empty()) error = "needs at least one port";
    return ports;
}

// A check made of a function that says what is wrong, or nothing.
template <typename Fault>
CLI::Validator check(Fault fault) {
    return CLI::Validator{[fault](std::string& text) { return fault(text); }, ""};
}

const CLI::Validator utf8 = check([](const std::string& text) {
    return wire::is_valid_utf8(text) ? std::string{} : std::string("needs UTF-8 text");
});

const CLI::Validator impairment = check([](const std::string& text) {
    std::string error;
    return parse_impairment(text, error) ? std::string{} : error;
});

const CLI::Validator port_list = check([](const std::string& text) {
    std::string error;
    (void)split_ports(text, error);
    return error;
});

// Every option of the follower, written into `o` and the texts beside it that are turned
// into values once CLI11 has checked them.
struct Texts {
    std::string to, new_id, rename, impair, impair_send, impair_receive, connect_in, connect_out,
        beacon_ports, signal;
    double seconds = 0, latency_ms = 0;
};

std::unique_ptr<CLI::App> make_app(Options& o, Texts& t) {
    auto app = cli::make_app(
        "corvel-follow",
        "Finds Corvel Link instances on the network by their beacons, claims one (or several)\n"
        "and streams audio into it in step with its ticks, records what it returns and\n"
        "releases it at the end or on Ctrl-C.",
        usage_lines);
    app->footer(footer);
    using cli::number;
    app->add_flag("--list", o.list,
                  "listen S seconds (default 2) and print one line per instance:\n"
                  "name, id, rate, channels, address, port (tab-separated), and\n"
                  "\"same id at N places\" where one id is heard from several");
    app->add_option("--instance", o.instances,
                    "the instance to follow, by its name or its 32-digit hex id, or\n"
                    "any part of either that names only it (the name in any case,\n"
                    "the id from its start); candidates are listed when several\n"
                    "fit. Repeated, several at once, each in a session of its own")
        ->type_name("NAME|ID")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false)
        ->check(cli::not_empty("a name or an id"));
    app->add_flag("--all", o.all,
                  "follow every instance heard within 2 s, each in its own session");
    app->add_option("--to", t.to, "address an instance's receive port directly, without beacons")
        ->type_name("ADDR:PORT")
        ->check(check([](const std::string& text) {
            return parse_endpoint(text) ? std::string{} : "needs ADDR:PORT, not \"" + text + "\"";
        }));
    app->add_option("--wait", o.wait_seconds,
                    "how long to look for the instance and its answer (default 5)")
        ->type_name("S")
        ->check(number)
        ->check(cli::not_negative);
    app->add_option("--seconds", t.seconds,
                    "stream S seconds, then release and exit (default: until Ctrl-C)")
        ->type_name("S")
        ->check(number)
        ->check(cli::positive);
    app->add_option("--tone", o.source.tone_hz,
                    "stream a sine of HZ, amplitude 0.5, on every channel")
        ->type_name("HZ")
        ->check(number)
        ->check(cli::not_negative);
    app->add_option("--file,--wav", o.source.wav_path,
                    "stream an audio file (any channel count), then silence")
        ->type_name("FILE");
    app->add_flag("--silence")->description("stream silence (the default)");
    app->add_flag("--jack", o.jack,
                  "stream live audio from JACK (or PipeWire's JACK library): ports\n"
                  "in_1 ... in_N take the instance's channels, back_1 ... play\n"
                  "what it returns; resampled to follow the instance's clock");
    app->add_option("--jack-name", o.jack_name, "the JACK client's name (default corvel-follow)")
        ->type_name("NAME")
        ->check(cli::not_empty("a name"));
    app->add_option("--connect-in", t.connect_in,
                    "connect these ports to in_1, in_2 ... at start (the last one\n"
                    "given goes on to the channels after it)")
        ->type_name("P,P,...")
        ->check(port_list);
    app->add_option("--connect-out", t.connect_out,
                    "connect back_1, back_2 ... to these ports at start")
        ->type_name("P,P,...")
        ->check(port_list);
    app->add_option("--signal", t.signal,
                    "stream the test signal, a pure function of frame and channel")
        ->type_name("test")
        ->check(check([](const std::string& text) {
            return text == "test" ? std::string{} : std::string("knows only \"test\"");
        }));
    app->add_flag("--loop", o.source.loop, "repeat the audio file");
    app->add_option("--latency-ms", t.latency_ms, "ask the instance for a latency of X ms")
        ->type_name("X")
        ->check(number)
        ->check(cli::not_negative);
    app->add_flag("--auto", o.auto_latency, "ask the instance for its automatic latency");
    app->add_option("--rename", t.rename, "rename the instance")->type_name("NAME")->check(utf8);
    app->add_option("--new-id", t.new_id, "give the instance a new id (32 hex digits)")
        ->type_name("HEX")
        ->check(check([](const std::string& text) {
            return parse_hex_id(text) ? std::string{} : std::string("needs 32 hex digits");
        }));
    app->add_option("--record", o.record, "write the returned audio to a WAV file, in frame order")
        ->type_name("WAV");
    app->add_option("--drop-percent", o.drop_percent,
                    "withhold P % of first transmissions on purpose (never resends)")
        ->type_name("P")
        ->check(number)
        ->check(cli::within(0, 100));
    app->add_option("--seed", o.seed, "seed of those drops (default 1)")
        ->type_name("N")
        ->check(cli::whole_number);
    app->add_option("--impair", t.impair,
                    "rehearse a bad network on both directions, each on its own:\n"
                    "loss=P%,burst=N,dup=P%,reorder=T,jitter=T,stall=T/T,seed=N\n"
                    "(any subset; times in ns, us, ms or s), e.g.\n"
                    "loss=3%,burst=4,jitter=8ms,stall=200ms/30s")
        ->type_name("SPEC")
        ->check(impairment);
    app->add_option("--impair-send", t.impair_send,
                    "the same for what this follower sends only (overrides --impair)")
        ->type_name("SPEC")
        ->check(impairment);
    app->add_option("--impair-receive", t.impair_receive,
                    "the same for what it receives only (overrides --impair)")
        ->type_name("SPEC")
        ->check(impairment);
    app->add_option("--name", o.name, "this follower's name in its claim (default corvel-follow)")
        ->type_name("NAME")
        ->check(utf8);
    app->add_option("--summary-json", o.summary_json, "write the run's figures as JSON at exit")
        ->type_name("FILE");
    app->add_option("--margin-ms", o.margin_ms,
                    "frames kept sent beyond the latency and one block (default 2)")
        ->type_name("X")
        ->check(number)
        ->check(cli::within(0, 500));
    app->add_option("--beacon-ports", t.beacon_ports,
                    "listen for beacons on these ports (default 27415,27416)")
        ->type_name("A,B")
        ->check(check([](const std::string& text) {
            std::string error;
            (void)split_beacon_ports(text, error);
            return error;
        }));
    app->add_flag("--status", o.status,
                  "show the live status line even when stderr is not a terminal");
    app->add_flag("--no-realtime")
        ->description("send at normal priority (default: real-time when allowed)");
    return app;
}

}  // namespace

std::string usage_text() {
    Options o;
    Texts t;
    return cli::help_text(*make_app(o, t));
}

// Accepts four decimal numbers with dots and a port, never a host name. Every failure gives
// nullopt, and the caller words the message.
std::optional<net::Endpoint> parse_endpoint(std::string_view text) noexcept {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t at = 0;
    while (parts < 4) {
        // The first three numbers must end at a dot; the fourth runs to the end of the host. A
        // fifth number thus lands inside the fourth part, where from_chars stops at the dot and
        // the end check refuses it.
        const std::size_t dot = parts < 3 ? host.find('.', at) : host.size();
        if (dot == std::string_view::npos) return std::nullopt;
        const std::string_view part = host.substr(at, dot - at);
        unsigned octet = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), octet);
        // Leading zeros are read as decimal, so "010" is 10, not 8. The length limit refuses
        // longer padding such as "0010".
        if (part.empty() || part.size() > 3 || error != std::errc{} ||
            end != part.data() + part.size() || octet > 255) {
            return std::nullopt;
        }
        // The first number ends up in the highest byte: the parts 1, 2, 3 and 4 give 0x01020304.
        value = (value << 8) | octet;
        ++parts;
        // If the host ends in a dot after fewer than four numbers, at equals host.size(); substr
        // still allows that and gives an empty part, which is refused. After the fourth number at
        // lies beyond the end, but the loop is over by then.
        at = dot + 1;
    }
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Port 0 is refused as well, since nothing can be sent to it.
    if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() ||
        port == 0 || port > 65535) {
        return std::nullopt;
    }
    return net::Endpoint{net::Ipv4{value}, static_cast<std::uint16_t>(port)};
}

Options parse_args(std::span<const std::string_view> args) {
    Options o;
    Texts t;
    const auto app = make_app(o, t);
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        o.help = true;
        return o;
    } catch (const CLI::CallForVersion&) {
        o.version = true;
        return o;
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    const auto given = [&](const char* option) { return app->count(option) > 0; };
    o.realtime = !given("--no-realtime");
    if (!o.instances.empty()) o.instance = o.instances.front();
    if (given("--seconds")) o.seconds = t.seconds;
    if (given("--latency-ms")) o.latency_ms = t.latency_ms;
    if (given("--to")) o.to = parse_endpoint(t.to);
    if (given("--rename")) o.rename = t.rename;
    if (given("--new-id")) o.new_id = parse_hex_id(t.new_id);
    std::string error;  // every text below has passed its check
    if (given("--connect-in")) o.connect_in = split_ports(t.connect_in, error);
    if (given("--connect-out")) o.connect_out = split_ports(t.connect_out, error);
    if (given("--beacon-ports")) o.beacon_ports = split_beacon_ports(t.beacon_ports, error);
    if (given("--impair")) o.impair_send = o.impair_receive = parse_impairment(t.impair);
    if (given("--impair-send")) o.impair_send = parse_impairment(t.impair_send);
    if (given("--impair-receive")) o.impair_receive = parse_impairment(t.impair_receive);

    std::size_t sources = 0;
    for (const char* option : {"--tone", "--file", "--silence", "--signal", "--jack"})
        sources += app->count(option);
    if (sources > 1) {
        throw UsageError("choose one of --tone, --wav, --silence, --signal and --jack");
    }
    if (given("--tone")) o.source.kind = SourceKind::tone;
    if (given("--file")) o.source.kind = SourceKind::wav;
    if (given("--signal")) o.source.kind = SourceKind::test;
    if (!o.jack && (!o.connect_in.empty() || !o.connect_out.empty())) {
        throw UsageError("--connect-in and --connect-out need --jack");
    }
    if (o.source.loop && o.source.kind != SourceKind::wav) throw UsageError("--loop needs --wav");
    if (o.latency_ms && o.auto_latency) throw UsageError("choose --latency-ms or --auto, not both");
    const bool several = o.all || o.instances.size() > 1;
    if (o.all && !o.instances.empty()) throw UsageError("choose --all or --instance, not both");
    if (several && o.to) throw UsageError("--to addresses one instance; not with several");
    if (several && (o.rename || o.new_id)) {
        throw UsageError("--rename and --new-id are for one instance; not with several");
    }
    if (!o.list && o.instance.empty() && !o.to && !o.all) {
        throw UsageError("name the instance with --instance NAME|ID or --to ADDR:PORT");
    }
    return o;
}

}  // namespace corvellink::follower
