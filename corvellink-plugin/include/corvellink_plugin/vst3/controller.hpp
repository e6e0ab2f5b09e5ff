/*
 * The host creates a controller, initializes it, gives it a handler and brings it in line with the
 * component through set_component_state. From then on the host reads and sets parameters through
 * IEditController, and changes that start in the editor go back through IComponentHandler.
 * Controller and component have separate state streams.
 */
#pragma once
// The editing side: parameters, the controller's own state, the editor view, and the
// host's handler the controller reports changes to.

#include <cstdint>

#include "corvellink_plugin/vst3/base.hpp"
#include "corvellink_plugin/vst3/component.hpp"
#include "corvellink_plugin/vst3/stream.hpp"

namespace corvellink::vst3 {

using ParamId = std::uint32_t;
using ParamValue = double;

// Never filled here (the plug-in has no parameters); passed by reference only.
struct ParameterInfo;

// A forward declaration is enough, since create_view only passes a pointer.
class IPlugView;

// The host implements this and the controller calls it. One gesture is begin_edit, any number of
// perform_edit calls and end_edit, all with the same param, so that the host can record it as one
// change.
class IComponentHandler : public FUnknown {
  public:
    static constexpr Uid uid = make_uid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);

    virtual Result begin_edit(ParamId param) = 0;                           // 3
    virtual Result perform_edit(ParamId param, ParamValue normalized) = 0;  // 4
    virtual Result end_edit(ParamId param) = 0;                             // 5
    virtual Result restart_component(std::int32_t flags) = 0;               // 6

  protected:
    ~IComponentHandler() = default;
};
// A bit for restart_component's flags, the fourth (1 << 3), that has the host ask for the latency
// again; it can be joined with others.
inline constexpr std::int32_t restart_latency_changed = 8;

// Derives from IPluginBase, not IComponent, so its own slots also start at 5. Slot 5 is
// set_component_state here but get_controller_class_id there: cross between the two with
// query_interface, never by reinterpreting a pointer.
class IEditController : public IPluginBase {
  public:
    static constexpr Uid uid = make_uid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);

    // Receives what IComponent::get_state wrote, so the controller can show the component's
    // settings. The controller's own data uses set_state and get_state below.
    virtual Result set_component_state(IBStream* state) = 0;                         // 5
    virtual Result set_state(IBStream* state) = 0;                                   // 6
    virtual Result get_state(IBStream* state) = 0;                                   // 7
    virtual std::int32_t get_parameter_count() = 0;                                  // 8
    virtual Result get_parameter_info(std::int32_t index, ParameterInfo& info) = 0;  // 9
    // The buffer is a String128: at most 127 units of text and the terminating zero.
    virtual Result get_param_string_by_value(ParamId param, ParamValue normalized,
                                             Char16* string128) = 0;  // 10
    virtual Result get_param_value_by_string(ParamId param, Char16* string,
                                             ParamValue& normalized) = 0;                    // 11
    // Normalized values lie in 0 to 1 and plain ones in the parameter's own range: for a range of
    // 0 to 200, 0.25 is 50 plain, and the next method turns 50 back into 0.25.
    virtual ParamValue normalized_param_to_plain(ParamId param, ParamValue normalized) = 0;  // 12
    virtual ParamValue plain_param_to_normalized(ParamId param, ParamValue plain) = 0;       // 13
    virtual ParamValue get_param_normalized(ParamId param) = 0;                              // 14
    virtual Result set_param_normalized(ParamId param, ParamValue normalized) = 0;           // 15
    // Interfaces are reference counted, so a controller that keeps the handler calls add_ref on it
    // and release when it is replaced or dropped.
    virtual Result set_component_handler(IComponentHandler* handler) = 0;                    // 16
    // The caller receives a reference it must release, or null if there is no such view. Compare
    // name by its characters with view_type_editor, as the host's pointer differs from ours.
    virtual IPlugView* create_view(IdString name) = 0;                                       // 17

  protected:
    ~IEditController() = default;
};

inline constexpr char view_type_editor[] = "editor";

}  // namespace corvellink::vst3
