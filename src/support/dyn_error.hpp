// DynError: the chained error value used where components meet, and the error value of the
// Uniswap V3 math, pool and metrics.
// Plain rendering (`what`, `message`) is the outermost message; the alternate rendering
// (`chain`) joins every message of the chain, outermost first, with ": ". A link may carry a
// typed error (`wrap(error)`, whose text is then the link's message), which `find<E>()` finds
// again on the link or its nearest cause; `context(message)` puts a link under a new message.
#pragma once

#include <concepts>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelvara {

// The text of a caught exception as users read it: an allocation failure as the out-of-memory error
// ("out of memory"), never the standard library's class name; any other its own `what()`.
inline std::string exception_text(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
    return e.what();
}

class DynError : public std::exception {
public:
    explicit DynError(std::string message) : message_(std::move(message)) {}
    DynError(std::string message, DynError cause)
        : message_(std::move(message)), cause_(std::make_shared<DynError>(std::move(cause))) {}

    // Builds an error from a formatted message.
    template <class... Args>
    static DynError fmt(fmt::format_string<Args...> f, Args&&... args) {
        return DynError(fmt::format(f, std::forward<Args>(args)...));
    }
    // Wraps any error value that renders with `what()` (or another DynError) under a new outer message.
    static DynError wrap(std::string outer, const std::exception& inner) {
        if (auto* d = dynamic_cast<const DynError*>(&inner)) return DynError(std::move(outer), *d);
        return DynError(std::move(outer), DynError(exception_text(inner)));
    }
    // A link carrying a typed error; its message is the error's text.
    template <class E>
        requires requires(const E& e) {
            { e.message() } -> std::convertible_to<std::string>;
        }
    static DynError wrap(E error) {
        DynError out{std::string(error.message())};
        out.typed_ = std::make_shared<const E>(std::move(error));
        out.type_ = &typeid(E);
        return out;
    }
    // This error as the cause of a new link with the given message.
    DynError context(std::string message) const& { return DynError(std::move(message), *this); }
    DynError context(std::string message) && { return DynError(std::move(message), std::move(*this)); }
    // Keeps an error value's rendering as the message of a new chain link.
    static DynError from(const std::exception& e) {
        if (auto* d = dynamic_cast<const DynError*>(&e)) return *d;
        return DynError(exception_text(e));
    }

    // A link whose message is a report of findings, every line of it ending with a line break, the
    // last one too: shown as it is where other texts lose the line breaks at their end.
    static DynError report(std::string text) {
        DynError out(std::move(text));
        out.report_ = true;
        return out;
    }
    // Whether the innermost link of the chain is such a report.
    bool ends_in_report() const noexcept {
        const DynError* e = this;
        while (e->cause()) e = e->cause();
        return e->report_;
    }

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const DynError* cause() const noexcept { return cause_.get(); }

    // Every message of the chain, outermost first.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const DynError* e = this; e; e = e->cause()) out.push_back(e->message_);
        return out;
    }
    // Alternate rendering: "outer: cause: cause of cause".
    std::string chain() const {
        std::string out = message_;
        for (const DynError* e = cause(); e; e = e->cause()) {
            out += ": ";
            out += e->message_;
        }
        return out;
    }

    // The typed error of type E carried by this link or, failing that, by the nearest cause.
    template <class E>
    const E* find() const noexcept {
        for (const DynError* e = this; e != nullptr; e = e->cause()) {
            if (e->type_ != nullptr && *e->type_ == typeid(E)) return static_cast<const E*>(e->typed_.get());
        }
        return nullptr;
    }
    template <class E>
    bool wraps() const noexcept {
        return find<E>() != nullptr;
    }

private:
    std::string message_;
    std::shared_ptr<const DynError> cause_;
    std::shared_ptr<const void> typed_;
    const std::type_info* type_ = nullptr;
    bool report_ = false;
};

}  // namespace kelvara
