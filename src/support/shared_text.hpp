// Shared immutable text: a reference-counted, immutable byte string.
// A copy shares the storage (one atomic increment); the empty text has no storage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kelvara {

// Holds an immutable byte string in one heap block that begins with an atomic reference count and
// the length, followed by the bytes and a closing NUL. A copy shares the block by raising the
// count, a move takes the pointer and leaves the source empty, and whichever owner drops the count
// to zero destroys and frees the block. The empty text never allocates: a null block pointer
// stands for every empty value. Equality tests the block pointers first and then the bytes, while
// ordering compares bytes only.
class SharedText {
public:
    SharedText() noexcept = default;
    // make() returns null for empty input, so SharedText("") holds no block and use_count()
    // reports 0.
    explicit SharedText(std::string_view text) : block_(make(text)) {}
    explicit SharedText(const char* text) : SharedText(std::string_view(text)) {}
    explicit SharedText(const std::string& text) : SharedText(std::string_view(text)) {}

    SharedText(const SharedText& other) noexcept : block_(other.block_) { retain(); }
    SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    // Self-assignment is skipped because release() could free the very block about to be shared
    // again if this value held its last reference.
    SharedText& operator=(const SharedText& other) noexcept {
        if (this != &other) {
            release();
            block_ = other.block_;
            retain();
        }
        return *this;
    }
    // release() first drops this value's old reference; the source is then left empty.
    SharedText& operator=(SharedText&& other) noexcept {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, nullptr);
        }
        return *this;
    }
    ~SharedText() { release(); }

    std::string_view view() const noexcept {
        return block_ ? std::string_view(block_->data(), block_->size) : std::string_view();
    }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    // The result is always NUL-terminated: make() writes a terminator after the bytes, and the
    // empty case returns a literal "".
    const char* data() const noexcept { return block_ ? block_->data() : ""; }
    std::size_t size() const noexcept { return block_ ? block_->size : 0; }
    bool empty() const noexcept { return size() == 0; }

    // True when both values share one storage block (or are both empty).
    bool same_storage(const SharedText& other) const noexcept { return block_ == other.block_; }
    // Number of values sharing this storage; 0 for the empty text.
    std::size_t use_count() const noexcept {
        return block_ ? block_->refs.load(std::memory_order_relaxed) : 0;
    }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        // The pointer test answers shared copies without reading bytes; distinct blocks with equal
        // bytes still compare equal, and two empty values match through their null pointers.
        return a.block_ == b.block_ || a.view() == b.view();
    }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
    friend auto operator<=>(const SharedText& a, const SharedText& b) noexcept { return a.view() <=> b.view(); }
    friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

private:
    // Header of the single allocation; data() computes the address right after the header (this +
    // 1), where the bytes are stored.
    struct Block {
        std::atomic<std::size_t> refs;
        std::size_t size;
        char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
        const char* data() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    };

    static Block* make(std::string_view text) {
        if (text.empty()) return nullptr;
        // One allocation holds the header, the bytes and the NUL, hence the extra byte.
        void* mem = ::operator new(sizeof(Block) + text.size() + 1);
        // The count starts at 1 for the value being constructed.
        Block* b = new (mem) Block{{1}, text.size()};
        std::memcpy(b->data(), text.data(), text.size());
        b->data()[text.size()] = '\0';
        return b;
    }
    void retain() const noexcept {
        // A relaxed increment is enough because the caller's own reference keeps the block alive
        // meanwhile.
        if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept {
        // fetch_sub returning 1 means this was the last owner; acq_rel makes the other owners'
        // earlier accesses happen before the destruction.
        if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            block_->~Block();
            ::operator delete(block_);
        }
        // Cleared in every case, so a released or moved-from value reads as empty.
        block_ = nullptr;
    }

    Block* block_ = nullptr;
};

}  // namespace kelvara
