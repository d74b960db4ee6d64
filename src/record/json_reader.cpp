// JSON text to value tree. nlohmann's SAX parser reads the text and our handler builds the tree; a
// counting input iterator tells the handler how many bytes the parser has taken, from which node
// positions follow. When the text is not JSON, a scan of our own names the first fault with this
// reader's message and position (the parser's own messages and positions are not ours).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/json.hpp"
#include "record/number_text.hpp"
#include "record/repeated_keys.hpp"
#include "record/utf8.hpp"

namespace kelvara::record {

namespace {

// Byte offsets to positions: line = 1 + line feeds before the offset, column = bytes between the
// last line feed before the offset and the offset. Offsets are asked mostly in increasing order.
class LineIndex {
public:
    explicit LineIndex(std::string_view text) : text_(text) {}

    Position at(std::size_t offset) {
        if (offset < scanned_) {
            scanned_ = 0;
            line_ = 1;
            line_start_ = 0;
        }
        for (; scanned_ < offset; ++scanned_) {
            if (text_[scanned_] == '\n') {
                ++line_;
                line_start_ = scanned_ + 1;
            }
        }
        return Position{line_, static_cast<std::uint32_t>(offset - line_start_)};
    }

private:
    std::string_view text_;
    std::size_t scanned_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
};

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------------------------
// Fault finder: scans a text the way this reader defines JSON and returns the first fault, its
// message and the number of bytes consumed when it was found.

struct Fault {
    const char* message;
    std::size_t consumed;
};

class FaultFinder {
public:
    explicit FaultFinder(std::string_view text) : s_(text) {}

    std::optional<Fault> run() {
        if (!value()) return stopped_ ? std::nullopt : std::optional<Fault>(fault_);
        skip_ws();
        if (i_ < s_.size()) {
            peek_fault("trailing characters");
            return fault_;
        }
        return std::nullopt;
    }

    // The first fault found before the scan has read a whole value ending after the first `end`
    // bytes (none when it reads one there).
    std::optional<Fault> run_through(std::size_t end) {
        stop_ = end;
        return run();
    }

private:
    // Fault at the byte just looked at (counted as consumed), or at the end.
    bool peek_fault(const char* message) {
        fault_ = Fault{message, std::min(s_.size(), i_ + 1)};
        return false;
    }
    // Fault after the bytes consumed so far.
    bool fault(const char* message) {
        fault_ = Fault{message, i_};
        return false;
    }
    void skip_ws() {
        while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    }
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }

    bool value() {
        if (!scan_value()) return false;
        if (i_ != stop_) return true;
        stopped_ = true;
        return false;
    }

    bool scan_value() {
        skip_ws();
        if (at_end()) return peek_fault("EOF while parsing a value");
        switch (peek()) {
            case 'n': ++i_; return ident("ull");
            case 't': ++i_; return ident("rue");
            case 'f': ++i_; return ident("alse");
            case '-': ++i_; return number();
            case '"': ++i_; return string();
            case '[': return array();
            case '{': return object();
            default:
                if (is_digit(peek())) return number();
                return peek_fault("expected value");
        }
    }

    bool ident(std::string_view rest) {
        for (char c : rest) {
            if (at_end()) return fault("EOF while parsing a value");
            if (s_[i_++] != c) return fault("expected ident");
        }
        return true;
    }

    bool number() {
        std::size_t start = i_;
        if (start > 0 && s_[start - 1] == '-') --start;
        if (at_end()) return fault("EOF while parsing a value");
        char c = s_[i_++];
        if (c == '0') {
            if (!at_end() && is_digit(peek())) return peek_fault("invalid number");
        } else if (is_digit(c)) {
            while (!at_end() && is_digit(peek())) ++i_;
        } else {
            return fault("invalid number");
        }
        if (!at_end() && peek() == '.') {
            ++i_;
            if (at_end()) return peek_fault("EOF while parsing a value");
            if (!is_digit(peek())) return peek_fault("invalid number");
            while (!at_end() && is_digit(peek())) ++i_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            if (at_end()) return fault("EOF while parsing a value");
            if (!is_digit(s_[i_++])) return fault("invalid number");
            while (!at_end() && is_digit(peek())) ++i_;
        }
        if (overflows(s_.substr(start, i_ - start))) return fault("number out of range");
        return true;
    }

    // Whether a well-formed number is too large in magnitude for a double.
    static bool overflows(std::string_view text) {
        double x = 0;
        auto res = std::from_chars(text.data(), text.data() + text.size(), x);
        if (res.ec != std::errc::result_out_of_range) return false;
        // Out of range either way: too large, or too small (which reads as zero). Decide by the
        // decimal exponent of the first significant digit.
        std::size_t p = text.front() == '-' ? 1 : 0;
        long exp10 = 0;
        long first = 0;
        bool seen = false;
        long int_digits = 0;
        for (; p < text.size() && is_digit(text[p]); ++p, ++int_digits) {
            if (!seen && text[p] != '0') {
                seen = true;
                first = int_digits;
            }
        }
        long scale = 0;  // decimal exponent of the first significant digit, before the 'e' part
        if (seen) {
            scale = int_digits - first - 1;
        } else if (p < text.size() && text[p] == '.') {
            long k = 0;
            for (++p; p < text.size() && is_digit(text[p]); ++p) {
                ++k;
                if (!seen && text[p] != '0') {
                    seen = true;
                    scale = -k;
                }
            }
        }
        while (p < text.size() && text[p] != 'e' && text[p] != 'E') ++p;
        if (p < text.size()) {
            std::string_view e = text.substr(p + 1);
            bool neg = !e.empty() && e.front() == '-';
            if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
            for (char c : e) {
                exp10 = exp10 * 10 + (c - '0');
                if (exp10 > 100000) break;
            }
            if (neg) exp10 = -exp10;
        }
        return seen && scale + exp10 > 0;
    }

    bool string() {
        std::size_t start = i_;
        bool ascii = true;
        while (true) {
            if (at_end()) return fault("EOF while parsing a string");
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                if (!ascii && !is_utf8(s_.substr(start, i_ - 1 - start))) {
                    return fault("invalid unicode code point");
                }
                return true;
            }
            if (c == '\\') {
                ++i_;
                if (!escape()) return false;
                continue;
            }
            if (c < 0x20) {
                ++i_;
                return fault("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c >= 0x80) ascii = false;
            ++i_;
        }
    }

    bool escape() {
        if (at_end()) return fault("EOF while parsing a string");
        char c = s_[i_++];
        switch (c) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
            case 'u': break;
            default: return fault("invalid escape");
        }
        unsigned n = 0;
        if (!hex4(n)) return false;
        if (n >= 0xDC00 && n <= 0xDFFF) return fault("lone leading surrogate in hex escape");
        if (n < 0xD800 || n > 0xDBFF) return true;
        if (at_end()) return fault("EOF while parsing a string");
        if (s_[i_++] != '\\') return fault("unexpected end of hex escape");
        if (at_end()) return fault("EOF while parsing a string");
        if (s_[i_++] != 'u') return fault("unexpected end of hex escape");
        unsigned n2 = 0;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fault("lone leading surrogate in hex escape");
        return true;
    }

    bool hex4(unsigned& n) {
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return fault("EOF while parsing a string");
        }
        n = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            unsigned d = 0;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else ok = false;
            n = n * 16 + d;
        }
        return ok || fault("invalid escape");
    }

    bool enter() {
        if (++depth_ > kJsonMaxDepth) return peek_fault("recursion limit exceeded");
        ++i_;
        return true;
    }

    bool array() {
        if (!enter()) return false;
        bool first = true;
        while (true) {
            skip_ws();
            if (at_end()) return peek_fault("EOF while parsing a list");
            if (peek() == ']') break;
            if (!first) {
                if (peek() != ',') return peek_fault("expected `,` or `]`");
                ++i_;
                skip_ws();
                if (!at_end() && peek() == ']') return peek_fault("trailing comma");
            }
            first = false;
            if (!value()) return false;
        }
        ++i_;
        --depth_;
        return true;
    }

    bool object() {
        if (!enter()) return false;
        bool first = true;
        while (true) {
            skip_ws();
            if (at_end()) return peek_fault("EOF while parsing an object");
            if (peek() == '}') break;
            if (!first) {
                if (peek() != ',') return peek_fault("expected `,` or `}`");
                ++i_;
                skip_ws();
                if (at_end()) return peek_fault("EOF while parsing a value");
                if (peek() == '}') return peek_fault("trailing comma");
            }
            first = false;
            if (peek() != '"') return peek_fault("key must be a string");
            ++i_;
            if (!string()) return false;
            skip_ws();
            if (at_end()) return peek_fault("EOF while parsing an object");
            if (peek() != ':') return peek_fault("expected `:`");
            ++i_;
            if (!value()) return false;
        }
        ++i_;
        --depth_;
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t depth_ = 0;
    Fault fault_{"", 0};
    std::size_t stop_ = std::string_view::npos;
    bool stopped_ = false;
};

// ---------------------------------------------------------------------------------------------
// Tree building on the SAX interface.

// How many bytes the parser has pulled from the text, and whether it has looked past the end.
struct Consumption {
    std::size_t bytes = 0;
    bool past_end = false;
};

class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, Consumption* c) : p_(p), c_(c) {}

    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        ++c_->bytes;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
        bool same = a.p_ == b.p_;
        if (same && a.c_) a.c_->past_end = true;
        return same;
    }

private:
    const char* p_ = nullptr;
    Consumption* c_ = nullptr;
};

using json = nlohmann::json;

class TreeBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    TreeBuilder(std::string_view text, const Consumption& consumed, const StreamedItems* streamed,
                const RepeatedKeyRule& keys, const TopMemberCheck* check)
        : text_(text), consumed_(consumed), lines_(text), streamed_(streamed), keys_(keys), check_(check) {}

    bool null() { return scalar(Value::null(), consumed_.bytes); }
    bool boolean(bool b) { return scalar(Value::boolean(b), consumed_.bytes); }
    bool number_integer(number_integer_t n) {
        std::size_t end = number_end();
        if (n == 0) {
            // Only "-0" gets here (non-negative literals are unsigned): a float, as a reader of
            // numbers sees it.
            return scalar(Value::floating(-0.0, "-0"), end);
        }
        return scalar(Value::integer(n), end);
    }
    bool number_unsigned(number_unsigned_t n) { return scalar(Value::integer(n), number_end()); }
    bool number_float(number_float_t x, const string_t& raw) { return scalar(Value::floating(x, raw), number_end()); }
    bool string(string_t& s) { return scalar(Value::string(std::move(s)), consumed_.bytes); }
    bool binary(binary_t& b) { return scalar(Value::bytes(Value::Bytes(b.begin(), b.end())), consumed_.bytes); }

    bool key(string_t& k) {
        std::size_t end = consumed_.bytes;
        Value key = Value::string(std::move(k));
        place(key, value_begin(), end);
        prev_end_ = end;
        Frame& frame = stack_.back();
        if (keys_.keys == RepeatedKeys::RefusedBelowTop && stack_.size() > 1 &&
            frame.keys.repeated(key, std::span<const MapEntry>(entries_).subspan(frame.first)) &&
            keys_.refused(place_of_top(), key)) {
            error_ = repeated_key_error(key, path_to_top(), lines_.at(end));
            return false;
        }
        frame.key = std::move(key);
        return true;
    }

    bool start_object(std::size_t) { return open(Value::map()); }
    bool start_array(std::size_t) { return open(Value::sequence()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        parser_fault_ = Fault{"", position};
        parser_message_ = e.what();
        return false;
    }

    std::optional<ReadError> take_error() { return std::move(error_); }
    // The end (bytes through it) of the top-level member that the check refused, if it refused one.
    std::optional<std::size_t> refused_member_end() const { return refused_end_; }
    Value take_root() { return std::move(root_); }
    const std::string& parser_message() const { return parser_message_; }
    std::size_t parser_fault_position() const { return parser_fault_.consumed; }
    Position position_of(std::size_t offset) { return lines_.at(offset); }

private:
    // An open container; its members wait in `items_` or `entries_` (from `first` on) until it
    // closes, so that it is made once at its final size.
    struct Frame {
        Value container;
        Value key;
        Position begin;
        std::size_t first;
        std::size_t count = 0;     // the members added so far (a streamed sequence keeps none)
        RepeatedKeyFinder keys{};  // a map's keys, when repeated keys are refused
    };

    // The place of the innermost open container: the key or index of each open container's member
    // now being read.
    std::string path_to_top() const {
        std::string path;
        for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
            if (stack_[i].container.is_seq()) {
                append_index_step(path, stack_[i].count);
            } else {
                append_key_step(path, stack_[i].key);
            }
        }
        return path;
    }

    // The steps to the innermost open container, as path_to_top names them.
    std::vector<PlaceStep> place_of_top() const {
        std::vector<PlaceStep> place;
        for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
            if (stack_[i].container.is_seq()) {
                place.push_back(PlaceStep{nullptr, stack_[i].count});
            } else {
                place.push_back(PlaceStep{&stack_[i].key, 0});
            }
        }
        return place;
    }

    // A number's last byte: the parser reads one byte past a number unless the text ends there.
    std::size_t number_end() const { return consumed_.past_end ? consumed_.bytes : consumed_.bytes - 1; }

    // Where the value now being read starts: after blanks and one separator following the last token.
    std::size_t value_begin() const {
        std::size_t i = prev_end_;
        while (i < text_.size() && is_ws(text_[i])) ++i;
        if (i < text_.size() && (text_[i] == ',' || text_[i] == ':')) {
            ++i;
            while (i < text_.size() && is_ws(text_[i])) ++i;
        }
        return i;
    }

    void place(Value& v, std::size_t begin, std::size_t end) {
        Position b = lines_.at(begin);
        v.set_span(b, lines_.at(end));
        v.set_source(Source::Json);
    }

    bool scalar(Value v, std::size_t end) {
        place(v, value_begin(), end);
        prev_end_ = end;
        return add(std::move(v));
    }

    bool open(Value container) {
        Position begin = lines_.at(consumed_.bytes - 1);  // the bracket was the last byte taken
        prev_end_ = consumed_.bytes;
        if (stack_.size() >= kJsonMaxDepth) {
            error_ = ReadError("recursion limit exceeded", lines_.at(consumed_.bytes));
            return false;
        }
        const std::size_t first = container.is_seq() ? items_.size() : entries_.size();
        stack_.push_back(Frame{std::move(container), Value(), begin, first});
        if (in_streamed_sequence()) streamed_->sequence();
        return true;
    }

    // Whether the innermost open container is a sequence under the streamed key of the top-level map.
    bool in_streamed_sequence() const {
        if (streamed_ == nullptr || stack_.size() != 2) return false;
        const Frame& top = stack_[0];
        return top.container.is_map() && stack_[1].container.is_seq() && top.key.is_string() &&
               top.key.as_string() == streamed_->key;
    }

    bool close() {
        std::size_t end = consumed_.bytes;
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.container.is_seq()) {
            take_members(items_, frame.first, frame.container.items());
        } else {
            take_members(entries_, frame.first, frame.container.entries());
        }
        frame.container.set_span(frame.begin, lines_.at(end));
        frame.container.set_source(Source::Json);
        prev_end_ = end;
        return add(std::move(frame.container));
    }

    // Adds a value that ends after the first `prev_end_` bytes to its container; false when the
    // check refuses it as a member of the top-level container.
    bool add(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& top = stack_.back();
        const std::size_t index = top.count++;
        if (top.container.is_seq()) {
            if (in_streamed_sequence()) {
                streamed_->item(std::move(v));
                return true;
            }
            items_.push_back(std::move(v));
            return stack_.size() > 1 || checked(nullptr, index, items_.back());
        }
        entries_.push_back(MapEntry{std::move(top.key), std::move(v)});
        return stack_.size() > 1 || checked(&entries_.back().key, index, entries_.back().value);
    }

    bool checked(const Value* key, std::size_t index, const Value& value) {
        if (check_ == nullptr || !*check_) return true;
        std::optional<ReadError> refusal = (*check_)(key, index, value);
        if (!refusal) return true;
        error_ = std::move(refusal);
        refused_end_ = prev_end_;
        return false;
    }

    // Moves the members from `first` on out of `pending` into `members`, sized once.
    template <class T>
    static void take_members(std::vector<T>& pending, std::size_t first, std::vector<T>& members) {
        const auto from = pending.begin() + static_cast<std::ptrdiff_t>(first);
        members.reserve(pending.size() - first);
        std::move(from, pending.end(), std::back_inserter(members));
        pending.erase(from, pending.end());
    }

    std::string_view text_;
    const Consumption& consumed_;
    LineIndex lines_;
    std::vector<Frame> stack_;
    std::vector<Value> items_;       // members of the open sequences, innermost last
    std::vector<MapEntry> entries_;  // entries of the open maps, innermost last
    Value root_;
    const StreamedItems* streamed_;
    const RepeatedKeyRule& keys_;
    const TopMemberCheck* check_;
    std::size_t prev_end_ = 0;
    std::optional<ReadError> error_;
    std::optional<std::size_t> refused_end_;
    Fault parser_fault_{"", 0};
    std::string parser_message_;
};

ReadError syntax_fault(std::string_view text, const Fault& fault) {
    LineIndex lines(text);
    return ReadError(fault.message, lines.at(fault.consumed));
}

}  // namespace

std::optional<ReadError> json_syntax_fault(std::string_view text) {
    if (auto fault = FaultFinder(text).run()) return syntax_fault(text, *fault);
    return std::nullopt;
}

namespace {

std::expected<Value, ReadError> parse(std::string_view text, const StreamedItems* streamed, const RepeatedKeyRule& keys,
                                      const TopMemberCheck* check = nullptr) {
    // The parser would skip a byte-order mark; this reader does not take one.
    if (text.starts_with("\xEF\xBB\xBF")) {
        if (auto fault = FaultFinder(text).run()) return std::unexpected(syntax_fault(text, *fault));
    }
    Consumption consumed;
    TreeBuilder builder(text, consumed, streamed, keys, check);
    CountingIterator first(text.data(), &consumed);
    CountingIterator last(text.data() + text.size(), nullptr);
    bool ok = json::sax_parse(first, last, &builder, json::input_format_t::json, /*strict=*/true);
    // The parser takes a NUL byte for the end of the text; this reader does not (a NUL can stand
    // nowhere in JSON text, so the scan below always names a fault).
    if (ok && std::memchr(text.data(), '\0', text.size()) != nullptr) {
        if (auto fault = FaultFinder(text).run()) return std::unexpected(syntax_fault(text, *fault));
    }
    if (ok) return builder.take_root();
    if (auto err = builder.take_error()) {
        // The parser hands a number over before it has seen what follows (01 is 0, then 1): a
        // fault up to the refused member's end stands before the refusal.
        if (auto end = builder.refused_member_end()) {
            if (auto fault = FaultFinder(text).run_through(*end)) return std::unexpected(syntax_fault(text, *fault));
        }
        return std::unexpected(std::move(*err));
    }
    if (auto fault = FaultFinder(text).run()) return std::unexpected(syntax_fault(text, *fault));
    // The parser refused a text this reader's own scan accepts: report the parser's words.
    return std::unexpected(
        ReadError(builder.parser_message(), builder.position_of(builder.parser_fault_position())));
}

}  // namespace

std::expected<Value, ReadError> parse_json(std::string_view text) { return parse(text, nullptr, RepeatedKeys::Kept); }

std::expected<Value, ReadError> parse_json(std::string_view text, const RepeatedKeyRule& keys) {
    return parse(text, nullptr, keys);
}

std::expected<Value, ReadError> parse_json(std::string_view text, const StreamedItems& streamed,
                                           const RepeatedKeyRule& keys, const TopMemberCheck& check) {
    return parse(text, &streamed, keys, &check);
}

}  // namespace kelvara::record
