#pragma once
// Our declaration of the VST3 binary interface as it is on x86_64 Linux: plain Itanium C++
// classes whose virtual methods sit in fixed vtable slots. Only the slot order, the types and
// the 16-byte ids matter to a host; the C++ names are ours. Every interface is abstract, has
// a single base chain and no virtual destructor (one would add two slots and shift the rest),
// so its destructor is protected instead. The numbered comments give each method's slot.

#include <array>
#include <cstdint>
#include <cstring>

namespace corvellink::vst3 {

static_assert(sizeof(void*) == 8, "these declarations are for x86_64 Linux");

using Result = std::int32_t;
inline constexpr Result no_interface = -1;
inline constexpr Result result_ok = 0;
inline constexpr Result result_true = 0;
inline constexpr Result result_false = 1;
inline constexpr Result invalid_argument = 2;
inline constexpr Result not_implemented = 3;
inline constexpr Result internal_error = 4;
inline constexpr Result not_initialized = 5;
inline constexpr Result out_of_memory = 6;

using TBool = std::uint8_t;
using Char16 = char16_t;
// Class and interface ids travel as pointers to 16 raw bytes.
using IdString = const char*;
using String128 = Char16[128];

// A 16-byte id. The four 32-bit words it is written as are stored big-endian, in order.
using Uid = std::array<char, 16>;

[[nodiscard]] constexpr Uid make_uid(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2,
                                     std::uint32_t w3) noexcept {
    const std::uint32_t words[4] = {w0, w1, w2, w3};
    Uid uid{};
    for (std::size_t i = 0; i < 16; ++i) {
        const auto shift = 24U - 8U * static_cast<unsigned>(i % 4);
        uid[i] = static_cast<char>(static_cast<unsigned char>((words[i / 4] >> shift) & 0xFFU));
    }
    return uid;
}

static_assert(make_uid(0x01020304, 0, 0, 0x000000A5)[0] == 1 &&
                  make_uid(0x01020304, 0, 0, 0x000000A5)[3] == 4 &&
                  make_uid(0x01020304, 0, 0, 0x000000A5)[15] == static_cast<char>(0xA5),
              "ids are stored word by word, most significant byte first");

// Ids are compared as bytes: a host hands us whatever 16 bytes it holds.
[[nodiscard]] inline bool uid_equals(const char* bytes, const Uid& uid) noexcept {
    return bytes != nullptr && std::memcmp(bytes, uid.data(), uid.size()) == 0;
}

class FUnknown {
  public:
    static constexpr Uid uid = make_uid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);

    virtual Result query_interface(const char* iid, void** object) = 0;  // 0
    virtual std::uint32_t add_ref() = 0;                                 // 1
    virtual std::uint32_t release() = 0;                                 // 2

  protected:
    FUnknown() = default;
    FUnknown(const FUnknown&) = default;
    FUnknown& operator=(const FUnknown&) = default;
    ~FUnknown() = default;
};

}  // namespace corvellink::vst3
