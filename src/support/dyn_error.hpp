// DynError: the chained error value used at the engine's boundaries.
// Plain rendering (`what`, `message`) is the outermost message; the alternate rendering
// (`chain`) joins every message of the chain, outermost first, with ": ".
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelvara {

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
        return DynError(std::move(outer), DynError(inner.what()));
    }
    // Keeps an error value's rendering as the message of a new chain link.
    static DynError from(const std::exception& e) {
        if (auto* d = dynamic_cast<const DynError*>(&e)) return *d;
        return DynError(e.what());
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

private:
    std::string message_;
    std::shared_ptr<const DynError> cause_;
};

}  // namespace kelvara
