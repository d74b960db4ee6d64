// Recorder: the shared callable that receives the change records of one value.
// A root recorder appends to a journal; a derived recorder wraps the record of a part
// (a map entry, a list element, a record field) into the record of its container and
// hands it on, so recorders nest to any depth. Copies share one callable.
#pragma once

#include <concepts>
#include <memory>
#include <utility>

namespace kelvara::revertible {

template <class Change>
class Recorder {
public:
    using change_type = Change;

    // A recorder that calls `fn(change)` for every record.
    template <class Fn>
        requires std::invocable<const Fn&, Change&&>
    static Recorder from(Fn fn) {
        return Recorder(std::make_shared<const Node<Fn>>(std::move(fn)));
    }

    // A recorder that wraps each record with `wrap` and passes the result to `parent`.
    template <class ParentChange, class Wrap>
        requires std::is_invocable_r_v<ParentChange, const Wrap&, Change&&>
    static Recorder wrapping(Recorder<ParentChange> parent, Wrap wrap) {
        return from([parent = std::move(parent), wrap = std::move(wrap)](Change&& change) {
            parent(wrap(std::move(change)));
        });
    }

    // A recorder that drops every record (for changes that need no undo).
    static Recorder discarding() {
        return from([](Change&&) {});
    }

    void operator()(Change change) const { node_->record(std::move(change)); }

private:
    struct NodeBase {
        virtual ~NodeBase() = default;
        virtual void record(Change&& change) const = 0;
    };
    template <class Fn>
    struct Node final : NodeBase {
        explicit Node(Fn f) : fn(std::move(f)) {}
        void record(Change&& change) const override { fn(std::move(change)); }
        Fn fn;
    };

    explicit Recorder(std::shared_ptr<const NodeBase> node) noexcept : node_(std::move(node)) {}

    std::shared_ptr<const NodeBase> node_;
};

}  // namespace kelvara::revertible
