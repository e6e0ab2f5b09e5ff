/*
 * A host calls initialize before using a component, asks for its buses, switches on those it wants
 * and then calls set_active; terminate closes that life. Settings pass through set_state and
 * get_state as a byte stream. The interfaces form one inheritance chain, FUnknown to IPluginBase
 * to IComponent, so slot numbers run on from one class to the next.
 */
#pragma once
// The processing side of a plug-in as the host sees it: lifetime, buses, activation and
// the component's state.

#include <cstddef>
#include <cstdint>

#include "corvellink_plugin/vst3/base.hpp"
#include "corvellink_plugin/vst3/stream.hpp"

namespace corvellink::vst3 {

// Shared base of IComponent and IEditController. A virtual method added here would move their
// first own slot from 5 to 6 and break the calls of a compiled host.
class IPluginBase : public FUnknown {
  public:
    static constexpr Uid uid = make_uid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);

    virtual Result initialize(FUnknown* context) = 0;  // 3
    virtual Result terminate() = 0;                    // 4

  protected:
    ~IPluginBase() = default;
};

using MediaType = std::int32_t;
inline constexpr MediaType media_audio = 0;
inline constexpr MediaType media_event = 1;

using BusDirection = std::int32_t;
inline constexpr BusDirection direction_input = 0;
inline constexpr BusDirection direction_output = 1;

// Bus types go into BusInfo::bus_type and bus_default_active is a bit for BusInfo::flags. Both
// bus_aux and bus_default_active equal 1, so a mix-up would compile.
inline constexpr std::int32_t bus_main = 0;
inline constexpr std::int32_t bus_aux = 1;
inline constexpr std::uint32_t bus_default_active = 1;

struct BusInfo {
    MediaType media_type;
    BusDirection direction;
    std::int32_t channel_count;
    String128 name;
    std::int32_t bus_type;
    std::uint32_t flags;
};
// The name takes 128 two-byte units, 256 bytes, so bus_type starts at 12 + 256 = 268 and the whole
// is 268 + 4 + 4 = 276 with no padding.
static_assert(sizeof(BusInfo) == 276 && offsetof(BusInfo, channel_count) == 8 &&
              offsetof(BusInfo, name) == 12 && offsetof(BusInfo, bus_type) == 268 &&
              offsetof(BusInfo, flags) == 272);

struct RoutingInfo {
    MediaType media_type;
    std::int32_t bus_index;
    std::int32_t channel;
};
static_assert(sizeof(RoutingInfo) == 12 && offsetof(RoutingInfo, channel) == 8);

class IComponent : public IPluginBase {
  public:
    // Hides the id inherited from IPluginBase; without this line IComponent::uid would compile and
    // name the base interface.
    static constexpr Uid uid = make_uid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);

    virtual Result get_controller_class_id(char* cid) = 0;                     // 5 (16 bytes)
    virtual Result set_io_mode(std::int32_t mode) = 0;                         // 6
    virtual std::int32_t get_bus_count(MediaType type, BusDirection dir) = 0;  // 7
    // The index runs from 0 to one below get_bus_count for the same type and direction, and the
    // result is written to info.
    virtual Result get_bus_info(MediaType type, BusDirection dir, std::int32_t index,
                                BusInfo& info) = 0;                          // 8
    // The caller fills in; the plug-in answers in out with where that channel is routed.
    virtual Result get_routing_info(RoutingInfo& in, RoutingInfo& out) = 0;  // 9
    virtual Result activate_bus(MediaType type, BusDirection dir, std::int32_t index,
                                TBool state) = 0;   // 10
    // Switches processing resources for the whole component on (nonzero) or off (0), separately
    // from the per-bus activate_bus.
    virtual Result set_active(TBool state) = 0;     // 11
    virtual Result set_state(IBStream* state) = 0;  // 12
    virtual Result get_state(IBStream* state) = 0;  // 13

  protected:
    ~IComponent() = default;
};

}  // namespace corvellink::vst3
