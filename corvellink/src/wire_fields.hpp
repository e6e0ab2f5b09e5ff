#pragma once
// A message's layout as one table of its fields, read by both the encoder and the decoder:
// each field names its member, its offset and width, and what the decoder refuses in it.
// Nothing here knows a particular message; wire_layouts.hpp holds the tables.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "corvellink/name.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::wire::fields {

// Little-endian, byte by byte: the result is independent of the host's byte order and
// alignment. Every caller has checked the datagram's length, so the bytes are in range.
template <std::unsigned_integral U, std::size_t width = sizeof(U)>
constexpr U load_le(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    U v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v = static_cast<U>(v | static_cast<U>(static_cast<U>(bytes[at + i]) << (8 * i)));
    return v;
}

template <std::unsigned_integral U, std::size_t width = sizeof(U)>
constexpr void store_le(std::uint8_t* out, std::size_t at, U v) noexcept {
    for (std::size_t i = 0; i < width; ++i)
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The fields. Each is a constant of a structural type, and its codec takes it as a template
// argument (`self`), so its offset, width and limits are constants in its code.

// An integer member in `width` little-endian bytes at `at`. A narrower width than the
// member's drops its high bytes on the way out and leaves them zero on the way in. The
// decoder refuses a value outside [lo, hi].
template <typename M, std::integral T>
struct Int {
    using Message = M;
    using Wire = std::make_unsigned_t<T>;

    T M::*member;
    std::size_t at;
    std::size_t width = sizeof(T);
    T lo = std::numeric_limits<T>::min();
    T hi = std::numeric_limits<T>::max();

    [[nodiscard]] constexpr Int within(T low, T high) const noexcept {
        Int f = *this;
        f.lo = low;
        f.hi = high;
        return f;
    }
    [[nodiscard]] constexpr Int bytes(std::size_t n) const noexcept {
        Int f = *this;
        f.width = n;
        return f;
    }
    // Signed values travel at full width only: a narrower one would need sign extension.
    [[nodiscard]] constexpr bool sound() const noexcept {
        return width >= 1 && width <= sizeof(T) && (std::is_unsigned_v<T> || width == sizeof(T)) &&
               lo <= hi;
    }

    template <auto self>
    [[gnu::always_inline]] static void put(const M& m, std::uint8_t* out) noexcept {
        const auto v = static_cast<Wire>(m.*(self.member));
        store_le<Wire, self.width>(out, self.at, v);
    }
    template <auto self>
    [[nodiscard, gnu::always_inline]] static bool take(std::span<const std::uint8_t> in,
                                                       M& m) noexcept {
        const auto v = static_cast<T>(load_le<Wire, self.width>(in, self.at));
        if constexpr (self.lo != std::numeric_limits<T>::min()) {
            if (v < self.lo) return false;
        }
        if constexpr (self.hi != std::numeric_limits<T>::max()) {
            if (v > self.hi) return false;
        }
        m.*(self.member) = v;
        return true;
    }
};

// A 16-byte instance id, taken as it is.
template <typename M>
struct Id {
    using Message = M;
    static constexpr std::size_t width = std::tuple_size_v<InstanceId>;

    InstanceId M::*member;
    std::size_t at;

    [[nodiscard]] constexpr bool sound() const noexcept { return true; }

    template <auto self>
    [[gnu::always_inline]] static void put(const M& m, std::uint8_t* out) noexcept {
        std::memcpy(out + self.at, (m.*(self.member)).data(), width);
    }
    template <auto self>
    [[nodiscard, gnu::always_inline]] static bool take(std::span<const std::uint8_t> in,
                                                       M& m) noexcept {
        std::memcpy((m.*(self.member)).data(), in.data() + self.at, width);
        return true;
    }
};

// A 64-byte Name; the decoder refuses one that Name::read refuses.
template <typename M>
struct Text {
    using Message = M;
    static constexpr std::size_t width = Name::size;

    Name M::*member;
    std::size_t at;

    [[nodiscard]] constexpr bool sound() const noexcept { return true; }

    template <auto self>
    [[gnu::always_inline]] static void put(const M& m, std::uint8_t* out) noexcept {
        std::memcpy(out + self.at, (m.*(self.member)).bytes().data(), width);
    }
    template <auto self>
    [[nodiscard, gnu::always_inline]] static bool take(std::span<const std::uint8_t> in,
                                                       M& m) noexcept {
        const auto name = Name::read(in.subspan(self.at, width));
        if (!name) return false;
        m.*(self.member) = *name;
        return true;
    }
};

// A byte that belongs to no member and must be zero.
template <typename M>
struct Zero {
    using Message = M;
    static constexpr std::size_t width = 1;

    std::size_t at;

    [[nodiscard]] constexpr bool sound() const noexcept { return true; }

    template <auto self>
    [[gnu::always_inline]] static void put(const M&, std::uint8_t* out) noexcept {
        out[self.at] = 0;
    }
    template <auto self>
    [[nodiscard, gnu::always_inline]] static bool take(std::span<const std::uint8_t> in,
                                                       M&) noexcept {
        return in[self.at] == 0;
    }
};

// A rule between two members already read: the decoder refuses a message whose `first`
// is not below its `second`. It occupies no bytes, so it stands after both fields.
template <typename M, typename T>
struct Below {
    using Message = M;
    static constexpr std::size_t width = 0;

    T M::*first;
    T M::*second;
    std::size_t at = 0;

    [[nodiscard]] constexpr bool sound() const noexcept { return true; }

    template <auto self>
    [[gnu::always_inline]] static void put(const M&, std::uint8_t*) noexcept {}
    template <auto self>
    [[nodiscard, gnu::always_inline]] static bool take(std::span<const std::uint8_t>,
                                                       M& m) noexcept {
        return m.*(self.first) < m.*(self.second);
    }
};

template <typename M, std::integral T>
constexpr Int<M, T> field(T M::*member, std::size_t at) noexcept {
    return {member, at};
}
template <typename M>
constexpr Id<M> field(InstanceId M::*member, std::size_t at) noexcept {
    return {member, at};
}
template <typename M>
constexpr Text<M> field(Name M::*member, std::size_t at) noexcept {
    return {member, at};
}
template <typename M>
constexpr Zero<M> zero(std::size_t at) noexcept {
    return {at};
}
template <typename M, typename T>
constexpr Below<M, T> below(T M::*first, T M::*second) noexcept {
    return {first, second};
}

// The fields of one message, in the order the decoder checks them.
template <typename M, typename... F>
struct Layout {
    static_assert((std::is_same_v<typename F::Message, M> && ...),
                  "every field of a layout belongs to its message");
    using Message = M;

    std::tuple<F...> fields;

    // Every field sound and inside [from, length), and no byte claimed by two fields.
    [[nodiscard]] constexpr bool fits(std::size_t from, std::size_t length) const noexcept {
        std::array<bool, max_datagram> taken{};
        const auto place = [&](const auto& f) {
            if (!f.sound()) return false;
            if (f.width == 0) return true;
            if (f.at < from || f.at + f.width > length) return false;
            for (std::size_t i = f.at; i < f.at + f.width; ++i) {
                if (taken[i]) return false;
                taken[i] = true;
            }
            return true;
        };
        return std::apply([&](const auto&... f) { return (place(f) && ...); }, fields);
    }
};

// The message is the first field's.
template <typename First, typename... F>
constexpr Layout<typename First::Message, First, F...> layout(First first, F... more) noexcept {
    return {std::tuple{first, more...}};
}

template <auto f>
[[gnu::always_inline]] inline void put(const typename decltype(f)::Message& m,
                                       std::uint8_t* out) noexcept {
    decltype(f)::template put<f>(m, out);
}
template <auto f>
[[nodiscard, gnu::always_inline]] inline bool take(std::span<const std::uint8_t> in,
                                                   typename decltype(f)::Message& m) noexcept {
    return decltype(f)::template take<f>(in, m);
}

template <const auto& layout>
using MessageOf = typename std::remove_cvref_t<decltype(layout)>::Message;
template <const auto& layout>
inline constexpr auto field_indices =
    std::make_index_sequence<std::tuple_size_v<decltype(layout.fields)>>{};

template <const auto& layout, std::size_t... I>
[[gnu::always_inline]] inline void put_all(const MessageOf<layout>& m, std::uint8_t* out,
                                           std::index_sequence<I...>) noexcept {
    (put<std::get<I>(layout.fields)>(m, out), ...);
}
template <const auto& layout, std::size_t... I>
[[nodiscard, gnu::always_inline]] inline bool take_all(std::span<const std::uint8_t> in,
                                                       MessageOf<layout>& m,
                                                       std::index_sequence<I...>) noexcept {
    return (take<std::get<I>(layout.fields)>(in, m) && ...);
}

// The whole codec is forced inline into its caller: the message then stays a local that
// the compiler keeps in registers and writes once into the decoded packet. Passed by
// reference into a call that is inlined only late, it is built in memory and copied.

// Writes every field of `layout` (a constant) into `out`, which holds the whole message
// with the bytes that no field names already zero.
template <const auto& layout>
[[gnu::always_inline]] inline void encode(const MessageOf<layout>& m, std::uint8_t* out) noexcept {
    put_all<layout>(m, out, field_indices<layout>);
}

// Reads every field of `layout` from `in`, which has the message's length, in table order;
// false at the first field the decoder refuses.
template <const auto& layout>
[[nodiscard, gnu::always_inline]] inline bool decode(std::span<const std::uint8_t> in,
                                                     MessageOf<layout>& m) noexcept {
    return take_all<layout>(in, m, field_indices<layout>);
}

}  // namespace corvellink::wire::fields
