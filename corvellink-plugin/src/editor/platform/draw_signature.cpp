/*
 * Folds a frame's draw data into one 64-bit number by hashing each piece and mixing the hashes in
 * drawing order. std::hash may differ between library builds, so the result is for comparison
 * within one run, not for storage.
 */
#include "editor/platform/draw_signature.hpp"

#include <imgui.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace corvellink::plugin::editor::platform {

namespace {

class Mixer {
  public:
    void bytes(const void* data, std::size_t size) noexcept {
        add(std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), size)));
    }
    // Hashes the object's raw bytes, so T must have no padding, whose content could differ between
    // equal values.
    template <class T>
    void value(const T& v) noexcept {
        bytes(&v, sizeof v);
    }
    void add(std::uint64_t v) noexcept {
        // Order matters: the same pieces in another order are another picture.
        state_ ^= v + 0x9E37'79B9'7F4A'7C15ULL + (state_ << 6) + (state_ >> 2);
    }
    [[nodiscard]] std::uint64_t result() const noexcept { return state_; }

  private:
    std::uint64_t state_ = 0;
};

}  // namespace

std::uint64_t draw_signature(const ImDrawData& data) noexcept {
    Mixer m;
    m.value(data.DisplayPos);
    m.value(data.DisplaySize);
    m.value(data.FramebufferScale);
    // The counts mark where lists and commands end, so the same pieces grouped differently give
    // another sequence.
    m.add(static_cast<std::uint64_t>(data.CmdListsCount));
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        m.bytes(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.size_in_bytes()));
        m.bytes(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.size_in_bytes()));
        m.add(static_cast<std::uint64_t>(list.CmdBuffer.Size));
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            m.value(cmd.ClipRect);
            m.value(cmd.TextureId);
            // The offsets decide which vertices and indices a command draws, even with unchanged
            // buffers.
            m.add(cmd.VtxOffset);
            m.add(cmd.IdxOffset);
            m.add(cmd.ElemCount);
        }
    }
    return m.result();
}

}  // namespace corvellink::plugin::editor::platform
