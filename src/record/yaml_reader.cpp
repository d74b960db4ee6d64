// YAML text to value tree, built from libyaml's event parser.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml.h>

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

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A YAML stream holds only printable characters: tab, line feed, carriage return, U+0020 to U+007E,
// NEL (U+0085), U+00A0 to U+D7FF, U+E000 to U+FFFD and U+10000 up, written in UTF-8. A text holding
// another character (a NUL, another C0 control, DEL, a C1 control, U+FFFE, U+FFFF) is refused at the
// first, as the JSON reader refuses a control character, and a text that is not UTF-8 at its first
// fault; unless an error of the text stands before it. No value is read with the character kept,
// dropped or changed. An escape in a double-quoted scalar ("\x01") is no such character of the text.
constexpr std::string_view kControlRefused = "control characters are not allowed";
constexpr std::string_view kNotUnicode = "invalid unicode code point";

// The first byte of the first character a YAML text may not hold, and whether it breaks UTF-8.
struct RefusedCharacter {
    std::size_t offset = 0;
    bool not_utf8 = false;
};

std::optional<RefusedCharacter> find_refused_character(std::string_view text) {
    const auto fault = find_utf8_fault(text);
    const std::size_t end = fault ? fault->index : text.size();
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) continue;  // the common case first
        const auto next = [&](std::size_t k) { return i + k < end ? static_cast<unsigned char>(text[i + k]) : 0; };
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
        if (refused) return RefusedCharacter{i, false};
    }
    if (fault) return RefusedCharacter{fault->index, true};
    return std::nullopt;
}

// Places in the text the parser reads: its marks count characters from the start of the text (a
// byte order mark before it not counted); the reader's places are lines that end at a line feed and
// columns that count bytes, both from 1. A cursor walks the text from one mark to the next, so that
// a reading costs one walk of the text, whatever the number of marks.
class Places {
public:
    explicit Places(std::string_view text) : text_(text) {}

    std::size_t byte_of(std::size_t chars) {
        move_to(chars);
        return byte_;
    }

    Position at(std::size_t chars) {
        move_to(chars);
        return Position{line_, static_cast<std::uint32_t>(byte_ - line_start_ + 1)};
    }

    // The place of a byte of the text, and the number of characters before it.
    std::pair<Position, std::size_t> at_byte(std::size_t offset) {
        while (byte_ < offset) step_forward();
        while (byte_ > offset) step_back();
        return {Position{line_, static_cast<std::uint32_t>(byte_ - line_start_ + 1)}, chars_};
    }

private:
    void move_to(std::size_t chars) {
        while (chars_ < chars && byte_ < text_.size()) step_forward();
        while (chars_ > chars) step_back();
    }

    void step_forward() {
        const auto c = static_cast<unsigned char>(text_[byte_]);
        std::size_t width = 1;
        if (c >= 0xF0) {
            width = 4;
        } else if (c >= 0xE0) {
            width = 3;
        } else if (c >= 0xC0) {
            width = 2;
        }
        if (c == '\n') {
            ++line_;
            line_start_ = byte_ + 1;
        }
        byte_ = std::min(byte_ + width, text_.size());
        ++chars_;
    }

    void step_back() {
        do {
            --byte_;
        } while (byte_ > 0 && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80);
        --chars_;
        if (text_[byte_] == '\n') {
            --line_;
            const std::size_t before = text_.substr(0, byte_).rfind('\n');
            line_start_ = before == std::string_view::npos ? 0 : before + 1;
        }
    }

    std::string_view text_;
    std::size_t byte_ = 0;
    std::size_t chars_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
};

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


// The bytes of a `!!binary` scalar's base64 content: groups of four digits, padding and blanks
// skipped; a group left incomplete at the end gives nothing.
Value::Bytes decode_base64(std::string_view text) {
    const auto digit = [](char c) -> unsigned {
        if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
        if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
        if (c == '+') return 62;
        if (c == '/') return 63;
        return 0;  // padding
    };
    Value::Bytes out;
    out.reserve(text.size() / 4 * 3);
    char group[4];
    std::size_t n = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        group[n++] = c;
        if (n < 4) continue;
        n = 0;
        const unsigned value = digit(group[0]) << 18 | digit(group[1]) << 12 | digit(group[2]) << 6 | digit(group[3]);
        out.push_back(static_cast<std::uint8_t>(value >> 16));
        if (group[2] != '=') out.push_back(static_cast<std::uint8_t>(value >> 8));
        if (group[3] != '=') out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

// Thrown inside a reading to end it.
struct Stop {
    ReadError error;
};

// Where the parser's input ends before the text does, and what reaching that place means: the
// text's refused character, or a fault of the text that a reading before it stands at.
struct Cut {
    enum class Kind : std::uint8_t { Control, NotUnicode, Fault };

    std::size_t bytes = 0;
    std::size_t chars = std::numeric_limits<std::size_t>::max();  // none: the text is read whole
    Position at{};
    Kind kind = Kind::Control;
    std::optional<ReadError> fault{};

    // The refusal of a reading that reaches the cut.
    ReadError refusal() const {
        switch (kind) {
            case Kind::Control: return ReadError(std::string(kControlRefused), at);
            case Kind::NotUnicode: return ReadError(std::string(kNotUnicode), at);
            case Kind::Fault: break;
        }
        return *fault;
    }
};

// How a reading ended without a document.
struct Fault {
    ReadError error;
    std::optional<std::size_t> syntax_at{};  // a syntax fault: its mark, in characters
    // A fault the scanner met while it held the tokens before it back (it does until it knows
    // whether a node starts a key): the mark of the token it was reading, and of the first token held.
    struct Held {
        std::size_t token = 0;
        std::size_t first = 0;
    };
    std::optional<Held> held{};
};

// libyaml's event parser over one text, with its events released as they are taken.
class EventParser {
public:
    explicit EventParser(std::string_view input) {
        if (yaml_parser_initialize(&parser_) == 0) throw std::bad_alloc();
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~EventParser() { yaml_parser_delete(&parser_); }
    EventParser(const EventParser&) = delete;
    EventParser& operator=(const EventParser&) = delete;

    class Event {
    public:
        Event() { std::memset(&event_, 0, sizeof event_); }
        ~Event() { yaml_event_delete(&event_); }
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;
        const yaml_event_t& operator*() const { return event_; }
        const yaml_event_t* operator->() const { return &event_; }

    private:
        friend class EventParser;
        yaml_event_t event_;
    };

    // The next event, or false on a fault (then `state()` tells it).
    bool next(Event& event) {
        yaml_event_delete(&event.event_);
        return yaml_parser_parse(&parser_, &event.event_) != 0;
    }
    const yaml_parser_t& state() const { return parser_; }

private:
    yaml_parser_t parser_;
};

std::string_view text_of(const yaml_char_t* s) {
    return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// The content of a `!!binary` scalar: base64 digits, padding and the white space between them.
// Anything else is refused here, before the decoder sees it.
void check_base64(std::string_view text, Position at) {
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!ok) {
            ReadError error = ReadError::invalid_value(Unexpected::string(text), "base64 text");
            throw Stop{std::move(error.place(at))};
        }
    }
}

bool is_local_tag(std::string_view tag) { return tag.size() >= 2 && tag[0] == '!' && tag[1] != '!'; }

// One reading of a text (up to its cut) into a tree, event by event.
class TreeReader {
public:
    TreeReader(std::string_view text, const Cut& cut, const RepeatedKeyRule& keys, const TopMemberCheck& check)
        : text_(text), places_(text), cut_(cut), keys_(keys), check_(check) {}

    std::expected<YamlDocument, Fault> read() {
        try {
            return read_events();
        } catch (Stop& stop) {
            return std::unexpected(Fault{std::move(stop.error)});
        }
    }

private:
    struct Frame {
        Value container;
        std::optional<Value> key;
        std::string tag;
        std::string anchor;
        std::size_t nodes_before = 0;
        RepeatedKeyFinder keys{};  // a map's keys, when repeated keys are refused
        std::optional<Value> variant{};  // under a local tag: the variant's name, the key it stands under
    };
    struct Anchored {
        Value value;
        std::size_t nodes = 0;
    };

    std::expected<YamlDocument, Fault> read_events() {
        EventParser parser(text_.substr(0, cut_.bytes));
        EventParser::Event event;
        for (;;) {
            if (!parser.next(event)) return std::unexpected(fault_of(parser.state()));
            reached(*event);
            switch (event->type) {
                case YAML_STREAM_END_EVENT: {
                    Value empty = Value::null();
                    empty.mark_empty_document();
                    empty.set_source(Source::Yaml);
                    return YamlDocument{std::move(empty), std::nullopt};
                }
                case YAML_DOCUMENT_END_EVENT: {
                    std::optional<ReadError> more;
                    if (!parser.next(event)) return std::unexpected(fault_of(parser.state()));
                    reached(*event);
                    if (event->type == YAML_DOCUMENT_START_EVENT) {
                        ReadError error("deserializing from YAML containing more than one document is not supported",
                                        ReadError::Category::Syntax);
                        more = std::move(error.unplaced());
                    }
                    Value root = root_ ? std::move(*root_) : Value::null();
                    return YamlDocument{std::move(root), std::move(more)};
                }
                case YAML_SCALAR_EVENT: on_scalar(*event); break;
                case YAML_ALIAS_EVENT: on_alias(*event); break;
                case YAML_SEQUENCE_START_EVENT:
                    open(Value::sequence(), *event, event->data.sequence_start.tag, event->data.sequence_start.anchor);
                    break;
                case YAML_MAPPING_START_EVENT:
                    open(Value::map(), *event, event->data.mapping_start.tag, event->data.mapping_start.anchor);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: close(); break;
                default: break;  // the stream's and the document's start
            }
        }
    }

    // An event that reaches the cut is not read: what it holds may go on behind it.
    void reached(const yaml_event_t& event) {
        if (event.type == YAML_STREAM_START_EVENT || event.end_mark.index < cut_.chars) return;
        throw Stop{cut_.refusal()};
    }

    Fault fault_of(const yaml_parser_t& parser) {
        const std::string problem = parser.problem != nullptr ? parser.problem : "syntax error";
        switch (parser.error) {
            case YAML_SCANNER_ERROR:
            case YAML_PARSER_ERROR: {
                const std::size_t at = parser.problem_mark.index;
                if (at >= cut_.chars) return Fault{cut_.refusal()};
                Fault fault{ReadError(problem, places_.at(at))};
                if (parser.error == YAML_SCANNER_ERROR && parser.tokens.head != parser.tokens.tail) {
                    // The token being read starts where the scanner's context does (the start of a
                    // quoted scalar, say), or at the fault when it has none.
                    const std::size_t token = std::min(at, parser.context != nullptr ? parser.context_mark.index : at);
                    fault.held = Fault::Held{token, parser.tokens.head->start_mark.index};
                } else {
                    fault.syntax_at = at;
                }
                return fault;
            }
            case YAML_READER_ERROR:  // not met: the text given to the parser is checked first
                return Fault{ReadError(problem, places_.at_byte(parser.problem_offset).first)};
            default: throw std::bad_alloc();
        }
    }

    void on_scalar(const yaml_event_t& event) {
        const auto& scalar = event.data.scalar;
        const Position at = places_.at(event.start_mark.index);
        const std::string_view tag = text_of(scalar.tag);
        std::string text(reinterpret_cast<const char*>(scalar.value), scalar.length);
        Value v;
        const bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if ((scalar.tag == nullptr && plain) || is_local_tag(tag)) {
            // A local tag names a variant; its scalar content is read as if untagged.
            v = resolve_plain(text);
            v.set_plain_scalar(std::move(text));
        } else if (tag.starts_with(kCoreTag)) {
            const std::string_view name = tag.substr(kCoreTag.size());
            if (name == "binary") {
                check_base64(text, at);
                v = Value::bytes(decode_base64(text));
            } else if (name == "null" || name == "bool" || name == "int" || name == "float") {
                // A core type changes nothing of how the scalar reads: it is read as the plain
                // scalar its text is (`!!float 1` reads as 1, `!!null 1000` as 1000) and keeps that
                // text, for the readers that compare a scalar by its text.
                v = resolve_plain(text);
                v.set_plain_scalar(std::move(text));
            } else {
                v = Value::string(std::move(text));
            }
        } else {
            v = Value::string(std::move(text));
        }
        stamp(v, at);
        ++written_;
        ++nodes_;
        v = apply_tag(std::move(v), tag);
        if (scalar.anchor != nullptr) anchors_[std::string(text_of(scalar.anchor))] = Anchored{v, 1};
        add(std::move(v));
    }

    void on_alias(const yaml_event_t& event) {
        const Position at = places_.at(event.start_mark.index);
        const std::string_view name = text_of(event.data.alias.anchor);
        // An alias inside the node its anchor names would repeat without end.
        for (const Frame& frame : stack_) {
            if (frame.anchor == name) throw Stop{ReadError("recursion limit exceeded", at)};
        }
        auto it = anchors_.find(std::string(name));
        if (it == anchors_.end()) throw Stop{ReadError(fmt_unknown_anchor(name), at)};
        expanded_ += it->second.nodes;
        nodes_ += it->second.nodes;
        if (expanded_ > kAliasFloor + kAliasFactor * written_) {
            throw Stop{ReadError("repetition limit exceeded", at)};
        }
        add(Value(it->second.value));
    }

    static std::string fmt_unknown_anchor(std::string_view name) {
        return "found undefined alias *" + std::string(name);
    }

    void open(Value container, const yaml_event_t& event, const yaml_char_t* tag_text, const yaml_char_t* anchor) {
        const Position at = places_.at(event.start_mark.index);
        if (stack_.size() >= kYamlMaxDepth) throw Stop{ReadError("recursion limit exceeded", at)};
        const std::string_view tag = text_of(tag_text);
        stamp(container, at);
        ++written_;
        std::optional<Value> variant;
        if (is_local_tag(tag)) variant = Value::string(std::string(tag.substr(1)));
        stack_.push_back(Frame{std::move(container), std::nullopt, std::string(tag), std::string(text_of(anchor)),
                               nodes_, {}, std::move(variant)});
        ++nodes_;
    }

    void close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        Value v = apply_tag(std::move(frame.container), frame.tag);
        if (!frame.anchor.empty()) anchors_[frame.anchor] = Anchored{v, nodes_ - frame.nodes_before};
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
                throw Stop{repeated_key_error(v, path_to_top(), v.begin())};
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

    // Whether the innermost open container is the top-level one, checked member by member (not the
    // content of a variant named by a local tag).
    bool checked_here() const { return check_ && stack_.size() == 1 && !is_local_tag(stack_.front().tag); }

    void check(const Value* key, std::size_t index, const Value& value) {
        if (std::optional<ReadError> refusal = check_(key, index, value)) throw Stop{std::move(*refusal)};
    }

    // The place of the innermost open container: the key or index of each open container's member
    // now being read, and the variant that a local tag makes of a container, as the key its content
    // stands under. A container read as a key has no place of its own beyond its parent's.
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

    static void stamp(Value& v, Position at) {
        v.set_span(at, at);
        v.set_source(Source::Yaml);
    }

    // A local tag "!Name" makes the node the content of the variant Name.
    static Value apply_tag(Value v, std::string_view tag) {
        if (!is_local_tag(tag)) return v;
        Value wrapper = Value::map();
        Value key = Value::string(std::string(tag.substr(1)));
        key.set_span(v.begin(), v.end());
        key.set_source(Source::Yaml);
        wrapper.set_span(v.begin(), v.end());
        wrapper.set_source(Source::Yaml);
        wrapper.insert(std::move(key), std::move(v));
        return wrapper;
    }

    std::string_view text_;
    Places places_;
    const Cut& cut_;
    const RepeatedKeyRule& keys_;
    const TopMemberCheck& check_;
    std::vector<Frame> stack_;
    std::optional<Value> root_;
    std::unordered_map<std::string, Anchored> anchors_;
    std::size_t nodes_ = 0;     // nodes in the tree, copies made by aliases included
    std::size_t written_ = 0;   // nodes written out in the text
    std::size_t expanded_ = 0;  // nodes copied by aliases
};

}  // namespace

std::expected<YamlDocument, ReadError> parse_yaml_document(std::string_view text, const RepeatedKeyRule& keys,
                                                            const TopMemberCheckMaker& checks) {
    // A byte order mark before the text is no part of it: places count from behind it.
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    Places places(text);
    Cut cut{.bytes = text.size()};
    if (const auto refused = find_refused_character(text)) {
        const auto [at, chars] = places.at_byte(refused->offset);
        cut = Cut{refused->offset, chars, at, refused->not_utf8 ? Cut::Kind::NotUnicode : Cut::Kind::Control};
    }
    const TopMemberCheck check = checks ? checks() : TopMemberCheck{};
    auto read = TreeReader(text, cut, keys, check).read();
    if (read) return std::move(*read);
    Fault& fault = read.error();
    if (!fault.held) return std::unexpected(std::move(fault.error));

    // The scanner met the fault while it held back the tokens before it, which the reading never
    // saw. The text before the token it was reading is read again, up to that token: a refusal of a
    // node before it, or a fault of the text that stands after the first token held (one that does
    // not depend on whether that token starts a key), stands first. The check is new: the first
    // reading handed it nothing.
    const Fault::Held held = *fault.held;
    const Cut at_fault{places.byte_of(held.token), held.token, places.at(held.token), Cut::Kind::Fault, fault.error};
    const TopMemberCheck again_check = checks ? checks() : TopMemberCheck{};
    auto again = TreeReader(text, at_fault, keys, again_check).read();
    if (!again) {
        Fault& before = again.error();
        if (!before.syntax_at || *before.syntax_at > held.first) return std::unexpected(std::move(before.error));
    }
    return std::unexpected(std::move(fault.error));
}

std::expected<Value, ReadError> parse_yaml(std::string_view text, const RepeatedKeyRule& keys) {
    auto document = parse_yaml_document(text, keys);
    if (!document) return std::unexpected(std::move(document.error()));
    if (document->more_documents) return std::unexpected(std::move(*document->more_documents));
    return std::move(document->root);
}

}  // namespace kelvara::record
