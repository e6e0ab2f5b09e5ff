// Writes one valid datagram of every kind into a directory, as a starting corpus for
// fuzz_decode. Usage: fuzz_seeds DIR

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "corvellink/wire.hpp"

namespace {

using namespace corvellink::wire;

// The directory must already exist, because ofstream does not create one. If the open fails, the
// stream stays in its failed state, write puts nothing out and the result is false. An older seed
// of the same name is replaced.
bool write(const std::string& dir, const std::string& name, const Bytes& bytes) {
    std::ofstream f(dir + "/seed-" + name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 means wrong usage; 1, at the end, means that at least one seed failed to
    // write.
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const InstanceId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Each pair is a file name suffix and its message; fields not named in an initializer keep
    // their defaults. The name in "hold" ends in a two-byte UTF-8 character, so the corpus also
    // holds non-ASCII text.
    const std::vector<std::pair<std::string, Control>> controls{
        {"beacon", Control{Beacon{.instance = id,
                                  .nonce = 42,
                                  .rate = 48000,
                                  .port = 50000,
                                  .channels_out = 2,
                                  .channels_in = 2,
                                  .beacon_flag = 1,
                                  .name = Name("Corvel Link Stereo 0102")}}},
        {"hold", Control{Hold{.claim = 7, .mode = 1, .name = Name("Quillmark \xC3\xA9")}}},
        {"granted",
         Control{Granted{
             .claim = 7, .rate = 48000, .channels_out = 2, .channels_in = 2, .max_block = 65535}}},
        {"refused", Control{Refused{.claim = 7, .reason = Refused::held_by_another}}},
        {"resend", Control{Resend{.claim = 7, .from = 1000, .to = 1480}}},
        {"missing", Control{Missing{.claim = 7, .dry = 10, .holes = 20}}},
        {"release", Control{Release{.claim = 7}}},
        {"rename", Control{Rename{.instance = id, .name = Name("Desk")}}},
        {"reassign", Control{Reassign{.instance = id, .new_instance = id}}},
        {"kind25", Control{Kind25{.at8 = 1, .at12 = 2, .at16 = 3, .at20 = 4}}},
        {"kind26", Control{Kind26{.at8 = 1, .at24 = 5, .name = Name("x")}}},
        {"ask", Control{Ask{.claim = 7, .sequence = 1, .leeway = 480}}},
        {"report",
         Control{Report{.claim = 7, .leeway = 480, .ask_detail = 0x123456, .margin = -5}}},
    };
    bool ok = true;
    // One buffer serves every datagram, which relies on encode replacing the old contents rather
    // than appending to them.
    Bytes out;
    for (const auto& [name, c] : controls) {
        c.encode(out);
        // The call stands left of && so that it still runs after an earlier failure; the other way
        // round, one bad write would skip all later seeds.
        ok = write(dir, name, out) && ok;
    }
    // The count must equal channels times frames of the header below: 2 * 32 = 64 samples. Their
    // values run from 0 to 63/64, each exact in a float.
    std::vector<float> samples(2 * 32);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i) / 64.0F;
    encode(out, DataHeader{.kind = DataKind::audio, .channels = 2, .sequence = 1, .frames = 32},
           samples);
    ok = write(dir, "audio", out) && ok;
    // A silent packet carries no samples whatever its header announces, so 8 channels of 480
    // frames go with an empty span here.
    encode(out,
           DataHeader{.kind = DataKind::audio,
                      .channels = 8,
                      .frames = 480,
                      .flags = flag_silence | flag_repeat},
           {});
    ok = write(dir, "audio-silent", out) && ok;
    // Ticks have no samples either; the frame figures travel in the header alone.
    encode(out,
           DataHeader{.kind = DataKind::tick,
                      .claim = 7,
                      .sequence = 3,
                      .first_frame = 4096,
                      .frames = 256,
                      .buffered = 512,
                      .latency = 480},
           {});
    ok = write(dir, "tick", out) && ok;
    if (!ok) std::fprintf(stderr, "fuzz_seeds: cannot write to %s\n", dir.c_str());
    return ok ? 0 : 1;
}
