#pragma once
// What a host may say about itself through the context it hands the factory and instances.

#include "corvellink_plugin/vst3/base.hpp"

namespace corvellink::vst3 {

class IHostApplication : public FUnknown {
  public:
    static constexpr Uid uid = make_uid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);

    virtual Result get_name(Char16* string128) = 0;                           // 3
    virtual Result create_instance(char* cid, char* iid, void** object) = 0;  // 4

  protected:
    ~IHostApplication() = default;
};

}  // namespace corvellink::vst3
