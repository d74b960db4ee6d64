// YAML text to value tree, built from yaml-cpp's parser events.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <istream>
#include <limits>
#include <optional>
#include <streambuf>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml-cpp/binary.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "record/utf8.hpp"
#include "record/number_text.hpp"
#include "record/repeated_keys.hpp"
#include "record/yaml.hpp"

namespace kelvara::record {

namespace {

// Alias expansion budget: nodes copied by aliases may number at most this floor plus this factor
// times the nodes written out in the document.
constexpr std::size_t kAliasFloor = 10'000;
constexpr std::size_t kAliasFactor = 100;

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// An input stream over a text that is not copied.
class ViewBuffer : public std::streambuf {
public:
    explicit ViewBuffer(std::string_view text) {
        char* p = const_cast<char*>(text.data());
        setg(p, p, p + text.size());
    }
};

Position position_of(const YAML::Mark& mark) {
    if (mark.is_null()) return Position{};
    return Position{static_cast<std::uint32_t>(mark.line + 1), static_cast<std::uint32_t>(mark.column + 1)};
}

// A YAML stream holds only printable characters: tab, line feed, carriage return, U+0020 to U+007E,
// NEL (U+0085), U+00A0 to U+D7FF, U+E000 to U+FFFD and U+10000 up. A text holding another (a NUL,
// another C0 control, DEL, a C1 control, U+FFFE, U+FFFF) is refused at the first, as the JSON reader
// refuses a control character, unless an error of its own stands before it: no value is read with
// the character kept, dropped or changed. Lines and columns count as the parser's marks do: lines
// end at a line feed, columns count bytes, a byte order mark before the text is not counted. An
// escape in a double-quoted scalar ("\x01") is no such character of the text.
constexpr std::string_view kControlRefused = "control characters are not allowed";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct RefusedCharacter {
    Position at;
    std::size_t offset = 0;  // its first byte
};

std::optional<RefusedCharacter> find_refused_character(std::string_view text) {
    const std::size_t start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    std::uint32_t line = 1, column = 1;
    for (std::size_t i = start; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
        bool refused = false;
        if (c < 0x20) {
            refused = c != '\t' && c != '\n' && c != '\r';
        } else if (c == 0x7F) {
            refused = true;
        } else if (c == 0xC2) {
            refused = next(1) >= 0x80 && next(1) <= 0x9F && next(1) != 0x85;  // C1 controls but NEL
        } else if (c == 0xEF) {
            refused = next(1) == 0xBF && (next(2) == 0xBE || next(2) == 0xBF);  // U+FFFE, U+FFFF
        }
        if (refused) return RefusedCharacter{Position{line, column}, i};
        if (c == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return std::nullopt;
}

std::optional<Position> first_refused_character(std::string_view text) {
    const auto found = find_refused_character(text);
    if (!found) return std::nullopt;
    return found->at;
}

bool at_or_after(Position p, Position limit) {
    return p.line > limit.line || (p.line == limit.line && p.column >= limit.column);
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!pred(c)) return false;
    }
    return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<U128> parse_radix(std::string_view digits, unsigned radix) {
    constexpr U128 kMax = ~static_cast<U128>(0);
    U128 n = 0;
    for (char c : digits) {
        unsigned d = is_dec(c) ? static_cast<unsigned>(c - '0')
                               : static_cast<unsigned>((c | 0x20) - 'a' + 10);
        if (n > (kMax - d) / radix) return std::nullopt;
        n = n * radix + d;
    }
    return n;
}

std::optional<Value> signed_integer(bool negative, U128 magnitude) {
    if (!negative) return Value::from_u128(magnitude);
    constexpr U128 kMinMagnitude = static_cast<U128>(1) << 127;
    if (magnitude > kMinMagnitude) return std::nullopt;
    return Value::from_i128(static_cast<I128>(static_cast<U128>(0) - magnitude));
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t int_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    bool point = i < s.size() && s[i] == '.';
    if (point) {
        ++i;
        while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
    }
    if (int_digits == 0 && (!point || frac_digits == 0)) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

double parse_core_float(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    double x = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), x);
    if (res.ec == std::errc::result_out_of_range) {
        // Too large reads as infinity, too small as zero.
        std::size_t e = s.find_first_of("eE");
        bool tiny = false;
        if (e != std::string_view::npos) {
            tiny = s.substr(e + 1).starts_with('-');
        } else {
            tiny = s.find_first_of("123456789") > s.find('.');
        }
        x = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return negative ? -x : x;
}

// The value of a plain scalar under the core schema.
Value resolve_plain(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::null();
    if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true);
    if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false);

    std::string_view body = s;
    bool negative = false;
    if (body.front() == '-' || body.front() == '+') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.starts_with("0x") && all_of(body.substr(2), is_hex)) {
        if (auto m = parse_radix(body.substr(2), 16)) {
            if (auto v = signed_integer(negative, *m)) return *v;
        }
    } else if (body.starts_with("0o") && all_of(body.substr(2), is_oct)) {
        if (auto m = parse_radix(body.substr(2), 8)) {
            if (auto v = signed_integer(negative, *m)) return *v;
        }
    } else if (all_of(body, is_dec)) {
        if (auto m = parse_radix(body, 10)) {
            if (auto v = signed_integer(negative, *m)) return *v;
        }
        return Value::floating(parse_core_float(s));
    }

    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        return Value::floating(negative ? -std::numeric_limits<double>::infinity()
                                        : std::numeric_limits<double>::infinity());
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::floating(std::numeric_limits<double>::quiet_NaN());
    if (is_core_float(s)) return Value::floating(parse_core_float(s));
    return Value::string(s);
}

// Thrown from the event handler to end the parse.
struct Stop {
    ReadError error;
};

// Texts taken from the document (scalars, keys, tags naming variants) must be UTF-8, as in the
// other readers.
void check_utf8(std::string_view text, const YAML::Mark& mark) {
    if (!is_utf8(text)) throw Stop{ReadError("invalid unicode code point", position_of(mark))};
}

// The content of a `!!binary` scalar: base64 digits, padding and the white space between them.
// Anything else is refused here, before the decoder sees it.
void check_base64(const std::string& text, const YAML::Mark& mark) {
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!ok) {
            ReadError error = ReadError::invalid_value(Unexpected::string(text), "base64 text");
            throw Stop{std::move(error.place(position_of(mark)))};
        }
    }
}

// The line of a text's first node, and where that line starts, when the node opens a flow
// collection (below).
std::optional<std::pair<std::size_t, std::uint32_t>> flow_root_line(std::string_view text);

// Put before a flow collection that stands first in a text, on its line, it makes the collection
// no key: its members are handed over as they are read.
constexpr std::string_view kDocumentMarker = "--- ";

// Whether two readings of one node hold the same: kinds, contents and plain texts (NaN is the same
// as NaN); positions are ignored.
bool same_reading(const Value& a, const Value& b) {
    if (a.kind() != b.kind() || a.is_plain_scalar() != b.is_plain_scalar() || a.raw_text() != b.raw_text()) return false;
    if (a.is_seq()) {
        return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end(), same_reading);
    }
    if (a.is_map()) {
        return std::equal(a.entries().begin(), a.entries().end(), b.entries().begin(), b.entries().end(),
                          [](const MapEntry& x, const MapEntry& y) {
                              return same_reading(x.key, y.key) && same_reading(x.value, y.value);
                          });
    }
    if (a.kind() == Kind::Float && std::isnan(a.as_double())) return std::isnan(b.as_double());
    return a == b;
}

// Columns of one line of the text read that stand `by` further right than in the text given.
struct Shift {
    std::uint32_t line = 0;
    std::uint32_t by = 0;
};

class TreeBuilder : public YAML::EventHandler {
public:
    TreeBuilder(const RepeatedKeyRule& keys, std::string_view text, std::optional<Position> refused_at,
                const TopMemberCheck& check, Shift shift = {})
        : keys_(keys), text_(text), refused_at_(refused_at), check_(check), shift_(shift) {}

    std::optional<Value> take_root() { return std::move(root_); }
    // Whether the parser has handed over the end of a collection that starts where the first node
    // of the text starts.
    bool first_closed() const { return first_closed_; }
    // Whether the parse was ended by the check's refusal.
    bool refused() const { return refused_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        reached(mark);
        Value v = Value::null();
        // A plain null keeps its text as written ("~", "null", "Null", "NULL", or empty), as the
        // other plain scalars do.
        v.set_plain_scalar(std::string(null_text(mark)));
        finish_scalar(std::move(v), mark, "", anchor);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        reached(mark);
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) {
            // An alias inside the node its anchor names would repeat without end.
            throw Stop{ReadError("recursion limit exceeded", position_of(mark))};
        }
        expanded_ += it->second.nodes;
        nodes_ += it->second.nodes;
        if (expanded_ > kAliasFloor + kAliasFactor * written_) {
            throw Stop{ReadError("repetition limit exceeded", position_of(mark))};
        }
        add(Value(it->second.value));
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& given) override {
        reached(mark);
        std::string repaired;
        if (!is_utf8(given)) {  // one scan of a valid scalar; the repair and its check on a fault only
            if (source_is_utf8()) repaired = escaped_breaks_as_utf8(given);
            check_utf8(repaired.empty() ? given : repaired, mark);
        }
        const std::string& text = repaired.empty() ? given : repaired;
        check_utf8(tag, mark);
        Value v;
        std::string_view t = tag;
        if (t == "?" || is_local_tag(tag)) {
            // A local tag names a variant; its scalar content is read as if untagged.
            v = resolve_plain(text);
            v.set_plain_scalar(text);
        } else if (t.starts_with(kCoreTag)) {
            std::string_view name = t.substr(kCoreTag.size());
            if (name == "binary") {
                check_base64(text, mark);
                auto bytes = YAML::DecodeBase64(text);
                v = Value::bytes(Value::Bytes(bytes.begin(), bytes.end()));
            } else if (name == "null" || name == "bool" || name == "int" || name == "float") {
                // A core type changes nothing of how the scalar reads: it is read as the plain
                // scalar its text is (`!!float 1` reads as 1, `!!null 1000` as 1000) and keeps that
                // text, for the readers that compare a scalar by its text.
                v = resolve_plain(text);
                v.set_plain_scalar(text);
            } else {
                v = Value::string(text);
            }
        } else {
            v = Value::string(text);
        }
        finish_scalar(std::move(v), mark, tag, anchor);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        reached(mark);
        open(Value::sequence(), mark, tag, anchor);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        reached(mark);
        open(Value::map(), mark, tag, anchor);
    }
    void OnMapEnd() override { close(); }

private:
    // Every event starts at its mark: one at or after the text's first refused character is not read.
    void reached(const YAML::Mark& mark) const {
        if (refused_at_ && !mark.is_null() && at_or_after(at(mark), *refused_at_)) {
            throw Stop{ReadError(std::string(kControlRefused), *refused_at_)};
        }
    }

    struct Frame {
        Value container;
        std::optional<Value> key;
        std::string tag;
        YAML::anchor_t anchor = 0;
        std::size_t nodes_before = 0;
        RepeatedKeyFinder keys{};  // a map's keys, when repeated keys are refused
        std::optional<Value> variant{};  // under a local tag: the variant's name, the key it stands under
    };

    // The place of the innermost open container: the key or index of each open container's member
    // now being read, and the variant that a local tag makes of a container, as the key its content
    // stands under.
    std::string path_to_top() const {
        std::string path;
        for (std::size_t i = 0; i < stack_.size(); ++i) {
            const Frame& f = stack_[i];
            if (f.variant) append_key_step(path, *f.variant);
            if (i + 1 == stack_.size()) break;
            if (f.container.is_seq()) {
                append_index_step(path, f.container.items().size());
            } else if (f.key) {
                append_key_step(path, *f.key);
            }
        }
        return path;
    }
    // The steps to the innermost open container, as path_to_top names them.
    std::vector<PlaceStep> place_of_top() const {
        std::vector<PlaceStep> place;
        for (std::size_t i = 0; i < stack_.size(); ++i) {
            const Frame& f = stack_[i];
            if (f.variant) place.push_back(PlaceStep{&*f.variant, 0});
            if (i + 1 == stack_.size()) break;
            if (f.container.is_seq()) {
                place.push_back(PlaceStep{nullptr, f.container.items().size()});
            } else {
                place.push_back(PlaceStep{f.key ? &*f.key : nullptr, 0});
            }
        }
        return place;
    }
    // Whether the innermost open container stands below the top-level value: in another container,
    // or as the content of a variant.
    bool top_is_nested() const { return stack_.size() > 1 || stack_.front().variant.has_value(); }
    struct Anchored {
        Value value;
        std::size_t nodes = 0;
    };

    bool source_is_utf8() {
        if (!source_is_utf8_) source_is_utf8_ = is_utf8(text_);
        return *source_is_utf8_;
    }

    // The parser writes the escapes \N (NEL) and \_ (no-break space) of a double-quoted scalar as
    // the single bytes 0x85 and 0xA0. In a text that is UTF-8 throughout, such a byte standing
    // where no UTF-8 sequence is can only come from one of them: it is written as its character.
    // Any other fault is left for the UTF-8 check.
    static std::string escaped_breaks_as_utf8(std::string_view text) {
        std::string out;
        out.reserve(text.size() + 8);
        while (auto fault = find_utf8_fault(text)) {
            const auto byte = static_cast<unsigned char>(text[fault->index]);
            if (byte != 0x85 && byte != 0xA0) break;
            out.append(text.substr(0, fault->index)).push_back('\xC2');
            out.push_back(static_cast<char>(byte));
            text.remove_prefix(fault->index + 1);
        }
        out.append(text);
        return out;
    }

    // The text of the plain null whose event has this mark. The parser hands over a null word
    // ("~", "null", "Null", "NULL") at its mark, behind the node's anchor if it has one; a node
    // left empty has the mark of whatever follows it, which may be the next entry's key, a null
    // word followed by ": ". Its text is empty.
    std::string_view null_text(const YAML::Mark& mark) const {
        if (mark.is_null() || mark.pos < 0) return {};
        const std::size_t bom = text_.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
        std::size_t i = bom + static_cast<std::size_t>(mark.pos);
        const auto blank = [this](std::size_t k) {
            return k >= text_.size() || text_[k] == ' ' || text_[k] == '\t' || text_[k] == '\r' || text_[k] == '\n';
        };
        if (i < text_.size() && text_[i] == '&') {
            while (!blank(i)) ++i;
            while (i < text_.size()) {
                if (text_[i] == '#') {
                    while (i < text_.size() && text_[i] != '\n') ++i;
                } else if (blank(i)) {
                    ++i;
                } else {
                    break;
                }
            }
        }
        const bool key = !stack_.empty() && stack_.back().container.is_map() && !stack_.back().key;
        for (std::string_view word : {"~", "null", "Null", "NULL"}) {
            if (text_.substr(std::min(i, text_.size())).substr(0, word.size()) != word) continue;
            std::size_t end = i + word.size();
            const bool ended = blank(end) || text_[end] == ',' || text_[end] == ']' || text_[end] == '}';
            while (end < text_.size() && (text_[end] == ' ' || text_[end] == '\t')) ++end;
            const bool before_colon = end < text_.size() && text_[end] == ':' && (blank(end + 1) || text_[end + 1] == ',');
            if (key) return ended || before_colon ? word : std::string_view();
            return ended && !before_colon ? word : std::string_view();
        }
        return {};
    }

    // A mark's position in the text given.
    Position at(const YAML::Mark& mark) const {
        Position p = position_of(mark);
        if (p.line == shift_.line && p.column > shift_.by) p.column -= shift_.by;
        return p;
    }

    void stamp(Value& v, const YAML::Mark& mark) const {
        Position p = at(mark);
        v.set_span(p, p);
        v.set_source(Source::Yaml);
    }

    static bool is_local_tag(const std::string& tag) { return tag.size() >= 2 && tag[0] == '!' && tag[1] != '!'; }

    // A local tag "!Name" makes the node the content of the variant Name.
    static Value apply_tag(Value v, const std::string& tag) {
        if (!is_local_tag(tag)) return v;
        Value wrapper = Value::map();
        Value key = Value::string(tag.substr(1));
        key.set_span(v.begin(), v.end());
        key.set_source(Source::Yaml);
        wrapper.set_span(v.begin(), v.end());
        wrapper.set_source(Source::Yaml);
        wrapper.insert(std::move(key), std::move(v));
        return wrapper;
    }

    void finish_scalar(Value v, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
        stamp(v, mark);
        ++written_;
        ++nodes_;
        v = apply_tag(std::move(v), tag);
        if (anchor) anchors_[anchor] = Anchored{v, 1};
        add(std::move(v));
    }

    void open(Value container, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
        if (stack_.size() >= kYamlMaxDepth) throw Stop{ReadError("recursion limit exceeded", position_of(mark))};
        check_utf8(tag, mark);
        stamp(container, mark);
        if (written_ == 0) first_begin_ = container.begin();
        ++written_;
        std::optional<Value> variant;
        if (is_local_tag(tag)) variant = Value::string(tag.substr(1));
        stack_.push_back(Frame{std::move(container), std::nullopt, tag, anchor, nodes_, {}, std::move(variant)});
        ++nodes_;
    }

    void close() {
        if (held_refusal_ && stack_.size() == 2) throw Stop{std::move(*held_refusal_)};
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.container.begin() == first_begin_) first_closed_ = true;
        Value v = apply_tag(std::move(frame.container), frame.tag);
        if (frame.anchor) anchors_[frame.anchor] = Anchored{v, nodes_ - frame.nodes_before};
        add(std::move(v));
    }

    void add(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return;
        }
        Frame& top = stack_.back();
        if (top.container.is_seq()) {
            top.container.push(std::move(v));
            if (checked_here()) check(nullptr, top.container.items().size() - 1, top.container.items().back());
        } else if (!top.key) {
            if (keys_.keys == RepeatedKeys::RefusedBelowTop && top_is_nested() &&
                top.keys.repeated(v, top.container.entries()) && keys_.refused(place_of_top(), v)) {
                ReadError refusal = repeated_key_error(v, path_to_top(), v.begin());
                if (!first_taken_for_key()) throw Stop{std::move(refusal)};
                // The text's first collection, read as a key: if the text ends inside it, it is the
                // top-level container, whose keys are not this reader's to refuse, and the text is
                // refused for the collection left open. If it closes, it is a key, and the refusal
                // is thrown at its end.
                if (!held_refusal_) held_refusal_ = std::move(refusal);
            }
            top.key = std::move(v);
        } else {
            top.container.insert(std::move(*top.key), std::move(v));
            top.key.reset();
            if (checked_here()) {
                const MapEntry& entry = top.container.entries().back();
                check(&entry.key, top.container.entries().size() - 1, entry.value);
            }
        }
    }

    // Whether the innermost open container is the text's first node, a flow collection that the
    // parser reads as the first key of a block mapping (before its end it cannot tell it from the
    // top-level container).
    bool first_taken_for_key() const {
        return stack_.size() == 2 && stack_[0].container.is_map() && !stack_[0].key &&
               stack_[0].container.entries().empty() && stack_[1].container.begin() == stack_[0].container.begin() &&
               flow_root_line(text_).has_value();
    }

    // Whether the innermost open container is the top-level one, checked member by member (not the
    // content of a variant named by a local tag).
    bool checked_here() const { return check_ && stack_.size() == 1 && !is_local_tag(stack_.front().tag); }

    void check(const Value* key, std::size_t index, const Value& value) {
        std::optional<ReadError> refusal = check_(key, index, value);
        if (!refusal) return;
        // A member that holds the text's refused character is not read: the character is refused
        // where it stands, as in any other value. The refusal of a member that ends before it stands.
        if (refused_at_ && !ends_before_refused_character(key, index, value)) {
            throw Stop{ReadError(std::string(kControlRefused), *refused_at_)};
        }
        refused_ = true;
        throw Stop{std::move(*refusal)};
    }

    // Whether a member of the top-level container ends before the text's refused character: read
    // from the text cut before that character, the container holds the same member, read whole.
    // (Only on the way to an error: a text with such a character is refused either way.)
    bool ends_before_refused_character(const Value* key, std::size_t index, const Value& value) const {
        const auto refused = find_refused_character(text_);
        if (!refused) return true;
        std::string cut(text_.substr(0, refused->offset));
        if (const auto root = flow_root_line(cut)) cut.insert(root->first, kDocumentMarker);
        std::optional<MapEntry> member;  // a sequence's item with a null key
        const TopMemberCheck take = [&](const Value* k, std::size_t i, const Value& v) -> std::optional<ReadError> {
            if (i == index && (k == nullptr) == (key == nullptr)) member = MapEntry{k ? *k : Value::null(), v};
            return std::nullopt;
        };
        ViewBuffer buffer(cut);
        std::istream in(&buffer);
        TreeBuilder builder(keys_, cut, std::nullopt, take);
        try {
            YAML::Parser parser(in);
            parser.HandleNextDocument(builder);
        } catch (const Stop&) {
        } catch (const YAML::Exception&) {
        }
        return member && (key == nullptr || same_reading(member->key, *key)) && same_reading(member->value, value);
    }

    const RepeatedKeyRule& keys_;
    std::string_view text_;  // the text the parser reads, its marks' positions
    std::optional<bool> source_is_utf8_;
    std::optional<Position> refused_at_;
    const TopMemberCheck& check_;
    Shift shift_;
    bool refused_ = false;
    std::optional<Position> first_begin_;
    bool first_closed_ = false;
    std::optional<ReadError> held_refusal_;  // a key repeated in the first node read as a key (above)
    std::vector<Frame> stack_;
    std::optional<Value> root_;
    std::unordered_map<YAML::anchor_t, Anchored> anchors_;
    std::size_t nodes_ = 0;     // nodes in the tree, copies made by aliases included
    std::size_t written_ = 0;   // nodes written out in the text
    std::size_t expanded_ = 0;  // nodes copied by aliases
};

// Ends the parse as soon as a second document begins.
class SecondDocument : public YAML::EventHandler {
public:
    struct Found {};
    void OnDocumentStart(const YAML::Mark&) override { throw Found{}; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// The line of a text's first node, and where that line starts, when the node opens a flow
// collection; none when anything else comes first (a directive, a document marker, an anchor, a
// tag, a scalar).
std::optional<std::pair<std::size_t, std::uint32_t>> flow_root_line(std::string_view text) {
    std::size_t line_start = 0;
    std::uint32_t line = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            line_start = i + 1;
            ++line;
        } else if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c != ' ' && c != '\t' && c != '\r') {
            if (c != '{' && c != '[') return std::nullopt;
            return std::pair{line_start, line};
        }
    }
    return std::nullopt;
}

// A flow collection standing first in a text could still be the key of a mapping until the scanner
// has passed its end, so the parser hands over none of its members before a fault inside it (or
// takes it for a key when the text ends inside it). Unless it ended, it is no key: read
// again behind a document marker on its line, where it cannot be a key, its members before the
// fault are handed over and checked as they come: the check's refusal of one of them, told at its
// place in the text given, stands before the fault.
std::optional<ReadError> refusal_before_fault(std::string_view text, const RepeatedKeyRule& keys,
                                              std::optional<Position> refused_at, const TopMemberCheckMaker& checks) {
    const auto root = flow_root_line(text);
    if (!root) return std::nullopt;
    // A new check: nothing the first reading handed over counts in this one.
    const TopMemberCheck check = checks();
    std::string marked;
    marked.reserve(text.size() + kDocumentMarker.size());
    marked.append(text.substr(0, root->first)).append(kDocumentMarker).append(text.substr(root->first));
    ViewBuffer buffer(marked);
    std::istream in(&buffer);
    TreeBuilder builder(keys, marked, refused_at, check,
                        Shift{root->second, static_cast<std::uint32_t>(kDocumentMarker.size())});
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(builder);
    } catch (const Stop& stop) {
        if (builder.refused()) return stop.error;
    } catch (const YAML::Exception&) {
    }
    return std::nullopt;
}

}  // namespace

std::expected<YamlDocument, ReadError> parse_yaml_document(std::string_view text, const RepeatedKeyRule& keys,
                                                            const TopMemberCheckMaker& checks) {
    ViewBuffer buffer(text);
    std::istream in(&buffer);
    const std::optional<Position> refused_at = first_refused_character(text);
    const TopMemberCheck check = checks ? checks() : TopMemberCheck{};
    TreeBuilder builder(keys, text, refused_at, check);
    try {
        YAML::Parser parser(in);
        const bool document = parser.HandleNextDocument(builder);
        // No error stood before the refused character.
        if (refused_at) return std::unexpected(ReadError(std::string(kControlRefused), *refused_at));
        if (!document) {
            Value empty = Value::null();
            empty.mark_empty_document();
            empty.set_source(Source::Yaml);
            return YamlDocument{std::move(empty), std::nullopt};
        }
        std::optional<ReadError> more;
        try {
            SecondDocument probe;
            if (parser.HandleNextDocument(probe)) throw SecondDocument::Found{};
        } catch (const SecondDocument::Found&) {
            ReadError error("deserializing from YAML containing more than one document is not supported",
                            ReadError::Category::Syntax);
            more = std::move(error.unplaced());
        }
        std::optional<Value> root = builder.take_root();
        if (!root) root = Value::null();
        return YamlDocument{std::move(*root), std::move(more)};
    } catch (const Stop& stop) {
        return std::unexpected(stop.error);
    } catch (const YAML::Exception& e) {
        if (checks && !builder.first_closed()) {
            if (auto refusal = refusal_before_fault(text, keys, refused_at, checks)) {
                return std::unexpected(std::move(*refusal));
            }
        }
        if (refused_at && (e.mark.is_null() || at_or_after(position_of(e.mark), *refused_at))) {
            return std::unexpected(ReadError(std::string(kControlRefused), *refused_at));
        }
        return std::unexpected(ReadError(e.msg, position_of(e.mark)));
    }
}

std::expected<Value, ReadError> parse_yaml(std::string_view text, const RepeatedKeyRule& keys) {
    auto document = parse_yaml_document(text, keys);
    if (!document) return std::unexpected(std::move(document.error()));
    if (document->more_documents) return std::unexpected(std::move(*document->more_documents));
    return std::move(document->root);
}

}  // namespace kelvara::record
