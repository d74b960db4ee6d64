/*
 * Decodes protobuf wire bytes into five reply message types through hand-written field tables. A
 * Cursor walks the whole reply. read_key splits each tag into a field number and a wire type.
 * read_fields loops over tags up to a limit and hands each one to a per-message lambda, which
 * either reads a known field through the typed readers or leaves it to skip. Inner messages go
 * through message_field, which narrows the limit and spends one unit of the recursion budget.
 * Failures come back as Outcome values; within adds each enclosing field name on the way out, and
 * decode_top joins the prefix, those names and the cause.
 */
#include "market_data/replies/reply_decoder.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace kelvara::market_data::replies {

namespace {

// The values are protobuf's wire type numbers and also index kWireTypeNames, so both must keep the
// same order.
enum WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

constexpr std::array<std::string_view, 6> kWireTypeNames = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                                            "StartGroup", "EndGroup",   "ThirtyTwoBit"};

// The top message's nesting budget; each inner message or skipped group takes one.
constexpr int kRecursionBudget = 100;

// A failure: the fields it happened in ("Inner.f: Outer.g: ", innermost first) and its cause.
struct Failure {
    // Built innermost first because within appends as the failure unwinds outward: a bad varint in
    // BlockInfo.number inside BlockInfoResponse.block yields "BlockInfo.number:
    // BlockInfoResponse.block: ".
    std::string fields;
    std::string cause;
};
using Outcome = std::optional<Failure>;  // nothing on success

// Starts with no field names; each enclosing within adds one.
Outcome fail(std::string cause) { return Failure{{}, std::move(cause)}; }

// Adds the field a failure happened in.
Outcome within(Outcome outcome, std::string_view field) {
    // A success passes through untouched, so every field read can be wrapped in within without a
    // check.
    if (outcome) {
        outcome->fields.append(field);
        outcome->fields.append(": ");
    }
    return outcome;
}

// The reader over the whole reply: every field reads up to the reply's end (an inner message's
// length is checked once its fields are read).
struct Cursor {
    const std::uint8_t* at;
    const std::uint8_t* end;
    // Bytes remaining before the reply's end; every advance below is checked against it first,
    // byte by byte in read_varint and through read_length or left() elsewhere.
    std::size_t left() const { return static_cast<std::size_t>(end - at); }
};

// At most ten bytes; the tenth may only hold the 64th bit.
Outcome read_varint(Cursor& c, std::uint64_t& value) {
    // Each byte adds its low 7 bits at shift 7*i, least significant group first: bytes 0xAC 0x02
    // give 0x2C | (0x02 << 7) = 300.
    value = 0;
    for (int i = 0; i < 10; ++i) {
        // Running out of bytes in the middle of a varint is reported as an invalid varint, not as
        // an underflow.
        if (c.at == c.end) return fail("invalid varint");
        const std::uint8_t b = *c.at++;
        // At i == 9 the shift is 63, so only bit 0 of the tenth byte fits a 64-bit value; a larger
        // byte, including one with its continuation bit set, is refused.
        if (i == 9 && b > 1) return fail("invalid varint");
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return std::nullopt;
    }
    return fail("invalid varint");  // not reached: a tenth byte above 1 is refused above
}

struct Key {
    std::uint32_t field;
    WireType type;
};

Outcome read_key(Cursor& c, Key& key) {
    std::uint64_t raw = 0;
    if (auto f = read_varint(c, raw)) return f;
    // The whole key must fit in 32 bits, so field numbers after the shift go up to 2^29 - 1.
    if (raw > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", raw));
    // The low three bits are the wire type; the values 6 and 7 name no type and are refused.
    const auto type = static_cast<unsigned>(raw & 7);
    if (type > kFixed32) return fail(fmt::format("invalid wire type value: {}", type));
    const auto field = static_cast<std::uint32_t>(raw >> 3);
    // Field number 0 is reserved, so a key of 0x02 (field 0, type 2) fails here.
    if (field == 0) return fail("invalid tag value: 0");
    key = {field, static_cast<WireType>(type)};
    return std::nullopt;
}

Outcome expect(WireType got, WireType want) {
    if (got == want) return std::nullopt;
    // Both values are at most 5, because read_key refused larger types, so indexing the name table
    // stays in range.
    return fail(fmt::format("invalid wire type: {} (expected {})", kWireTypeNames[got], kWireTypeNames[want]));
}

// A length-delimited value: its length, which must fit in what is left of the reply.
Outcome read_length(Cursor& c, std::size_t& length) {
    std::uint64_t n = 0;
    if (auto f = read_varint(c, n)) return f;
    // The length is compared with what remains of the whole reply, not of the enclosing inner
    // message. A value that runs past the inner length is caught afterwards by message_field's
    // "delimited length exceeded" check.
    if (n > c.left()) return fail("buffer underflow");
    length = static_cast<std::size_t>(n);
    return std::nullopt;
}

// Lead bytes C2–DF, E0–EF and F0–F4 take 1, 2 or 3 continuation bytes. Overlong forms (below min),
// values above 0x10FFFF and surrogates D800–DFFF are refused: E0 80 80 decodes to 0, which is
// below 0x800, and fails.
bool is_utf8(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t more = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            more = 1, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // n - i counts the lead byte too, so n - i <= more means the sequence is cut off by the
        // end of the buffer.
        if (n - i <= more) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const std::uint8_t cb = p[i + k];
            if ((cb & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cb & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

// Field readers: each checks the wire type first.
template <class Set>
Outcome u32_field(Cursor& c, WireType type, Set set) {
    // The wire type is checked before any byte is read, so a mismatched field fails without
    // consuming its value.
    if (auto f = expect(type, kVarint)) return f;
    std::uint64_t v = 0;
    if (auto f = read_varint(c, v)) return f;
    set(static_cast<std::uint32_t>(v));
    return std::nullopt;
}

template <class Set>
Outcome i32_field(Cursor& c, WireType type, Set set) {
    // int32 reinterprets those 32 bits, so a ten-byte sign-extended -1 has low bits 0xFFFFFFFF and
    // comes back as -1.
    return u32_field(c, type, [&](std::uint32_t v) { set(static_cast<std::int32_t>(v)); });
}

template <class Set>
Outcome u64_field(Cursor& c, WireType type, Set set) {
    if (auto f = expect(type, kVarint)) return f;
    std::uint64_t v = 0;
    if (auto f = read_varint(c, v)) return f;
    set(v);
    return std::nullopt;
}

template <class Set>
Outcome bytes_field(Cursor& c, WireType type, Set set, bool utf8 = false) {
    if (auto f = expect(type, kLen)) return f;
    std::size_t n = 0;
    if (auto f = read_length(c, n)) return f;
    // The UTF-8 check runs on the n bytes in place before any copy; read_length has already proved
    // that they lie within the reply.
    if (utf8 && !is_utf8(c.at, n)) return fail("invalid string value: data is not UTF-8 encoded");
    set(std::string(reinterpret_cast<const char*>(c.at), n));
    c.at += n;
    return std::nullopt;
}

template <class Set>
Outcome string_field(Cursor& c, WireType type, Set set) {
    return bytes_field(c, type, set, true);
}

// Skips an unknown field's value; a group up to its own end-group, its fields skipped the same way.
Outcome skip(Cursor& c, Key key, int budget) {
    // Each unknown value is consumed according to its wire type so that reading resumes at the
    // next key.
    switch (key.type) {
        case kVarint: {
            std::uint64_t v = 0;
            return read_varint(c, v);
        }
        case kFixed64:
            if (c.left() < 8) return fail("buffer underflow");
            c.at += 8;
            return std::nullopt;
        case kLen: {
            std::size_t n = 0;
            if (auto f = read_length(c, n)) return f;
            c.at += n;
            return std::nullopt;
        }
        case kFixed32:
            if (c.left() < 4) return fail("buffer underflow");
            c.at += 4;
            return std::nullopt;
        case kStartGroup: {
            // A group spends one level just as an inner message does; with a budget of 1, the
            // first group already fails.
            if (budget - 1 <= 0) return fail("recursion limit reached");
            for (;;) {
                // A group must close before the reply ends; running out first is an underflow.
                if (c.at == c.end) return fail("buffer underflow");
                Key inner{};
                if (auto f = read_key(c, inner)) return f;
                if (inner.type == kEndGroup) {
                    // The end-group key must carry the same field number as its start: a group
                    // opened on field 5 and closed on field 6 fails.
                    if (inner.field != key.field) return fail("unexpected end group tag");
                    return std::nullopt;
                }
                if (auto f = skip(c, inner, budget - 1)) return f;
            }
        }
        // An end-group met where no group is open is refused.
        case kEndGroup:
            return fail("unexpected end group tag");
    }
    return fail("buffer underflow");  // not reached: wire types above 5 are refused with the key
}

// Reads fields until `limit`; `field(key)` reads a known field and returns whether it knew it.
template <class Field>
Outcome read_fields(Cursor& c, const std::uint8_t* limit, int budget, Field field) {
    // For the top message the limit is the reply's end. For an inner message, a field that
    // overruns the limit is detected by message_field after this loop returns.
    while (c.at < limit) {
        Key key{};
        if (auto f = read_key(c, key)) return f;
        bool known = false;
        // The handler sets known to false for field numbers it does not read and leaves the cursor
        // untouched, so skip can consume the value.
        if (auto f = field(key, known)) return f;
        if (!known) {
            if (auto f = skip(c, key, budget)) return f;
        }
    }
    return std::nullopt;
}

// An inner message: its length, its fields read with one level less, and the check that its last
// field ended within that length.
template <class Fields>
Outcome message_field(Cursor& c, WireType type, int budget, Fields fields) {
    // The order is wire type, then length, then depth, so a bad length is reported ahead of a
    // depth failure.
    if (auto f = expect(type, kLen)) return f;
    std::size_t n = 0;
    if (auto f = read_length(c, n)) return f;
    // The top starts at 100 and each inner level passes budget - 1. A level that would reach 0
    // fails, so 99 nested inner messages succeed and the 100th fails.
    if (budget - 1 <= 0) return fail("recursion limit reached");
    const std::uint8_t* limit = c.at + n;
    if (auto f = fields(c, limit, budget - 1)) return f;
    // The cursor must end exactly at the limit. The loop only stops at or past the limit, so a
    // mismatch means the last field ran past the inner length.
    if (c.at != limit) return fail("delimited length exceeded");
    return std::nullopt;
}

Outcome block_fields(Cursor& c, const std::uint8_t* limit, int budget, proto::chain::v1::BlockInfo& m) {
    return read_fields(c, limit, budget, [&](Key key, bool& known) -> Outcome {
        known = true;
        switch (key.field) {
            // Only fields 1 and 2 are read; any other number falls to default and is skipped.
            case 1: return within(u32_field(c, key.type, [&](std::uint32_t v) { m.set_number(v); }), "BlockInfo.number");
            case 2:
                return within(u32_field(c, key.type, [&](std::uint32_t v) { m.set_timestamp(v); }), "BlockInfo.timestamp");
            default: known = false; return std::nullopt;
        }
    });
}

Outcome block_response_fields(Cursor& c, const std::uint8_t* limit, int budget, proto::chain::v1::BlockInfoResponse& m) {
    return read_fields(c, limit, budget, [&](Key key, bool& known) -> Outcome {
        // Only field 1 is read; every other field number is skipped by read_fields.
        known = key.field == 1;
        if (!known) return std::nullopt;
        // A repeated message field merges into the value already read.
        return within(message_field(c, key.type, budget,
                                    [&](Cursor& inner, const std::uint8_t* end, int b) {
                                        return block_fields(inner, end, b, *m.mutable_block());
                                    }),
                      "BlockInfoResponse.block");
    });
}

Outcome trace_fields(Cursor& c, const std::uint8_t* limit, int budget, proto::index::v1::TraceRow& m) {
    return read_fields(c, limit, budget, [&](Key key, bool& known) -> Outcome {
        known = true;
        const WireType t = key.type;
        switch (key.field) {
            case 1: return within(u32_field(c, t, [&](std::uint32_t v) { m.set_block_number(v); }), "TraceRow.block_number");
            case 2: return within(u32_field(c, t, [&](std::uint32_t v) { m.set_tx_index(v); }), "TraceRow.tx_index");
            case 3:
                // trace_address, call_type and error are strings and must be UTF-8; the address,
                // hash, value, input and output fields are raw bytes copied as they arrive.
                return within(string_field(c, t, [&](std::string v) { m.set_trace_address(std::move(v)); }),
                              "TraceRow.trace_address");
            case 4:
                return within(bytes_field(c, t, [&](std::string v) { m.set_address_from(std::move(v)); }),
                              "TraceRow.address_from");
            case 5:
                return within(bytes_field(c, t, [&](std::string v) { m.set_address_to(std::move(v)); }),
                              "TraceRow.address_to");
            case 6: return within(bytes_field(c, t, [&](std::string v) { m.set_tx_hash(std::move(v)); }), "TraceRow.tx_hash");
            case 7:
                return within(string_field(c, t, [&](std::string v) { m.set_call_type(std::move(v)); }),
                              "TraceRow.call_type");
            case 8: return within(string_field(c, t, [&](std::string v) { m.set_error(std::move(v)); }), "TraceRow.error");
            case 9: return within(bytes_field(c, t, [&](std::string v) { m.set_value(std::move(v)); }), "TraceRow.value");
            case 10: return within(bytes_field(c, t, [&](std::string v) { m.set_input(std::move(v)); }), "TraceRow.input");
            case 11: return within(bytes_field(c, t, [&](std::string v) { m.set_output(std::move(v)); }), "TraceRow.output");
            default: known = false; return std::nullopt;
        }
    });
}

Outcome rate_fields(Cursor& c, const std::uint8_t* limit, int budget, proto::protocols::v1::ExchangeRate& m) {
    return read_fields(c, limit, budget, [&](Key key, bool& known) -> Outcome {
        known = true;
        switch (key.field) {
            case 1:
                return within(u32_field(c, key.type, [&](std::uint32_t v) { m.set_block_number(v); }),
                              "ExchangeRate.block_number");
            case 2:
                return within(bytes_field(c, key.type, [&](std::string v) { m.set_sqrt_price_x96(std::move(v)); }),
                              "ExchangeRate.sqrt_price_x96");
            // tick is int32: a negative tick arrives sign-extended and keeps its low 32 bits.
            case 3: return within(i32_field(c, key.type, [&](std::int32_t v) { m.set_tick(v); }), "ExchangeRate.tick");
            default: known = false; return std::nullopt;
        }
    });
}

Outcome position_fields(Cursor& c, const std::uint8_t* limit, int budget, proto::protocols::v1::SelectedPoolPosition& m) {
    return read_fields(c, limit, budget, [&](Key key, bool& known) -> Outcome {
        known = true;
        const WireType t = key.type;
        switch (key.field) {
            case 1:
                return within(i32_field(c, t, [&](std::int32_t v) { m.set_tick_lower(v); }), "SelectedPoolPosition.tick_lower");
            case 2:
                return within(i32_field(c, t, [&](std::int32_t v) { m.set_tick_upper(v); }), "SelectedPoolPosition.tick_upper");
            case 3:
                return within(bytes_field(c, t, [&](std::string v) { m.set_liquidity(std::move(v)); }),
                              "SelectedPoolPosition.liquidity");
            case 4:
                return within(bytes_field(c, t, [&](std::string v) { m.set_owner(std::move(v)); }),
                              "SelectedPoolPosition.owner");
            case 5:
                return within(u32_field(c, t, [&](std::uint32_t v) { m.set_initial_block_number(v); }),
                              "SelectedPoolPosition.initial_block_number");
            case 6:
                return within(u32_field(c, t, [&](std::uint32_t v) { m.set_latest_block_number(v); }),
                              "SelectedPoolPosition.latest_block_number");
            case 7:
                return within(u32_field(c, t, [&](std::uint32_t v) { m.set_num_events(v); }),
                              "SelectedPoolPosition.num_events");
            // Field numbers 8 and 9 are not read and are skipped like any unknown field; token_id
            // keeps all 64 bits of its varint.
            case 10:
                return within(u64_field(c, t, [&](std::uint64_t v) { m.set_token_id(v); }), "SelectedPoolPosition.token_id");
            default: known = false; return std::nullopt;
        }
    });
}

Outcome positions_fields(Cursor& c, const std::uint8_t* limit, int budget,
                         proto::protocols::v1::GetPoolPositionsResponse& m) {
    return read_fields(c, limit, budget, [&](Key key, bool& known) -> Outcome {
        known = key.field == 1;
        if (!known) return std::nullopt;
        return within(message_field(c, key.type, budget,
                                    [&](Cursor& inner, const std::uint8_t* end, int b) {
                                        // add_positions appends a new element for each occurrence,
                                        // unlike BlockInfoResponse.block, whose occurrences all
                                        // fill the same message.
                                        return position_fields(inner, end, b, *m.add_positions());
                                    }),
                      "GetPoolPositionsResponse.positions");
    });
}

template <class Message, class Fields>
std::expected<void, std::string> decode_top(ReplyBytes bytes, Message& out, Fields fields) {
    // The cursor spans the whole reply; the top fields read up to its end with the full budget.
    Cursor c{bytes.data(), bytes.data() + bytes.size()};
    if (auto f = fields(c, c.end, kRecursionBudget, out)) {
        // An "invalid varint" failure in BlockInfo.number produces "failed to decode Protobuf
        // message: BlockInfo.number: invalid varint".
        std::string text(kDecodeErrorPrefix);
        text += f->fields;
        text += f->cause;
        return std::unexpected(std::move(text));
    }
    return {};
}

}  // namespace

// Each overload only chooses the field table for its message type; the decoding itself is shared
// in decode_top.
std::expected<void, std::string> decode_reply(ReplyBytes bytes, proto::chain::v1::BlockInfo& out) {
    return decode_top(bytes, out, block_fields);
}

std::expected<void, std::string> decode_reply(ReplyBytes bytes, proto::chain::v1::BlockInfoResponse& out) {
    return decode_top(bytes, out, block_response_fields);
}

std::expected<void, std::string> decode_reply(ReplyBytes bytes, proto::index::v1::TraceRow& out) {
    return decode_top(bytes, out, trace_fields);
}

std::expected<void, std::string> decode_reply(ReplyBytes bytes, proto::protocols::v1::ExchangeRate& out) {
    return decode_top(bytes, out, rate_fields);
}

std::expected<void, std::string> decode_reply(ReplyBytes bytes, proto::protocols::v1::GetPoolPositionsResponse& out) {
    return decode_top(bytes, out, positions_fields);
}

}  // namespace kelvara::market_data::replies
