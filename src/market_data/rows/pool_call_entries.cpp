#include "market_data/rows/pool_call_entries.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include "market_data/rows/row_codec.hpp"
#include "market_data/rows/row_json.hpp"
#include "market_data/rows/row_tables.hpp"

namespace kelvara::market_data::rows {

namespace codec {

// The argument object of a cached pool-call row as the typed reader needs it: the entries whose key
// is the argument name of some call, each at the place of its key's first occurrence holding the
// value of its last (as the object reader merges a repeated key). Other entries are read (every
// value must be a JSON value) and dropped. Strings are views into the payload, or into `owned`
// (a JSON string whose escapes were decoded).
struct StagedArgs {
    static constexpr std::array<std::string_view, 9> kNames = {
        "recipient",        "tickLower",         "tickUpper",        "amount",          "zeroForOne",
        "amountSpecified", "sqrtPriceLimitX96", "amount0Requested", "amount1Requested"};

    struct Entry {
        std::string_view key;
        PoolCallArg value;
        std::unique_ptr<Value> held;  // an array or an object argument, read whole
        std::unique_ptr<std::string> owned;

        void reset() {
            value = PoolCallArg{};
            held.reset();
            owned.reset();
        }
    };
    std::array<Entry, kNames.size()> entries;
    std::size_t count = 0;

    // The entry that takes the value of `key`: the place of its first occurrence, emptied; none when
    // the key names no argument.
    Entry* entry_for(std::string_view key) {
        std::size_t known = 0;
        while (known < kNames.size() && kNames[known] != key) ++known;
        if (known == kNames.size()) return nullptr;
        std::size_t at = 0;
        while (at < count && entries[at].key != key) ++at;
        if (at == count) entries[count++].key = kNames[known];
        entries[at].reset();
        return &entries[at];
    }
};

namespace {

// A JSON value from MessagePack as an argument: a scalar in place (as json_value_from_msgpack
// reads it: a negative integer as I64, a non-finite float as null), an array or an object read
// whole into `held`.
void read_arg(MsgPackReader& in, StagedArgs::Entry& entry) {
    PoolCallArg& a = entry.value;
    const std::uint8_t m = in.take_marker();
    switch (record::msgpack_family(m)) {
        case record::MsgPackFamily::PosInt:
        case record::MsgPackFamily::NegInt:
        case record::MsgPackFamily::UInt:
        case record::MsgPackFamily::Int: {
            const auto n = in.integer(m);
            if (n.negative) {
                a.kind = record::Kind::I64;
                a.i = n.i;
            } else {
                a.kind = record::Kind::U64;
                a.u = n.u;
            }
            return;
        }
        case record::MsgPackFamily::Float: {
            const double x = in.floating(m);
            if (std::isfinite(x)) {
                a.kind = record::Kind::Float;
                a.x = x;
            }
            return;
        }
        case record::MsgPackFamily::Nil: return;
        case record::MsgPackFamily::Bool:
            a.kind = record::Kind::Bool;
            a.b = m == 0xc3;
            return;
        case record::MsgPackFamily::Str:
            a.kind = record::Kind::String;
            a.text = utf8_text(in.body(in.length(m)));
            return;
        default:
            // Arrays and objects (and the refusals of the rest) as the object reader reads them.
            in.put_back(m);
            entry.held = std::make_unique<Value>(json_value_from_msgpack(in));
            a = PoolCallArg::of(*entry.held);
            return;
    }
}

}  // namespace

struct StagedArgsKind {
    using type = StagedArgs;
    static constexpr bool optional = false;

    static StagedArgs from_uint(std::uint64_t v) { fail_invalid_type("integer `" + std::to_string(v) + "`", "a map"); }
    static StagedArgs from_msgpack(MsgPackReader& in) {
        StagedArgs out;
        const std::uint8_t m = in.take_marker();
        const auto family = record::msgpack_family(m);
        if (family == record::MsgPackFamily::Nil) return out;
        if (family != record::MsgPackFamily::Map) fail_invalid_type(describe(in, m), "a map");
        const std::uint64_t count = in.length(m);
        in.enter();
        for (std::uint64_t i = 0; i < count; ++i) {
            StagedArgs::Entry* entry = out.entry_for(json_key_from_msgpack(in, "a string"));
            if (entry) {
                read_arg(in, *entry);
            } else {
                (void)json_value_from_msgpack(in);
            }
        }
        in.leave();
        return out;
    }
};

// The same from JSON text: scalars where they stand, arrays and objects as value trees; another
// value than an object is refused as the tree road refuses it.
template <>
struct JsonKind<StagedArgsKind> {
    static StagedArgs read(JsonCursor& c, std::string& scratch) {
        StagedArgs out;
        if (c.peek() != '{') {
            (void)read_json_through_tree<JsonObjectKind>(c);  // fails: not an object
            return out;
        }
        c.open_object();
        JsonCursor::Key key;
        for (bool first = true; c.next_member(first, key, scratch); first = false) {
            StagedArgs::Entry* entry = out.entry_for(key.text);
            if (entry) {
                read_arg(c, scratch, *entry);
            } else {
                c.skip_value();
            }
        }
        return out;
    }

    static void read_arg(JsonCursor& c, std::string& scratch, StagedArgs::Entry& entry) {
        PoolCallArg& a = entry.value;
        const int b = c.peek();
        if (b == '"') {
            const std::string_view text = c.string(scratch);
            a.kind = record::Kind::String;
            a.text = text;
            if (!scratch.empty() && text.data() >= scratch.data() && text.data() < scratch.data() + scratch.size()) {
                entry.owned = std::make_unique<std::string>(text);
                a.text = *entry.owned;
            }
        } else if (starts_number(b)) {
            const JsonCursor::Number n = c.number();
            a.kind = n.kind;
            a.u = n.u;
            a.i = n.i;
            a.x = n.x;
        } else if (b == 't' || b == 'f') {
            c.literal(b == 't' ? "true" : "false");
            a.kind = record::Kind::Bool;
            a.b = b == 't';
        } else if (b == 'n') {
            c.literal("null");
        } else {
            entry.held = std::make_unique<Value>(c.value_node(false));
            a = PoolCallArg::of(*entry.held);
        }
    }
};

// A pool-call row whose argument object is staged: the members and field table of
// UniswapV3PoolCallsRowData, `data` read by StagedArgsKind.
struct StagedPoolCallRow {
    instant::Instant timestamp;
    std::uint64_t block_number = 0;
    std::uint32_t trace_index = 0;
    std::string call_name;
    EthAddr from;
    StagedArgs data;
};

template <>
struct RowTraits<StagedPoolCallRow> {
    static constexpr std::string_view name = RowTraits<UniswapV3PoolCallsRowData>::name;
    static constexpr auto fields = pool_call_row_fields<StagedPoolCallRow, StagedArgsKind>();
};

}  // namespace codec

namespace {

std::expected<UniswapV3PoolCall, std::string> call_or_message(std::expected<UniswapV3PoolCall, record::ReadError>&& read) {
    if (read) return std::move(*read);
    return std::unexpected(read.error().message());
}

PoolCallEntry staged_entry(const codec::StagedPoolCallRow& row) {
    std::array<PoolCallArgEntry, codec::StagedArgs::kNames.size()> args;
    for (std::size_t i = 0; i < row.data.count; ++i) {
        const auto& e = row.data.entries[i];
        args[i] = PoolCallArgEntry{e.key, e.value};
    }
    return PoolCallEntry{row.block_number, row.trace_index, row.from,
                         call_or_message(UniswapV3PoolCall::read_parts(
                             row.call_name, std::span<const PoolCallArgEntry>(args.data(), row.data.count)))};
}

}  // namespace

PoolCallEntry pool_call_entry(const UniswapV3PoolCallsRowData& row) {
    record::Value call = record::Value::map();
    call.insert("name", record::Value::string(row.call_name));
    call.insert("data", row.data);
    return PoolCallEntry{row.block_number, row.trace_index, row.from, call_or_message(UniswapV3PoolCall::read_json(call))};
}

PoolCallEntries pool_call_entries(std::span<const UniswapV3PoolCallsRowData> rows) {
    PoolCallEntries out;
    out.reserve(rows.size());
    for (const UniswapV3PoolCallsRowData& row : rows) out.push_back(pool_call_entry(row));
    return out;
}

template <>
std::expected<PoolCallEntries, record::ReadError> read_msgpack<PoolCallEntries>(std::span<const std::uint8_t> bytes) {
    record::MsgPackReader in(bytes);
    PoolCallEntries out;
    try {
        codec::read_rows_msgpack<codec::StagedPoolCallRow>(
            in,
            [&](std::uint64_t count) {
                constexpr std::size_t kMaxReserved = (std::size_t{1} << 20) / sizeof(PoolCallEntry);
                out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReserved)));
            },
            [&](codec::StagedPoolCallRow&& row) { out.push_back(staged_entry(row)); });
    } catch (record::ReadError& e) {
        return std::unexpected(std::move(e));
    }
    return out;
}

template <>
std::expected<PoolCallEntries, record::ReadError> read_json<PoolCallEntries>(std::string_view text) {
    return codec::read_whole_json_text<PoolCallEntries>(text, [&](codec::JsonCursor& c, std::string& scratch) {
        PoolCallEntries out;
        codec::read_rows_json<codec::StagedPoolCallRow>(
            c, scratch, text.size(), [&](std::size_t n) { out.reserve(n); },
            [&](codec::StagedPoolCallRow&& row) { out.push_back(staged_entry(row)); });
        return out;
    });
}

}  // namespace kelvara::market_data::rows
