// The state stream wrappers: whole reads and writes over a host stream that may move fewer
// bytes per call, and every way such a stream can fail.

#include "framework/streams.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace corvellink::plugin::test {
namespace {

// A host stream driven by a script: the answer of each call in turn (a count, or the
// special values), then `rest` for every later call. A count is clamped to what is
// available (reading) or asked for.
struct ScriptedStream {
    static constexpr std::int64_t all = -100;  // move everything asked for

    std::vector<std::int64_t> script;
    std::int64_t rest = all;
    std::size_t calls = 0;
    std::vector<std::uint8_t> data;  // source when reading, sink when writing
    std::size_t pos = 0;
    bool honest = true;  // false: report the scripted count even when it exceeds the request

    std::int64_t next(std::uint64_t size) {
        const std::int64_t step = calls < script.size() ? script[calls] : rest;
        ++calls;
        if (step == all) return static_cast<std::int64_t>(size);
        if (step > 0 && honest)
            return std::min<std::int64_t>(step, static_cast<std::int64_t>(size));
        return step;
    }

    clap::InputStream in{
        this, [](const clap::InputStream* s, void* buffer, std::uint64_t size) -> std::int64_t {
            auto& me = *static_cast<ScriptedStream*>(s->ctx);
            std::int64_t n = me.next(size);
            if (n > 0) {
                const auto avail = static_cast<std::int64_t>(me.data.size() - me.pos);
                const auto copy = std::min({n, avail, static_cast<std::int64_t>(size)});
                if (me.honest) n = copy;
                std::memcpy(buffer, me.data.data() + me.pos, static_cast<std::size_t>(copy));
                me.pos += static_cast<std::size_t>(copy);
            }
            return n;
        }};
    clap::OutputStream out{
        this,
        [](const clap::OutputStream* s, const void* buffer, std::uint64_t size) -> std::int64_t {
            auto& me = *static_cast<ScriptedStream*>(s->ctx);
            const std::int64_t n = me.next(size);
            if (n > 0) {
                const auto* p = static_cast<const std::uint8_t*>(buffer);
                const auto copy = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size);
                me.data.insert(me.data.end(), p, p + copy);
            }
            return n;
        }};
};

std::vector<std::uint8_t> sample(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{1});
    return v;
}

struct StreamCase {
    const char* name;
    std::vector<std::int64_t> script;
    std::int64_t rest;
    bool honest;
    bool ok;
};

const std::vector<StreamCase> stream_cases = {
    {"whole", {}, ScriptedStream::all, true, true},
    {"one_byte_at_a_time", {}, 1, true, true},
    {"uneven_chunks", {3, 1, 7, 2}, ScriptedStream::all, true, true},
    {"zero_midway", {5, 0}, ScriptedStream::all, true, false},
    {"zero_at_once", {0}, ScriptedStream::all, true, false},
    {"error_midway", {4, -1}, ScriptedStream::all, true, false},
    {"odd_negative", {-7}, ScriptedStream::all, true, false},
    {"more_than_asked", {4, 1000}, ScriptedStream::all, false, false},
};

// Gives `stream` the case's script (in place: the stream's callbacks point at it).
void follow(ScriptedStream& stream, const StreamCase& c) {
    stream.script = c.script;
    stream.rest = c.rest;
    stream.honest = c.honest;
}

TEST(StateStreamsTest, ReadExactLoopsAndFails) {
    for (const StreamCase& c : stream_cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream;
        follow(stream, c);
        stream.data = sample(64 + 500);
        InputStreamReader reader(&stream.in);
        std::vector<std::uint8_t> got(20);
        EXPECT_EQ(reader.read_exact(got), c.ok);
        if (c.ok) {
            EXPECT_EQ(got,
                      std::vector<std::uint8_t>(stream.data.begin(), stream.data.begin() + 20));
        }
    }
}

TEST(StateStreamsTest, WriteAllLoopsAndFails) {
    for (const StreamCase& c : stream_cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream;
        follow(stream, c);
        OutputStreamWriter writer(&stream.out);
        const auto bytes = sample(20);
        EXPECT_EQ(writer.write_all(bytes), c.ok);
        if (c.ok) {
            EXPECT_EQ(stream.data, bytes);
        }
    }
}

TEST(StateStreamsTest, EndOfStreamBeforeTheDataIsComplete) {
    ScriptedStream stream;
    stream.data = sample(5);
    InputStreamReader reader(&stream.in);
    std::vector<std::uint8_t> got(8);
    EXPECT_FALSE(reader.read_exact(got));
    std::vector<std::uint8_t> none;
    EXPECT_TRUE(reader.read_exact(none));
}

TEST(StateStreamsTest, MissingStreamsFail) {
    std::vector<std::uint8_t> buffer(4);
    EXPECT_FALSE(InputStreamReader(nullptr).read_exact(buffer));
    EXPECT_FALSE(OutputStreamWriter(nullptr).write_all(buffer));
    clap::InputStream no_read{nullptr, nullptr};
    clap::OutputStream no_write{nullptr, nullptr};
    EXPECT_FALSE(InputStreamReader(&no_read).read_exact(buffer));
    EXPECT_FALSE(OutputStreamWriter(&no_write).write_all(buffer));
    // Nothing to move needs no stream.
    EXPECT_TRUE(InputStreamReader(nullptr).read_exact({}));
    EXPECT_TRUE(OutputStreamWriter(nullptr).write_all({}));
}

}  // namespace
}  // namespace corvellink::plugin::test
