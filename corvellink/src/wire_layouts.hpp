#pragma once
// Where every field of every datagram sits, and what the decoder refuses in it: the one
// description of the format that both encode and decode follow. Bytes that no field names
// are written as zero and not examined. The prelude (magic, version, kind) and the length
// rules are decode()'s own.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <variant>

#include "corvellink/wire.hpp"
#include "wire_fields.hpp"

namespace corvellink::wire::layouts {

using fields::below;
using fields::field;
using fields::layout;
using fields::zero;

inline constexpr std::size_t prelude_len = 6;

// The tables are laid out one field a line, in offset order, as the format is read.
// clang-format off

// The header of an audio packet (kind 1); the samples follow it.
inline constexpr auto audio = layout(
    zero<DataHeader>(6),
    field(&DataHeader::channels, 7).within(1, max_channels),
    field(&DataHeader::claim, 8),
    field(&DataHeader::sequence, 12),
    field(&DataHeader::first_frame, 16),
    field(&DataHeader::frames, 24).within(1, 0xFFFF),
    field(&DataHeader::flags, 26));

// A tick (kind 2): the same header with the tick's fields in the audio packet's reserved
// bytes, and bytes 6 and 7 zero.
inline constexpr auto tick = layout(
    zero<DataHeader>(6),
    zero<DataHeader>(7),
    field(&DataHeader::claim, 8),
    field(&DataHeader::sequence, 12),
    field(&DataHeader::first_frame, 16),
    field(&DataHeader::frames, 24),
    field(&DataHeader::buffered, 28),
    field(&DataHeader::latency, 32));

// The control messages. Bytes 6 and 7 are not examined.

// Beacon, kind 16.
inline constexpr auto beacon = layout(
    field(&Beacon::instance, 8),
    field(&Beacon::nonce, 24),
    field(&Beacon::rate, 32),
    field(&Beacon::port, 36),
    field(&Beacon::channels_out, 38).within(0, max_channels),
    field(&Beacon::channels_in, 39).within(0, max_channels),
    field(&Beacon::beacon_version, 40),
    field(&Beacon::beacon_flag, 41),
    field(&Beacon::name, 44));

// Hold, kind 17. Its mode is judged by the claim, not here.
inline constexpr auto hold = layout(
    field(&Hold::claim, 8),
    field(&Hold::mode, 12),
    field(&Hold::name, 16),
    field(&Hold::return_form, 80),
    field(&Hold::return_port, 82));

// Granted, kind 18.
inline constexpr auto granted = layout(
    field(&Granted::claim, 8),
    field(&Granted::rate, 12),
    field(&Granted::channels_out, 16).within(0, max_channels),
    field(&Granted::channels_in, 17).within(0, max_channels),
    field(&Granted::max_block, 18),
    field(&Granted::accept_word, 20));

// Refused, kind 19.
inline constexpr auto refused = layout(
    field(&Refused::claim, 8),
    field(&Refused::reason, 12));

// Resend, kind 20.
inline constexpr auto resend = layout(
    field(&Resend::claim, 8),
    field(&Resend::from, 16),
    field(&Resend::to, 24),
    below(&Resend::from, &Resend::to));

// Missing, kind 21.
inline constexpr auto missing = layout(
    field(&Missing::claim, 8),
    field(&Missing::dry, 12),
    field(&Missing::holes, 16));

// Release, kind 22.
inline constexpr auto release = layout(
    field(&Release::claim, 8));

// Rename, kind 23.
inline constexpr auto rename = layout(
    field(&Rename::instance, 8),
    field(&Rename::name, 24));

// Reassign, kind 24.
inline constexpr auto reassign = layout(
    field(&Reassign::instance, 8),
    field(&Reassign::new_instance, 24));

// Kind 25.
inline constexpr auto kind25 = layout(
    field(&Kind25::at8, 8),
    field(&Kind25::at12, 12),
    field(&Kind25::at16, 16),
    field(&Kind25::at20, 20));

// Kind 26.
inline constexpr auto kind26 = layout(
    field(&Kind26::at8, 8),
    field(&Kind26::at12, 12),
    field(&Kind26::at16, 16),
    field(&Kind26::at20, 20),
    field(&Kind26::at21, 21),
    field(&Kind26::at22, 22),
    field(&Kind26::at24, 24),
    field(&Kind26::name, 28));

// Ask, kind 27.
inline constexpr auto ask = layout(
    field(&Ask::claim, 8),
    field(&Ask::sequence, 12),
    field(&Ask::leeway, 16),
    field(&Ask::option, 20),
    field(&Ask::ask_flags, 22));

// Report, kind 28.
inline constexpr auto report = layout(
    field(&Report::claim, 8),
    field(&Report::version, 12),
    field(&Report::leeway_base, 16),
    field(&Report::leeway, 20),
    field(&Report::allowance, 24),
    field(&Report::leeway_ceiling, 28),
    field(&Report::leeway_min, 32),
    field(&Report::leeway_max, 36),
    field(&Report::min_period, 40),
    field(&Report::report_flags, 42),
    field(&Report::ask_seq, 44),
    field(&Report::ask_code, 48),
    // 24 bits: byte 55 stays zero, so a re-encoded report reads back the same.
    field(&Report::ask_detail, 52).bytes(3),
    field(&Report::margin, 56),
    field(&Report::late, 60),
    field(&Report::missed, 62));

// In kind order, the order of the Control variants.
inline constexpr std::tuple control{
    &beacon, &hold, &granted, &refused, &resend, &missing, &release,
    &rename, &reassign, &kind25, &kind26, &ask, &report};

// clang-format on

static_assert(audio.fits(prelude_len, header_len));
static_assert(tick.fits(prelude_len, header_len));

inline constexpr std::size_t control_count = std::variant_size_v<ControlMessage>;
static_assert(std::tuple_size_v<decltype(control)> == control_count);
static_assert(control_lengths.size() == control_count);

// Each table belongs to its kind's message and fits inside its fixed length.
template <std::size_t... I>
constexpr bool controls_fit(std::index_sequence<I...>) {
    return ((std::is_same_v<fields::MessageOf<*std::get<I>(control)>,
                            std::variant_alternative_t<I, ControlMessage>> &&
             std::get<I>(control)->fits(8, control_lengths[I])) &&
            ...);
}
static_assert(controls_fit(std::make_index_sequence<control_count>{}));

// The table of message M, found by its place among the Control variants.
template <typename M, std::size_t I = 0>
constexpr std::size_t index_of() noexcept {
    if constexpr (std::is_same_v<M, std::variant_alternative_t<I, ControlMessage>>) {
        return I;
    } else {
        return index_of<M, I + 1>();
    }
}
template <typename M>
constexpr const auto& control_of() noexcept {
    return *std::get<index_of<M>()>(control);
}

}  // namespace corvellink::wire::layouts
