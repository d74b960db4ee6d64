// The data-source configuration: the input as a TOML document (`parse_data_source`, read only). A
// document that reads is rendered (`redacted_debug`, `url_with_api_key`): the rendering must not
// depend on the API keys (they are redacted), so the same source with other keys renders the same.
// A refused document's report must have its shape: position, excerpt, reason.
//
// Then a known key is planted as a value in a document made of the input: the first byte chooses
// the quotes (basic, literal, multi-line basic, multi-line literal) and whether the value is an
// array's first element; the rest, cut at its first NUL byte, is the text before and after
// "= <quote>KEY<quote>". Wherever the text around it leaves the key (a value, inside another
// string, a word after a closed string), no error text may show four of its characters in a row
// (unless the input's own text holds them).
//
// Then the input's bytes, read as choices, build two more documents holding the key:
// - lines of a grammar that puts the key where a value, a comment or a typo puts it, never as a
//   key name that ends as one (before '=', in a table header): as a value in every kind of string,
//   in arrays and inline tables, in comments, as a word after a header, between a key and '=',
//   before a key, in a header beside its name, alone on a line after a multi-line string whose
//   opening quotes lost one, after a value, as a bare value; with a '=' in it alone on a line,
//   perhaps after such a string (a base64 key's padding "=" or "==", one of its characters typed
//   as '='), where it reads as a key, a '=' and no value; with "=[", "={", "=1,", '="', '#' or a
//   blank in it alone on a line, where it reads as a key, a '=' and a value that begins; lines of
//   the input's own printable bytes between them;
// - a valid configuration (tables, inline tables, arrays on one line or several, dotted keys; the
//   key, as it is, with a '=' in it, or with "=[", "={", "=1,", '="', '#' or a blank in it, as the
//   API key in every kind of string that holds it), which must read with the key as its API key,
//   then changed by one or two typos: a character inserted, deleted or replaced, at a chosen place,
//   by a character that matters to TOML.
// No error text of either may show four characters of the key in a row (unless the input's
// printable bytes put them there).
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "market_data/data_source/data_source.hpp"

namespace data_source = kelvara::market_data::data_source;

namespace {

constexpr std::string_view kKey = "sk_live_Qz7Wm4Rt9Xv2Lp8K";

void check_report(const std::string& text) {
    if (!text.starts_with("TOML parse error at line ") || text.ends_with("\n") || text.find(" |\n") == std::string::npos) {
        fuzz::fail("a refused document's report without its shape", text);
    }
}

// Whether `text` shows four characters of the key in a row (a typo may cut it) that `noise`, text
// of the input's own put into the document, does not hold.
bool shows_run_of(std::string_view key, std::string_view text, std::string_view noise) {
    constexpr std::size_t kRun = 4;
    for (std::size_t i = 0; i + kRun <= key.size(); ++i) {
        const auto run = key.substr(i, kRun);
        if (text.find(run) != std::string_view::npos && noise.find(run) == std::string_view::npos) return true;
    }
    return false;
}

// The keys with punctuation in them (awkward_key) that the document being built holds.
std::vector<std::string>& written_keys() {
    static std::vector<std::string> keys;
    return keys;
}

bool shows_key(std::string_view text, std::string_view noise = {}) { return shows_run_of(kKey, text, noise); }

// Whether `text` shows four characters in a row of a key written into `doc` (the fixed key, or one
// with punctuation in it: four of its punctuation characters in a row too) that neither `noise` nor
// `doc` without its keys holds.
bool shows_written_key(std::string_view text, const std::string& doc, std::string_view noise) {
    if (shows_key(text, noise)) return true;
    std::string skeleton = doc;  // the document as written, before any typo
    for (const auto& key : written_keys()) {
        for (auto at = skeleton.find(key); at != std::string::npos; at = skeleton.find(key, at + 1)) {
            skeleton.replace(at, key.size(), "\x01");
        }
    }
    for (const auto& key : written_keys()) {
        if (shows_run_of(key, text, std::string(noise) + "\x02" + skeleton)) return true;
    }
    return false;
}

void check_planted_key(std::string_view input) {
    if (input.empty()) return;
    const auto choice = static_cast<unsigned char>(input[0]);
    static constexpr std::string_view kQuotes[] = {"\"", "'", "\"\"\"", "'''"};
    const std::string_view quote = kQuotes[choice % 4];
    const auto rest = input.substr(1);
    const auto cut = rest.find('\0');
    const auto before = rest.substr(0, cut);
    const auto after = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    std::string doc(before);
    doc += (choice & 4) ? "= [" : "= ";
    doc += quote;
    doc += kKey;
    doc += quote;
    doc += after;
    const auto parsed = data_source::parse_data_source(doc);
    if (parsed) return;
    const std::string& text = parsed.error().message();
    check_report(text);
    if (shows_key(text, input)) fuzz::fail("an error text shows the planted key", doc + "\n----\n" + text);
}

// The input's bytes as choices; past its end every choice is the first.
class Choices {
public:
    explicit Choices(std::string_view bytes) : bytes_(bytes) {}
    std::size_t next(std::size_t n) { return at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_++]) % n : 0; }
    bool more() const { return at_ < bytes_.size(); }
    template <class T, std::size_t N>
    const T& pick(const T (&from)[N]) {
        return from[next(N)];
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

using Pair = std::pair<std::string_view, std::string_view>;

constexpr std::string_view kNames[] = {"grpc", "eth-rpc", "url", "api-key", "enable-compression", "x",
                                       "\"q\"", "'l'", "a.b", "\"a.b\"", "a . b"};
constexpr std::string_view kValues[] = {"\"u\"", "'http://127.0.0.1:1'", "true", "1", "1.5", "1979-05-27",
                                        "[]", "{}", "\"\"", "''"};
constexpr std::string_view kIndents[] = {"", "  ", "\t"};
constexpr Pair kHeaders[] = {{"[", "]"}, {"[[", "]]"}, {"[ ", " ]"}};
// The key as a string value: the openings and closings of TOML's four kinds of strings, with line
// breaks and line-ending backslashes.
constexpr Pair kKeyStrings[] = {
    {"\"", "\""},           {"'", "'"},         {R"(""")", R"(""")"},           {"'''", "'''"},
    {"\"\"\"\n", R"(""")"}, {"'''\n", "\n'''"}, {"\"\"\"\\\n    ", "\\\n    \"\"\""}, {R"(""")", "\\\n\"\"\""}};

std::string text(std::string_view s) { return std::string(s); }

// The key with a '=' in it: as it is, with a base64 padding "==", or with one of its characters
// (never the last) typed as '='. The rest of the key after such a '=' is never a TOML value (it
// starts with a letter, or with a digit and then a letter), so that none of them, written alone on
// a line, reads as a key/value pair.
std::string key_variant(Choices& c) {
    std::string key(kKey);
    switch (c.next(3)) {
        case 0: break;
        case 1: key += "=="; break;
        default: key[c.next(key.size() - 1)] = '=';
    }
    return key;
}

// The key with what TOML reads as a key's end and a value's beginning in it ("=[", "={", "=1,", and
// '="' where nothing closes the string it opens as a '"' would), or a '#' or a blank, between two
// of its characters. None of them, written alone on a line, reads as a key/value pair: the rest of
// the key, a bare word with a letter in it, is no value, and a word stands before the '#' or blank.
//
// Or a run of four or more punctuation characters ("=[{,]", "}}}}", "=,[ {"), anywhere in the key,
// its first or last characters included: no error text may show four characters of that run.
std::string awkward_key(Choices& c, bool quote_allowed) {
    static constexpr std::string_view kInserts[] = {"=[", "={", "=1,", "#", " ", "=\""};
    static constexpr std::string_view kRuns[] = {"=[{,]", "}}}}", "=,[ {"};
    std::string key(kKey);
    if (c.next(4) == 0) {
        key.insert(c.next(key.size() + 1), c.pick(kRuns));
    } else {
        const auto insert = kInserts[c.next(quote_allowed ? 6 : 5)];
        key.insert(1 + c.next(key.size() - 1), insert);
    }
    written_keys().push_back(key);
    return key;
}

std::string key_string(Choices& c) {
    const auto& [open, close] = c.pick(kKeyStrings);
    return text(open) + (c.next(2) ? awkward_key(c, open.starts_with('\'')) : key_variant(c)) + text(close);
}

// One or two lines of the grammar (without the last line break). The input's bytes it writes as
// they are go to `noise` too.
std::string grammar_line(Choices& c, std::string& noise) {
    const std::string name = text(c.pick(kNames));
    const std::string value = text(c.pick(kValues));
    const std::string key = text(kKey);
    switch (c.next(18)) {
        // where the key belongs, in a value or a comment
        case 0: {
            const auto& [open, close] = c.pick(kHeaders);
            return text(open) + name + text(close) + (c.next(2) ? " # c" : "");
        }
        case 1: return name + " = " + value;
        case 2: return name + " = " + key_string(c) + (c.next(2) ? " # c" : "");
        case 3:
            return c.next(2) ? name + " = [" + value + ", " + key_string(c) + "]"
                             : name + " = [\n  " + value + ",\n  " + key_string(c) + ",\n]";
        case 4: return name + " = { " + name + " = " + value + ", " + name + " = " + key_string(c) + " }";
        case 5: return c.next(2) ? "# " + key : "#" + key;
        case 6: return name + " = " + value + " # " + key;
        // where a typo leaves it
        case 7: {
            const auto& [open, close] = c.pick(kHeaders);
            return text(open) + name + text(close) + (c.next(2) ? " " : "") + key + (c.next(2) ? " # c" : "");
        }
        case 8: return name + " " + key + " = " + (c.next(2) ? value : key_string(c));
        case 9: return key + " " + name + " = " + value;
        case 10: {
            constexpr std::string_view kTails[] = {"", "'''", R"(""")", "''", "\"", "'", " '''", " # c"};
            const auto tail = c.pick(kTails);
            return text(c.pick(kIndents)) + key + text(tail);
        }
        case 11: {
            // A multi-line string whose opening quotes lost one (or two, or none), its text on the next line.
            constexpr Pair kOpen[] = {{"''", "'''"},   {"\"\"", R"(""")"},   {"'", "'''"},  {"\"", R"(""")"},
                                      {"''", "\n'''"}, {"\"\"", "\n\"\"\""}, {"'''", "'''"}};
            const auto& [open, close] = c.pick(kOpen);
            return name + " = " + text(open) + "\n" + text(c.pick(kIndents)) + key + text(close);
        }
        case 12:
            switch (c.next(3)) {
                case 0: return "[" + name + " " + key + "]";
                case 1: return "[" + key + " " + name + "]";
                default: return "[" + name + "." + key + " " + name + "]";
            }
        case 13:
            switch (c.next(3)) {
                case 0: return name + " = { " + name + " = " + value + ", " + key + " }";
                case 1: return name + " = { " + key + " }";
                default: return name + " = { " + name + " " + key + " = " + value + " }";
            }
        case 14:
            switch (c.next(5)) {
                case 0: return name + " = [" + value + ", " + key + "]";
                case 1: return name + " = " + key;
                case 2: return name + " = " + value + " " + key;
                case 3: return name + "." + key;
                default: return name + "." + key + " " + name + " = " + value;
            }
        case 15: {
            // A key with a '=' in it alone on its line, perhaps after a multi-line string's opening
            // quotes that lost one: a single padding '=' with nothing after it but a comment (the
            // value of a pair begins on its line), or "==" or a character typed as '=' with any tail.
            constexpr std::string_view kLost[] = {"", " = ''\n", " = \"\"\n"};
            const auto lost = c.pick(kLost);
            std::string line = (lost.empty() ? std::string() : name + text(lost)) + text(c.pick(kIndents));
            if (c.next(2)) {
                constexpr std::string_view kEnds[] = {"", " ", " # c", "\t#"};
                return line + key + "=" + text(c.pick(kEnds));
            }
            constexpr std::string_view kTails[] = {"", "'''", R"(""")", "''", "\"\"", "\"", "'", " # c", " = 1"};
            const auto tail = c.pick(kTails);
            std::string variant(kKey);
            switch (c.next(3)) {
                case 0: variant[c.next(variant.size() - 1)] = '='; break;
                case 1: variant += "=="; break;
                default: variant = awkward_key(c, tail != "\"");  // "=[", "={", "=1,", '="', '#', a blank
            }
            return line + variant + text(tail);
        }
        case 16: return {};
        default: {
            // A few of the input's bytes as they are (printable ones and tab, no line break).
            std::string raw;
            for (std::size_t n = c.next(9); n > 0 && c.more(); --n) {
                const char b = static_cast<char>(0x20 + c.next(0x60));
                raw += b == 0x7f ? '\t' : b;
            }
            noise += raw + "\n";
            return raw;
        }
    }
}

// `written`: the document as built, before any typo.
void check_error_text(const std::string& doc, std::string_view what, std::string_view noise, const std::string& written) {
    const auto parsed = data_source::parse_data_source(doc);
    if (parsed) return;
    const std::string& error = parsed.error().message();
    check_report(error);
    if (shows_written_key(error, written, noise)) fuzz::fail(what, doc + "\n----\n" + error);
}

void check_grammar_document(std::string_view input) {
    Choices c(input);
    written_keys().clear();
    std::string doc;
    std::string noise;
    for (std::size_t lines = 1 + c.next(6); lines > 0; --lines) doc += grammar_line(c, noise) + (c.next(8) ? "\n" : "\r\n");
    check_error_text(doc, "an error text of a grammar document shows the key", noise, doc);
}

// A valid configuration holding the key as the API key of each endpoint it has (its tables after
// the other forms: a key after a table header belongs to that table).
std::string valid_configuration(Choices& c) {
    constexpr std::string_view kUrls[] = {"\"http://127.0.0.1:1\"", "'u'", R"("""u""")"};
    constexpr std::string_view kGaps[] = {"", "", "\n", "# note\n", "  # note\n"};
    std::string top = text(c.pick(kGaps));
    std::string tables;
    const bool eth_first = c.next(2) != 0;
    const std::size_t sections = 1 + c.next(2);
    for (std::size_t s = 0; s < sections; ++s) {
        const std::string name = (s == 0) != eth_first ? "grpc" : "eth-rpc";
        const std::string url = text(c.pick(kUrls));
        const std::string key = key_string(c);
        const std::size_t flag = c.next(3);  // none, true, false
        const std::string flag_text = flag == 1 ? "true" : "false";
        const std::size_t form = c.next(4);
        std::string& doc = form == 0 ? tables : top;
        switch (form) {
            case 0: {
                doc += "[" + name + "]" + (c.next(2) ? " # endpoint\n" : "\n");
                const std::string lines[] = {"url = " + url + "\n",
                                             "api-key = " + key + (c.next(2) ? " # secret\n" : "\n"),
                                             flag ? "enable-compression = " + flag_text + "\n" : std::string()};
                const std::size_t first = c.next(3);
                for (std::size_t i = 0; i < 3; ++i) doc += lines[(first + i) % 3] + text(c.pick(kGaps));
                break;
            }
            case 1:
                doc += name + " = { url = " + url + ", api-key = " + key +
                       (flag ? ", enable-compression = " + flag_text : std::string()) + " }\n";
                break;
            case 2:
                if (c.next(2)) {
                    doc += name + " = [" + url + ", " + key + (flag ? ", " + flag_text : std::string()) + "]\n";
                } else {
                    doc += name + " = [\n  " + url + ",\n  " + key + (flag ? ",\n  " + flag_text : std::string()) +
                           (c.next(2) ? ",\n]\n" : "\n]\n");
                }
                break;
            default:
                doc += name + ".url = " + url + "\n" + name + ".api-key = " + key + "\n" +
                       (flag ? name + ".enable-compression = " + flag_text + "\n" : std::string());
        }
        doc += c.pick(kGaps);
    }
    return top + tables;
}

void check_typos(std::string_view input) {
    Choices c(input);
    constexpr char kEdits[] = {'"', '\'', '\n', '=', '[', ']', '{', '}', ',', '.', '#', ' ', '\\', '\t', 'a', '\r'};
    struct Typo {
        std::size_t kind;  // insert, delete, replace
        std::size_t place;
        char with;
    };
    Typo typos[2];
    for (auto& typo : typos) {
        typo.kind = c.next(3);
        typo.place = c.next(256) << 8 | c.next(256);
        typo.with = c.pick(kEdits);
    }
    written_keys().clear();
    std::string doc = valid_configuration(c);
    const std::string written = doc;
    const auto read = data_source::parse_data_source(doc);
    if (!read) fuzz::fail("a valid configuration of the grammar does not read", doc + "\n----\n" + read.error().message());
    for (const auto* endpoint : {&read->grpc, &read->eth_rpc}) {
        if (*endpoint && (!(*endpoint)->api_key || !shows_key(*(*endpoint)->api_key))) {
            fuzz::fail("a valid configuration of the grammar reads without its key", doc);
        }
    }
    const std::size_t count = 1 + c.next(2);
    for (std::size_t i = 0; i < count && !doc.empty(); ++i) {
        const auto& [kind, place, with] = typos[i];
        const std::size_t at = place % (kind == 0 ? doc.size() + 1 : doc.size());
        if (kind == 0) {
            doc.insert(at, 1, with);
        } else if (kind == 1) {
            doc.erase(at, 1);
        } else {
            doc[at] = with;
        }
    }
    check_error_text(doc, "an error text of a valid file with one or two typos shows the key", {}, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text_of(data, size);
    check_planted_key(input);
    check_grammar_document(input);
    check_typos(input);
    const auto parsed = data_source::parse_data_source(input);
    if (!parsed) {
        check_report(parsed.error().message());
        return 0;
    }
    const std::string debug = parsed->redacted_debug();
    data_source::DataSource other = *parsed;
    for (auto* endpoint : {&other.grpc, &other.eth_rpc}) {
        if (*endpoint && (*endpoint)->api_key) (*endpoint)->api_key = "another key";
    }
    if (other.redacted_debug() != debug) fuzz::fail("the debug text shows an API key", debug);
    for (const auto* endpoint : {&parsed->grpc, &parsed->eth_rpc}) {
        if (!*endpoint) continue;
        const std::string url = (*endpoint)->url_with_api_key();
        if (!url.starts_with((*endpoint)->url)) fuzz::fail("the URL with its key does not start with the URL", url);
    }
    if (!parsed->grpc_endpoint() != !parsed->grpc || !parsed->eth_rpc_endpoint() != !parsed->eth_rpc) {
        fuzz::fail("an endpoint lookup disagrees with the document");
    }
    return 0;
}
