// The submodule `kelvara.tarvix`: the data provider, chain points (`BlockNumberOrTimestamp`), and
// the result classes its methods return (rows, column sets, field descriptions). The classes only
// convert and forward: parsing, composition and the queries live in market_data/access.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "bindings/python/class_support.hpp"
#include "runtime/runtime.hpp"
#include "market_data/query_cache/query_context.hpp"
#include "market_data/access/columns.hpp"
#include "market_data/access/point.hpp"
#include "market_data/access/answer_rows.hpp"
#include "market_data/access/calls.hpp"

namespace kelvara::py {

namespace access = market_data::access;

// ---- rows ----------------------------------------------------------------------------------------

struct PyTokenInfo {
    access::TokenInfoRow row;
};
struct PyUniswapV3PoolInfo {
    access::PoolInfoRow row;
};
struct PyUniswapV3PoolSlot0Data {
    access::PoolSlot0Row row;
};
struct PyFieldDesc {
    std::string name;
    std::optional<std::string> doc;
    std::optional<std::string> type;
};

// A column set with its use flag: move_as_dict takes it exclusively.
template <class Columns>
struct PyColumns {
    Columns columns;
    UseFlag use;
};

// New Python objects of the result classes.
nb::object make_token_info(access::TokenInfoRow row);
nb::object make_pool_info(access::PoolInfoRow row);
nb::object make_pool_slot0(access::PoolSlot0Row row);
template <class Columns>
nb::object make_columns(Columns columns) {
    return nb::cast(PyColumns<Columns>{std::move(columns), {}});
}

// A UTC time as an aware datetime; a leap second is given as the same second, with Python's
// UserWarning "ignored leap-second, `datetime` does not support leap-seconds".
nb::object utc_time_to_py(const access::UtcTime& t);


// The result classes, registered on the native module (no module's __all__ names them).
void register_tarvix_result_classes(nb::module_& m);

// ---- chain points and the provider ---------------------------------------------------------------

struct PyBlockNumberOrTimestamp {
    access::BlockNumberOrTimestamp value;
};

struct PyTarvixDataProvider {
    std::shared_ptr<const market_data::query_cache::TarvixDataSource> data_context;
    runtime::StateRuntime runtime;
    // Where its slot 0 reads find the node: its own configuration when a path made it, else
    // TARVIX_CONFIG's, read at each call.
    access::calls::NodeConfiguration node = access::calls::NodeConfiguration::Environment;
};

// The value of a `BlockNumberOrTimestamp` argument (an instance of the class or a subclass), copied
// out; the binding layer's TypeError naming the argument otherwise.
access::BlockNumberOrTimestamp extract_block_number_or_timestamp(nb::handle value, const char* name);
// The provider of a method's receiver.
const PyTarvixDataProvider& extract_data_provider(nb::handle self);

void register_block_number_or_timestamp(nb::module_& tarvix);
void register_data_provider(nb::module_& tarvix);
// kelvara.tarvix, after execution_cost: TarvixDataProvider, BlockNumberOrTimestamp, TarvixDataProviderError.
void register_tarvix_module(nb::module_& parent);

}  // namespace kelvara::py
