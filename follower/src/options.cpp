#include "corvellink/follower/options.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "corvellink/follower/discovery.hpp"

namespace corvellink::follower {

const char* const usage_text =
    "usage: corvel-follow --list [--seconds S]\n"
    "       corvel-follow (--instance NAME|ID | --to ADDR:PORT) [options]\n"
    "       corvel-follow (--instance NAME|ID --instance NAME|ID ... | --all) [options]\n"
    "       corvel-follow --help | --version\n"
    "\n"
    "  --list                 listen S seconds (default 2) and print one line per instance:\n"
    "                         name, id, rate, channels, address, port (tab-separated),\n"
    "                         and \"same id at N places\" where one id is heard from several\n"
    "  --instance NAME|ID     the instance to follow, by its name or its 32-digit hex id,\n"
    "                         or any part of either that names only it (the name in any\n"
    "                         case, the id from its start); candidates are listed when\n"
    "                         several fit. Repeated, several at once, each in a session\n"
    "                         of its own\n"
    "  --all                  follow every instance heard within 2 s, each in its own session\n"
    "  --to ADDR:PORT         address an instance's receive port directly, without beacons\n"
    "  --wait S               how long to look for the instance and its answer (default 5)\n"
    "  --seconds S            stream S seconds, then release and exit (default: until Ctrl-C)\n"
    "  --tone HZ              stream a sine of HZ, amplitude 0.5, on every channel\n"
    "  --wav FILE             stream a WAV file (any channel count), then silence\n"
    "  --silence              stream silence (the default)\n"
    "  --jack                 stream live audio from JACK (or PipeWire's JACK library): ports\n"
    "                         in_1 ... in_N take the instance's channels, back_1 ... play\n"
    "                         what it returns; resampled to follow the instance's clock\n"
    "  --jack-name NAME       the JACK client's name (default corvel-follow)\n"
    "  --connect-in P,P,...   connect these ports to in_1, in_2 ... at start (the last one\n"
    "                         given goes on to the channels after it)\n"
    "  --connect-out P,P,...  connect back_1, back_2 ... to these ports at start\n"
    "  --signal test          stream the test signal, a pure function of frame and channel\n"
    "  --loop                 repeat the WAV file\n"
    "  --latency-ms X         ask the instance for a latency of X ms\n"
    "  --auto                 ask the instance for its automatic latency\n"
    "  --rename NAME          rename the instance\n"
    "  --new-id HEX           give the instance a new id (32 hex digits)\n"
    "  --record WAV           write the returned audio to a WAV file, in frame order\n"
    "  --drop-percent P       withhold P % of first transmissions on purpose (never resends)\n"
    "  --seed N               seed of those drops (default 1)\n"
    "  --impair SPEC          rehearse a bad network on both directions, each on its own:\n"
    "                         loss=P%,burst=N,dup=P%,reorder=T,jitter=T,stall=T/T,seed=N\n"
    "                         (any subset; times in ns, us, ms or s), e.g.\n"
    "                         loss=3%,burst=4,jitter=8ms,stall=200ms/30s\n"
    "  --impair-send SPEC     the same for what this follower sends only (overrides --impair)\n"
    "  --impair-receive SPEC  the same for what it receives only (overrides --impair)\n"
    "  --name NAME            this follower's name in its claim (default corvel-follow)\n"
    "  --summary-json FILE    write the run's figures as JSON at exit\n"
    "  --margin-ms X          frames kept sent beyond the latency and one block (default 2)\n"
    "  --beacon-ports A,B     listen for beacons on these ports (default 27415,27416)\n"
    "  --status               show the live status line even when stderr is not a terminal\n"
    "  --no-realtime          send at normal priority (default: real-time when allowed)\n"
    "\n"
    "With several instances, each one's lines begin with its name in brackets, a total\n"
    "follows their summaries, and --record and --summary-json files after the first get\n"
    "\".1\", \".2\" ... appended.\n"
    "\n"
    "exit codes: 0 done, 1 error, 2 refused, 3 instance not found (or several fit), 4 done\n"
    "but frames were played as silence or came too late to be played (with several\n"
    "instances: the first session's that did not end well)\n";

namespace {

double parse_number(std::string_view option, std::string_view text) {
    const std::string copy(text);
    char* end = nullptr;
    const double v = std::strtod(copy.c_str(), &end);
    if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(v)) {
        throw UsageError(std::string(option) + " needs a number, not \"" + copy + "\"");
    }
    return v;
}

std::uint64_t parse_unsigned(std::string_view option, std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        throw UsageError(std::string(option) + " needs a whole number, not \"" + std::string(text) +
                         "\"");
    }
    return v;
}

// "a,b,c": JACK port names as jack_lsp shows them (they may hold spaces and colons).
std::vector<std::string> split_ports(std::string_view option, std::string_view text) {
    std::vector<std::string> ports;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma == start) throw UsageError(std::string(option) + ": an empty port name");
        ports.emplace_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return ports;
}

ImpairSpec parse_impair(std::string_view option, std::string_view text) {
    std::string error;
    const auto spec = parse_impairment(text, error);
    if (!spec) throw UsageError(std::string(option) + ": " + error);
    return *spec;
}

}  // namespace

std::optional<net::Endpoint> parse_endpoint(std::string_view text) noexcept {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t at = 0;
    while (parts < 4) {
        const std::size_t dot = parts < 3 ? host.find('.', at) : host.size();
        if (dot == std::string_view::npos) return std::nullopt;
        const std::string_view part = host.substr(at, dot - at);
        unsigned octet = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), octet);
        if (part.empty() || part.size() > 3 || error != std::errc{} ||
            end != part.data() + part.size() || octet > 255) {
            return std::nullopt;
        }
        value = (value << 8) | octet;
        ++parts;
        at = dot + 1;
    }
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() ||
        port == 0 || port > 65535) {
        return std::nullopt;
    }
    return net::Endpoint{net::Ipv4{value}, static_cast<std::uint16_t>(port)};
}

Options parse_args(std::span<const std::string_view> args) {
    Options o;
    o.realtime = true;
    int sources = 0;
    std::optional<ImpairSpec> both;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const auto value = [&]() -> std::string_view {
            if (i + 1 >= args.size()) throw UsageError(std::string(a) + " needs a value");
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--list") {
            o.list = true;
        } else if (a == "--seconds") {
            o.seconds = parse_number(a, value());
            if (*o.seconds <= 0) throw UsageError("--seconds must be positive");
        } else if (a == "--instance") {
            const std::string selector(value());
            if (selector.empty()) throw UsageError("--instance needs a name or an id");
            if (o.instances.empty()) o.instance = selector;
            o.instances.push_back(selector);
        } else if (a == "--all") {
            o.all = true;
        } else if (a == "--to") {
            const std::string_view text = value();
            o.to = parse_endpoint(text);
            if (!o.to) throw UsageError("--to needs ADDR:PORT, not \"" + std::string(text) + "\"");
        } else if (a == "--wait") {
            o.wait_seconds = parse_number(a, value());
            if (o.wait_seconds < 0) throw UsageError("--wait must not be negative");
        } else if (a == "--tone") {
            o.source.kind = SourceKind::tone;
            o.source.tone_hz = parse_number(a, value());
            if (o.source.tone_hz < 0) throw UsageError("--tone must not be negative");
            ++sources;
        } else if (a == "--wav") {
            o.source.kind = SourceKind::wav;
            o.source.wav_path = std::string(value());
            ++sources;
        } else if (a == "--jack") {
            o.jack = true;
            ++sources;
        } else if (a == "--jack-name") {
            o.jack_name = std::string(value());
            if (o.jack_name.empty()) throw UsageError("--jack-name needs a name");
        } else if (a == "--connect-in") {
            o.connect_in = split_ports(a, value());
        } else if (a == "--connect-out") {
            o.connect_out = split_ports(a, value());
        } else if (a == "--silence") {
            o.source.kind = SourceKind::silence;
            ++sources;
        } else if (a == "--signal") {
            if (value() != "test") throw UsageError("--signal knows only \"test\"");
            o.source.kind = SourceKind::test;
            ++sources;
        } else if (a == "--loop") {
            o.source.loop = true;
        } else if (a == "--latency-ms") {
            o.latency_ms = parse_number(a, value());
            if (*o.latency_ms < 0) throw UsageError("--latency-ms must not be negative");
        } else if (a == "--auto") {
            o.auto_latency = true;
        } else if (a == "--rename") {
            o.rename = std::string(value());
            if (!wire::is_valid_utf8(*o.rename)) throw UsageError("--rename needs UTF-8 text");
        } else if (a == "--new-id") {
            const std::string_view text = value();
            o.new_id = parse_hex_id(text);
            if (!o.new_id) throw UsageError("--new-id needs 32 hex digits");
        } else if (a == "--record") {
            o.record = std::string(value());
        } else if (a == "--drop-percent") {
            o.drop_percent = parse_number(a, value());
            if (o.drop_percent < 0 || o.drop_percent > 100) {
                throw UsageError("--drop-percent must lie within 0 ... 100");
            }
        } else if (a == "--seed") {
            o.seed = parse_unsigned(a, value());
        } else if (a == "--impair") {
            both = parse_impair(a, value());
        } else if (a == "--impair-send") {
            o.impair_send = parse_impair(a, value());
        } else if (a == "--impair-receive") {
            o.impair_receive = parse_impair(a, value());
        } else if (a == "--name") {
            o.name = std::string(value());
            if (!wire::is_valid_utf8(o.name)) throw UsageError("--name needs UTF-8 text");
        } else if (a == "--summary-json") {
            o.summary_json = std::string(value());
        } else if (a == "--margin-ms") {
            o.margin_ms = parse_number(a, value());
            if (o.margin_ms < 0 || o.margin_ms > 500)
                throw UsageError("--margin-ms must lie within 0 ... 500");
        } else if (a == "--beacon-ports") {
            o.beacon_ports.clear();
            std::string_view rest = value();
            while (!rest.empty()) {
                const auto comma = rest.find(',');
                const std::string_view part = rest.substr(0, comma);
                const auto port = parse_unsigned(a, part);
                if (port == 0 || port > 65535)
                    throw UsageError("--beacon-ports: ports are 1 ... 65535");
                o.beacon_ports.push_back(static_cast<std::uint16_t>(port));
                rest =
                    comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            }
            if (o.beacon_ports.empty()) throw UsageError("--beacon-ports needs at least one port");
        } else if (a == "--status") {
            o.status = true;
        } else if (a == "--no-realtime") {
            o.realtime = false;
        } else {
            throw UsageError("unknown option \"" + std::string(a) + "\"");
        }
    }
    if (both) {
        if (!o.impair_send) o.impair_send = both;
        if (!o.impair_receive) o.impair_receive = both;
    }
    if (o.help || o.version) return o;
    if (sources > 1) {
        throw UsageError("choose one of --tone, --wav, --silence, --signal and --jack");
    }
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
