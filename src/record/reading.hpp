// Reading: how a reader reports that a value does not read. A loud reading throws the ReadError,
// whose text is built only then; a quiet one (an untagged choice trying one of its alternatives)
// only reports the failure, building and throwing nothing, so that trying alternatives in order
// costs no exception on valid input.
//
// A reader taking a Reading returns false on a quiet failure and true when it read; written once,
// it serves both: its loud reading is the throwing reader, its quiet reading the test.
//
//     bool read_flag(const Reading& r, const Value& v, bool& out) {
//         if (v.kind() != Kind::Bool) return r.fail([&] { return ReadError::custom("not a flag"); });
//         out = v.as_bool();
//         return true;
//     }
#pragma once

#include <utility>

#include "record/read_error.hpp"

namespace kelvara::record {

class Reading {
public:
    static constexpr Reading loud() noexcept { return Reading(true); }
    static constexpr Reading quiet() noexcept { return Reading(false); }

    constexpr bool is_loud() const noexcept { return loud_; }

    // A failure: when loud, throws the ReadError that `make()` returns; when quiet, false.
    template <class Make>
    bool fail(Make&& make) const {
        if (loud_) throw std::forward<Make>(make)();
        return false;
    }

private:
    constexpr explicit Reading(bool loud) noexcept : loud_(loud) {}
    bool loud_;
};

}  // namespace kelvara::record
