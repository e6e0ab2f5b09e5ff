#include "corvellink/selftest/rig.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>

#include "corvellink/version.hpp"
#include "corvellink_host/state_json.hpp"

namespace corvellink::selftest {
namespace {

using Json = nlohmann::ordered_json;

// A missing key and a null both mean no value. A text where a number belongs throws the library's
// exception, which read_summary turns into a runtime_error naming the file.
std::optional<std::uint64_t> optional_count(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::uint64_t count(const nlohmann::json& j, const char* key) {
    return optional_count(j, key).value_or(0);
}

}  // namespace

const char* face_name(Face face) noexcept {
    return face == Face::vst3 ? "vst3" : "clap";
}

Tools Tools::built(Face face) {
    return Tools{CORVELLINK_SELFTEST_HOST,
                 CORVELLINK_SELFTEST_FOLLOW,
                 face == Face::vst3 ? CORVELLINK_SELFTEST_BUNDLE : CORVELLINK_SELFTEST_PLUGIN,
                 {}};
}

Tools Tools::for_program(const std::string& program, Face face) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path self = fs::weakly_canonical(program, error);
    if (error) return built(face);
    const fs::path built_folder = fs::weakly_canonical(CORVELLINK_SELFTEST_BUILT_FOLDER, error);
    const fs::path folder = self.parent_path();
    if (!error && folder == built_folder) return built(face);
    // Installed: bin/ beside the plug-in's folders under the same prefix, unless the plug-in
    // went to a folder of its own (an absolute destination, such as ~/.clap).
    const fs::path prefix = folder.parent_path();
    const fs::path plugin_folder = face == Face::vst3 ? CORVELLINK_SELFTEST_INSTALLED_VST3
                                                      : CORVELLINK_SELFTEST_INSTALLED_CLAP;
    const fs::path plugin_name = face == Face::vst3 ? "corvellink.vst3" : "corvellink.clap";
    return Tools{
        (folder / "corvel-host").string(), (folder / "corvel-follow").string(),
        ((plugin_folder.is_absolute() ? plugin_folder : prefix / plugin_folder) / plugin_name)
            .string(),
        {}};
}

Tools Tools::for_this_program(Face face) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? built(face) : for_program(self.string(), face);
}

std::vector<std::uint8_t> make_state(const StateFields& f) {
    // The fields' values are JSON texts of their own, in the byte order of their keys.
    Json fields;
    fields["auto"] = f.auto_leeway ? "true" : "false";
    fields["instance_id"] = Json(f.instance_id).dump();
    fields["leeway_us"] = std::to_string(f.leeway_us);
    fields["name"] = Json(f.name).dump();
    fields["network"] = Json(f.network).dump();
    Json state;
    state["version"] = std::string(corvellink::version);
    state["params"] = Json::object();
    state["fields"] = fields;
    return host::frame_state(state.dump());
}

// Undoes the double encoding of make_state: state_field hands back a field's text, and that text
// is parsed as JSON once more to get the value.
StateFields read_state(const std::vector<std::uint8_t>& state) {
    StateFields f;
    const auto field = [&](const char* key) {
        const auto text = host::state_field(state, key);
        // This is not a Json::exception, so it passes the catch below and reaches the caller with
        // the missing key's name in it.
        if (!text) throw std::runtime_error(std::string("the state has no field ") + key);
        return Json::parse(*text);
    };
    try {
        f.instance_id = field("instance_id").get<std::string>();
        f.name = field("name").get<std::string>();
        f.leeway_us = field("leeway_us").get<std::uint32_t>();
        f.auto_leeway = field("auto").get<bool>();
        f.network = field("network").get<std::string>();
    } catch (const Json::exception& e) {
        throw std::runtime_error(std::string("the state's fields do not read: ") + e.what());
    }
    return f;
}

// Unlike read_text, this throws when the file cannot be opened, so a missing file is not taken for
// an empty one.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // Closing writes out what is still buffered, so the check comes after it; a full disk may show
    // only here.
    file.close();
    if (!file) throw std::runtime_error("cannot write " + path);
}

std::string random_hex_id() {
    std::random_device device;
    wire::InstanceId id{};
    for (auto& b : id)
        b = static_cast<std::uint8_t>(device() & 0xffu);
    return hex_id(id);
}

std::string hex_id(const wire::InstanceId& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : id) {
        // The high half comes first: 0xa7 gives "a" and then "7", so an id's text has two digits a
        // byte.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

Host::Host(const Tools& tools, const HostSpec& spec, const std::string& dir, const std::string& tag)
    : log_path_(dir + "/" + tag + ".log") {
    std::vector<std::string> args = tools.launcher;
    args.insert(args.end(),
                {tools.host, tools.plugin, "--variant", spec.variant, "--rate",
                 std::to_string(spec.rate), "--block", std::to_string(spec.block), "--instances",
                 std::to_string(spec.instances), "--network", spec.network});
    if (spec.state) {
        const std::string path = dir + "/" + tag + ".state";
        write_bytes(path, make_state(*spec.state));
        args.insert(args.end(), {"--load-state", path});
        // The host finds instance i's own state beside the first, as it saves them.
        for (std::size_t i = 0; i < spec.later_states.size(); ++i)
            write_bytes(path + "." + std::to_string(i + 1), make_state(spec.later_states[i]));
    }
    if (!spec.in_wav.empty()) args.insert(args.end(), {"--in", spec.in_wav});
    if (!spec.out_wav.empty()) args.insert(args.end(), {"--out", spec.out_wav});
    if (!spec.save_state.empty()) args.insert(args.end(), {"--save-state", spec.save_state});
    if (spec.gui) args.emplace_back("--gui");
    if (spec.seconds) args.insert(args.end(), {"--seconds", std::to_string(*spec.seconds)});
    args.insert(args.end(), spec.more_args.begin(), spec.more_args.end());
    std::filesystem::remove(log_path_);
    process_ = std::make_unique<Process>(args, dir + "/" + tag,
                                         std::vector<std::string>{"CORVELLINK_LOG=" + log_path_});
}

// Gives the host 20 seconds to end on SIGINT before finish goes on to SIGTERM and SIGKILL.
int Host::stop() {
    process_->send_signal(SIGINT);
    return process_->finish(std::chrono::seconds(20));
}

std::optional<StopTimes> read_stop_times(const std::string& host_err) {
    static constexpr std::string_view marker = "corvel-host: stop: ";
    // Takes the last such line if there are several; without one there are no times.
    const std::size_t at = host_err.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = host_err.find('\n', at);
    // The length leaves out the marker and the newline: with the 19-character marker at 100 and
    // the newline at 180, 61 characters remain. A last line without a newline is taken to the end.
    const std::string line = host_err.substr(
        at + marker.size(), end == std::string::npos ? end : end - at - marker.size());
    StopTimes t;
    int used = 0;
    const int got = std::sscanf(line.c_str(),
                                "%zu instance(s) in %lf ms, slowest deactivation %lf ms, "
                                "slowest destruction %lf ms%n",
                                &t.instances, &t.total_ms, &t.slowest_deactivation_ms,
                                &t.slowest_destruction_ms, &used);
    // %n is not counted in the result, so a full match gives 4. If the closing "ms" is missing,
    // got is still 4 but used stays 0, and comparing it with the line's length catches that, as it
    // does text after the match.
    if (got != 4 || static_cast<std::size_t>(used) != line.size()) return std::nullopt;
    return t;
}

std::unique_ptr<Process> start_follower(const Tools& tools, std::vector<std::string> args,
                                        const std::string& dir, const std::string& tag) {
    const std::string summary = summary_path(dir, tag);
    std::filesystem::remove(summary);
    args.insert(args.begin(), tools.follow);
    args.insert(args.begin(), tools.launcher.begin(), tools.launcher.end());
    args.insert(args.end(), {"--summary-json", summary});
    return std::make_unique<Process>(args, dir + "/" + tag);
}

std::string summary_path(const std::string& dir, const std::string& tag) {
    return dir + "/" + tag + ".json";
}

// Collects beacons until enough different instances are heard or the time is up, so the result may
// be short and callers must check its size. Entries are in order of arrival, not in host order.
std::vector<Found> find_instances(std::size_t wanted, std::chrono::milliseconds timeout,
                                  const std::function<bool(const Found&)>& want) {
    std::vector<net::Socket> sockets;
    for (const std::uint16_t port : beacon_ports) {
        net::Socket socket;
        if (const auto error = net::open(port, socket)) {
            throw std::runtime_error("cannot listen on beacon port " + std::to_string(port) + ": " +
                                     error.message());
        }
        (void)socket.set_read_timeout_ms(20);
        sockets.push_back(std::move(socket));
    }
    std::vector<Found> found;
    std::array<std::uint8_t, wire::max_datagram> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Count and clock are looked at only between rounds over all ports. A round can therefore run
    // a little past the deadline, and the last one can bring in more than were wanted.
    while (found.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        for (const auto& socket : sockets) {
            std::size_t length = 0;
            net::Endpoint from;
            if (socket.receive_from(buffer, length, from)) continue;
            const auto packet = wire::decode(std::span(buffer.data(), length));
            if (!packet) continue;
            const auto* control = std::get_if<wire::Control>(&*packet);
            const auto* beacon = control ? std::get_if<wire::Beacon>(control) : nullptr;
            if (beacon == nullptr) continue;
            // The address is the datagram's sender, but the port is the one named in the beacon,
            // not the one it was sent from.
            Found f{hex_id(beacon->instance),
                    std::string(beacon->name.as_str()),
                    beacon->rate,
                    beacon->channels_out,
                    beacon->channels_in,
                    net::Endpoint{from.address, beacon->port}};
            // The filter comes before the search for a known entry, so a known instance whose
            // newer beacon no longer passes keeps its earlier entry.
            if (want && !want(f)) continue;
            bool known = false;
            for (auto& k : found) {
                // The endpoint is what makes an instance the same one; its name may change between
                // beacons.
                if (k.endpoint == f.endpoint) {
                    k = f;  // a rename shows in the next beacon
                    known = true;
                }
            }
            if (!known) found.push_back(std::move(f));
        }
    }
    return found;
}

std::vector<Found> list_instances(const Tools& tools, double seconds, const std::string& dir,
                                  const std::string& tag) {
    std::vector<std::string> args = tools.launcher;
    args.insert(args.end(), {tools.follow, "--list", "--seconds", std::to_string(seconds)});
    Process lister(args, dir + "/" + tag);
    const int code =
        lister.finish(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000) + 10000));
    if (code != 0) throw std::runtime_error(lister.describe() + ": " + lister.err_text());
    // name, id, rate, channels, address, port: tab-separated, the name first.
    std::vector<Found> found;
    const std::string text = lister.out_text();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> fields;
        for (std::size_t from = 0;;) {
            const std::size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        unsigned a = 0, b = 0, c = 0, d = 0;
        char extra = 0;
        if (fields.size() != 6 ||
            std::sscanf(fields[4].c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 ||
            a > 255 || b > 255 || c > 255 || d > 255) {
            throw std::runtime_error("corvel-follow --list printed a line that does not read: " +
                                     line);
        }
        Found f;
        f.name = fields[0];
        f.id = fields[1];
        try {
            f.rate = static_cast<std::uint32_t>(std::stoul(fields[2]));
            f.channels_out = static_cast<std::uint8_t>(std::stoul(fields[3]));
            f.endpoint = net::Endpoint{
                net::Ipv4::of(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                              static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)),
                static_cast<std::uint16_t>(std::stoul(fields[5]))};
        } catch (const std::logic_error&) {
            throw std::runtime_error("corvel-follow --list printed a line that does not read: " +
                                     line);
        }
        found.push_back(std::move(f));
    }
    return found;
}

// The keys read with at() must be there, or the whole summary is refused: granted, refused_reason,
// the tick lags and the latency object. Other counts fall back to 0 or to no value. The parsed
// JSON is kept as well, for readers of fields that have no member of their own.
Summary read_summary(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("no summary in " + path);
    Summary s;
    try {
        s.json = nlohmann::json::parse(file);
        const auto& j = s.json;
        s.granted = j.at("granted").get<bool>();
        // The key has to be present even when nothing was refused; it is null then.
        if (!j.at("refused_reason").is_null()) s.refused_reason = j.at("refused_reason").get<int>();
        s.rate = static_cast<std::uint32_t>(count(j, "rate"));
        s.channels = static_cast<std::uint32_t>(count(j, "channels"));
        s.first_frame = optional_count(j, "first_frame");
        s.frames_sent = count(j, "frames_sent");
        s.packets_sent = count(j, "packets_sent");
        s.packets_dropped_on_purpose = count(j, "packets_dropped_on_purpose");
        s.resends_asked = count(j, "resends_asked");
        s.resends_answered = count(j, "resends_answered");
        s.missing_dry = count(j, "missing_dry");
        s.missing_holes = count(j, "missing_holes");
        s.late = count(j, "late_frames");
        s.ticks = count(j, "ticks");
        const auto& lag = j.at("tick_lag_us");
        s.lag_p50_us = lag.at("p50").get<double>();
        s.lag_p99_us = lag.at("p99").get<double>();
        s.lag_max_us = lag.at("max").get<double>();
        s.latency_first = optional_count(j.at("latency_frames"), "first");
        s.latency_last = optional_count(j.at("latency_frames"), "last");
        s.returned_first_frame = optional_count(j, "returned_first_frame");
        s.returned_frames = count(j, "returned_frames");
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("the summary " + path + " does not read: " + e.what());
    }
    return s;
}

// Counts lines, not hits: for "a" the text "a\nb a a" gives 2, as the second line counts once. A
// last line without a newline is counted too.
std::size_t count_lines(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.substr(start, end - start).find(needle) != std::string::npos) ++n;
        start = end + 1;
    }
    return n;
}

std::string make_run_dir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards. Nothing here
    // deletes the folder.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    return pattern;
}

}  // namespace corvellink::selftest
