#include "corvellink/selftest/thread_cpu.hpp"

#include <time.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "corvellink/selftest/process.hpp"

namespace corvellink::selftest {

std::optional<std::uint64_t> schedstat_ns(std::string_view text) {
    std::uint64_t ns = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, ns);
    if (error != std::errc() || at == text.data()) return std::nullopt;
    if (at != end && *at != ' ' && *at != '\n') return std::nullopt;
    return ns;
}

std::vector<ThreadCpu> thread_cpu(pid_t pid) {
    std::vector<ThreadCpu> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const std::string tid_text = task.path().filename().string();
        ThreadCpu t;
        const auto [at, bad] =
            std::from_chars(tid_text.data(), tid_text.data() + tid_text.size(), t.tid);
        if (bad != std::errc()) continue;
        // A thread that ends between the listing and the reading has nothing to read.
        const auto ns = schedstat_ns(read_text((task.path() / "schedstat").string()));
        if (!ns) continue;
        t.ns = *ns;
        t.name = read_text((task.path() / "comm").string());
        while (!t.name.empty() && t.name.back() == '\n')
            t.name.pop_back();
        threads.push_back(std::move(t));
    }
    return threads;
}

std::optional<std::uint64_t> process_cpu_ns(pid_t pid) {
    // The process's CPU clock sums the same scheduler times over every thread it ever had.
    clockid_t clock{};
    if (::clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(t.tv_nsec);
}

std::string thread_role(std::string_view name) {
    constexpr std::string_view link = "cvlink ";
    if (name.substr(0, link.size()) != link) return std::string(name);
    const std::size_t space = name.find(' ', link.size());
    return std::string(name.substr(0, space));
}

std::vector<RoleCpu> cpu_by_role(const std::vector<ThreadCpu>& from,
                                 const std::vector<ThreadCpu>& to) {
    std::unordered_map<pid_t, std::uint64_t> before;
    for (const ThreadCpu& t : from)
        before[t.tid] = t.ns;
    std::map<std::string, RoleCpu> roles;
    for (const ThreadCpu& t : to) {
        const auto was = before.find(t.tid);
        const std::uint64_t start = was == before.end() ? 0 : was->second;
        RoleCpu& r = roles[thread_role(t.name)];
        ++r.threads;
        r.ns += t.ns >= start ? t.ns - start : 0;
    }
    std::vector<RoleCpu> out;
    for (auto& [role, r] : roles) {
        r.role = role;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace corvellink::selftest
