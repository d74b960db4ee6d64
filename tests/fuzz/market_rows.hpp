// Shared by the market-row fuzz targets: the first input byte chooses one of the cached results,
// the rest is its payload in the target's form.
#pragma once

#include "fuzz_support.hpp"
#include "market_data/rows/market_rows.hpp"
#include "record/json.hpp"

namespace fuzz {

// Reads the payload as the chosen result with `read`; when that succeeds writes it with `write`,
// reads the written form again (which must succeed) and writes it once more: the two written forms
// must be equal. The other form's writers run on what was read too (they never fail).
template <class Read, class Write>
void market_rows_round_trip(const std::uint8_t* data, std::size_t size, Read read, Write write) {
    using namespace kelvara::tarvix::io;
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
// position).
template <class T>
void same_as_tree_road(std::string_view text, const std::expected<T, kelvara::record::ReadError>& direct) {
    using namespace kelvara::tarvix::io;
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
    } else {
        same_form(direct.error().message(), through_tree.error().message(), "direct and tree errors");
    }
}

}  // namespace fuzz
