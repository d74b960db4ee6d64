// Shared by the market-row fuzz targets: the first input byte chooses one of the cached results,
// the rest is its payload in the target's form.
#pragma once

#include "fuzz_support.hpp"
#include "market_data/rows/market_rows.hpp"
#include "market_data/rows/pool_call_entries.hpp"
#include "record/json.hpp"

namespace fuzz {

// Reads the payload as the chosen result with `read`; when that succeeds writes it with `write`,
// reads the written form again (which must succeed) and writes it once more: the two written forms
// must be equal. The other form's writers run on what was read too (they never fail).
template <class Read, class Write>
void market_rows_round_trip(const std::uint8_t* data, std::size_t size, Read read, Write write) {
    using namespace kelvara::market_data::rows;
    if (size == 0) return;
    const auto kind = static_cast<CachedResult>(data[0] % kCachedResultCount);
    visit_cached_result(kind, [&]<class T>() {
        auto first = read.template operator()<T>(data + 1, size - 1);
        if (!first) return;
        const auto written = write(*first);
        auto again = read.template operator()<T>(written.data(), written.size());
        if (!again) fail("the written form does not read: " + again.error().message(), printable(written));
        same_form(written, write(*again), "written twice");
        (void)to_pretty_json(*first);
        (void)to_compact_json(*first);
        (void)to_msgpack(*first);
    });
}

// The JSON reader goes from the text straight into the rows; the value-tree road (parse_json, then
// from_tree) must read the same text to the same result, or fail with the same message (text and
// position). A text that is no JSON fails at its first failure in reading order: the tree road's
// syntax fault, or a failure placed before it.
template <class T>
void same_as_tree_road(std::string_view text, const std::expected<T, kelvara::record::ReadError>& direct) {
    using namespace kelvara::market_data::rows;
    auto tree = kelvara::record::parse_json(text);
    const std::expected<T, kelvara::record::ReadError> through_tree =
        tree ? from_tree<T>(*tree) : std::expected<T, kelvara::record::ReadError>(std::unexpect, tree.error());
    if (direct.has_value() != through_tree.has_value()) {
        fail(direct ? "read directly, refused through the tree: " + through_tree.error().message()
                    : "refused directly: " + direct.error().message() + ", read through the tree",
             printable(text));
    }
    if (direct) {
        same_form(to_compact_json(*direct), to_compact_json(*through_tree), "direct and tree reads");
        return;
    }
    if (!tree && direct.error().message() != through_tree.error().message()) {
        const auto at = direct.error().position();
        const auto fault = through_tree.error().position();
        if (!at || !fault || at->line > fault->line || (at->line == fault->line && at->column > fault->column)) {
            fail("refused directly after the first syntax fault: " + direct.error().message() + ", the fault " +
                     through_tree.error().message(),
                 printable(text));
        }
        return;
    }
    same_form(direct.error().message(), through_tree.error().message(), "direct and tree errors");
}

// Recorded pool calls read straight into typed entries (`direct`) must be what the reference road
// gives: the rows read by the row reader (`rows`), then each row's call read from its value tree
// (pool_call_entries): the same entries (a call that does not read with the same message), or the
// same error message.
template <class Error>
void same_as_row_road(const std::expected<kelvara::market_data::rows::PoolCallEntries, Error>& direct,
                      const std::expected<std::vector<kelvara::market_data::rows::UniswapV3PoolCallsRowData>, Error>& rows,
                      std::string_view input) {
    using namespace kelvara::market_data::rows;
    if (direct.has_value() != rows.has_value()) {
        fail(direct ? "pool calls read directly, refused as rows: " + rows.error().message()
                    : "pool calls refused directly: " + direct.error().message() + ", read as rows",
             printable(input));
    }
    if (!direct) {
        same_form(direct.error().message(), rows.error().message(), "direct and row-road errors");
        return;
    }
    const PoolCallEntries reference = pool_call_entries(*rows);
    if (reference.size() != direct->size()) fail("direct and row-road entry counts differ", printable(input));
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const PoolCallEntry& a = (*direct)[i];
        const PoolCallEntry& b = reference[i];
        if (a.call.has_value() != b.call.has_value()) {
            fail("a call read on one road only: " + (a.call ? b.call.error() : a.call.error()), printable(input));
        }
        if (!a.call) same_form(a.call.error(), b.call.error(), "direct and row-road call errors");
        if (!(a == b)) fail("direct and row-road entries differ", printable(input));
    }
}

}  // namespace fuzz
