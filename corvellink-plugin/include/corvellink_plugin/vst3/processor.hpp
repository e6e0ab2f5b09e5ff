#pragma once
// The audio side: speaker arrangements, processing setup and the process call.

#include <cstddef>
#include <cstdint>

#include "corvellink_plugin/vst3/base.hpp"
#include "corvellink_plugin/vst3/component.hpp"

namespace corvellink::vst3 {

// One bit per speaker; the channel count of an arrangement is its number of set bits.
using SpeakerArrangement = std::uint64_t;
inline constexpr SpeakerArrangement arrangement_mono = 0x80000;
inline constexpr SpeakerArrangement arrangement_stereo = 0x3;
inline constexpr SpeakerArrangement arrangement_quad = 0x33;        // L R Ls Rs
inline constexpr SpeakerArrangement arrangement_7_1 = 0xFF;         // cinema 7.1
inline constexpr SpeakerArrangement arrangement_9_1_6 = 0x302D6FF;  // 16 speakers

inline constexpr std::int32_t sample_32 = 0;
inline constexpr std::int32_t sample_64 = 1;

inline constexpr std::int32_t mode_realtime = 0;
inline constexpr std::int32_t mode_prefetch = 1;
inline constexpr std::int32_t mode_offline = 2;

struct ProcessSetup {
    std::int32_t process_mode;
    std::int32_t symbolic_sample_size;
    std::int32_t max_samples_per_block;
    double sample_rate;
};
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, max_samples_per_block) == 8 &&
              offsetof(ProcessSetup, sample_rate) == 16);

struct AudioBusBuffers {
    std::int32_t num_channels;
    std::uint64_t silence_flags;
    union {
        float** channels32;
        double** channels64;
    };
};
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, silence_flags) == 8 &&
              offsetof(AudioBusBuffers, channels32) == 16);

// Transport and timing; neither side here reads its fields, so it is passed as an opaque
// block of the host's layout.
struct ProcessContext {
    alignas(8) unsigned char bytes[112];
};
static_assert(sizeof(ProcessContext) == 112);

// Parameter changes and events: the plug-in has neither, so only pointers to them pass.
class IParameterChanges;
class IEventList;

struct ProcessData {
    std::int32_t process_mode;
    std::int32_t symbolic_sample_size;
    std::int32_t num_samples;
    std::int32_t num_inputs;
    std::int32_t num_outputs;
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    IParameterChanges* input_parameter_changes;
    IParameterChanges* output_parameter_changes;
    IEventList* input_events;
    IEventList* output_events;
    ProcessContext* process_context;
};
static_assert(sizeof(ProcessData) == 80 && offsetof(ProcessData, num_outputs) == 16 &&
              offsetof(ProcessData, inputs) == 24 && offsetof(ProcessData, outputs) == 32 &&
              offsetof(ProcessData, input_parameter_changes) == 40 &&
              offsetof(ProcessData, output_parameter_changes) == 48 &&
              offsetof(ProcessData, input_events) == 56 &&
              offsetof(ProcessData, output_events) == 64 &&
              offsetof(ProcessData, process_context) == 72);

class IAudioProcessor : public FUnknown {
  public:
    static constexpr Uid uid = make_uid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);

    virtual Result set_bus_arrangements(SpeakerArrangement* inputs, std::int32_t input_count,
                                        SpeakerArrangement* outputs,
                                        std::int32_t output_count) = 0;  // 3
    virtual Result get_bus_arrangement(BusDirection dir, std::int32_t index,
                                       SpeakerArrangement& arrangement) = 0;  // 4
    virtual Result can_process_sample_size(std::int32_t symbolic_size) = 0;   // 5
    virtual std::uint32_t get_latency_samples() = 0;                          // 6
    virtual Result setup_processing(ProcessSetup& setup) = 0;                 // 7
    virtual Result set_processing(TBool state) = 0;                           // 8
    virtual Result process(ProcessData& data) = 0;                            // 9
    virtual std::uint32_t get_tail_samples() = 0;                             // 10

  protected:
    ~IAudioProcessor() = default;
};

class IProcessContextRequirements : public FUnknown {
  public:
    static constexpr Uid uid = make_uid(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);

    // Flags naming the context fields the plug-in needs; 0 when it needs none.
    virtual std::uint32_t get_process_context_requirements() = 0;  // 3

  protected:
    ~IProcessContextRequirements() = default;
};

}  // namespace corvellink::vst3
