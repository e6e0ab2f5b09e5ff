#pragma once
// The byte stream a host hands to state save and load. Reads and writes may move fewer
// bytes than asked for.

#include <cstdint>

#include "corvellink_plugin/vst3/base.hpp"

namespace corvellink::vst3 {

inline constexpr std::int32_t seek_set = 0;
inline constexpr std::int32_t seek_cur = 1;
inline constexpr std::int32_t seek_end = 2;

class IBStream : public FUnknown {
  public:
    static constexpr Uid uid = make_uid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);

    virtual Result read(void* buffer, std::int32_t size, std::int32_t* done) = 0;        // 3
    virtual Result write(void* buffer, std::int32_t size, std::int32_t* done) = 0;       // 4
    virtual Result seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) = 0;  // 5
    virtual Result tell(std::int64_t* pos) = 0;                                          // 6

  protected:
    ~IBStream() = default;
};

}  // namespace corvellink::vst3
