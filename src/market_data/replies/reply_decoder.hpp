// The service's reply messages decoded from their wire bytes into the module's message classes
// (market_data/proto/messages.hpp) by this client's own strict rules: protobuf's parser reads a
// field of another wire type as an unknown field and keeps no text of what failed.
//
// Rules: a known field must arrive with its own wire type; uint32 and int32 keep the low 32 bits
// of their varint; bytes and strings must fit in what is left of the reply; strings must be UTF-8;
// an inner message's last field may not run past the inner length; unknown fields of any valid
// wire type (groups included) are skipped; nesting (inner messages and skipped groups) is bounded
// at 100 levels. A failure is the text "failed to decode Protobuf message: ", then "{Message}.{field}: "
// for every known field it happened in, innermost first, then the cause ("invalid varint",
// "buffer underflow", "invalid wire type: LengthDelimited (expected Varint)", ...).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "market_data/proto/messages.hpp"

namespace kelvara::market_data::replies {

using ReplyBytes = std::span<const std::uint8_t>;

// Each fills `out` (a fresh message) from one reply message's bytes, or returns the decode error's
// text; on a failure `out` holds whatever was read before it and must not be used.
std::expected<void, std::string> decode_reply(ReplyBytes bytes, proto::chain::v1::BlockInfo& out);
std::expected<void, std::string> decode_reply(ReplyBytes bytes, proto::chain::v1::BlockInfoResponse& out);
std::expected<void, std::string> decode_reply(ReplyBytes bytes, proto::index::v1::TraceRow& out);
std::expected<void, std::string> decode_reply(ReplyBytes bytes, proto::protocols::v1::ExchangeRate& out);
std::expected<void, std::string> decode_reply(ReplyBytes bytes, proto::protocols::v1::GetPoolPositionsResponse& out);

// The prefix of every decode error.
inline constexpr std::string_view kDecodeErrorPrefix = "failed to decode Protobuf message: ";

}  // namespace kelvara::market_data::replies
