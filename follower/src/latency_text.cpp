#include "corvellink/follower/latency_text.hpp"

#include <cstdio>

namespace corvellink::follower {

std::string ms_text(std::uint64_t frames, std::uint32_t rate) {
    if (rate == 0) return "-";
    char text[48];
    std::snprintf(text, sizeof text, "%.1f ms",
                  static_cast<double>(frames) * 1000.0 / static_cast<double>(rate));
    return text;
}

std::string frames_text(std::uint64_t frames, std::uint32_t rate) {
    return std::to_string(frames) + " frames (" + ms_text(frames, rate) + ")";
}

std::string latency_parts(std::uint32_t latency, std::uint32_t rate,
                          const std::optional<wire::Report>& report) {
    if (!report || rate == 0 || latency < report->leeway) return {};
    std::string out = ms_text(report->leeway, rate) + " instance latency";
    if (report->leeway != report->leeway_base) {
        // The automatic latency moved it from where the setting (or a request) put it.
        out += " (set to " + ms_text(report->leeway_base, rate) + ", adapted since)";
    }
    const std::uint32_t allowance = latency - report->leeway;
    if (allowance == 0) return out + ", no block allowance";
    return out + " + " + ms_text(allowance, rate) + " block allowance (the host's blocks vary)";
}

std::string latency_text(std::uint32_t latency, std::uint32_t rate,
                         const std::optional<wire::Report>& report) {
    std::string out = frames_text(latency, rate);
    const std::string parts = latency_parts(latency, rate, report);
    if (!parts.empty()) out += " = " + parts;
    return out;
}

}  // namespace corvellink::follower
