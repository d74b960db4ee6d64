/*
 * Keeps two process-wide registries of readers, one for field kinds and one for field parsers.
 * Each is a name-ordered table guarded by a shared mutex: registration takes the exclusive lock,
 * while listing and reading take the shared one. Reading a written form matches the key of its
 * one-entry map against the enabled names and hands the content to that name's reader.
 */
#include "simulator_fields/kind_registry.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "record/decode.hpp"

namespace kelvara::fields {

namespace {

using record::ReadError;
using record::Value;

// A name-ordered table of readers; a name registered twice is kept but disabled (no reader).
template <class Reader>
class NamedTable {
public:
    void add(std::string name, Reader reader) {
        std::unique_lock lock(mutex_);
        auto [it, inserted] = table_.try_emplace(std::move(name), std::move(reader));
        // A repeated name sets the reader to null, so the name stays disabled no matter how often
        // it is registered again.
        if (!inserted) it->second = nullptr;
    }

    std::vector<std::string> names() const {
        std::shared_lock lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [name, reader] : table_) {
            // Disabled names are left out, so only names with a working reader are listed.
            if (reader) out.push_back(name);
        }
        return out;
    }

    // Reads a one-entry map {name: form} with the reader of that name.
    template <class Result>
    Result read(const Value& node, std::string_view expecting) const {
        // A string node is rejected as an invalid type before the table is consulted, and the
        // error is tied to that node.
        if (node.is_string()) throw std::move(ReadError::invalid_type(record::Unexpected::of(node), expecting).at(node));
        Reader reader;
        record::Variant v;
        {
            std::shared_lock lock(mutex_);
            std::vector<std::string_view> usable;
            std::vector<const Reader*> readers;
            for (const auto& [name, r] : table_) {
                if (!r) continue;
                usable.push_back(name);
                readers.push_back(&r);
            }
            // usable and readers are filled in the same order, so v.index, the position of the
            // matched name among usable, selects its reader.
            v = record::read_variant(node, expecting, usable);
            // The reader is copied under the lock and called after the lock is released, so a
            // reader that registers or reads through the same table does not meet a lock this call
            // still holds.
            reader = *readers[v.index];
        }
        return reader(v.content_for("newtype variant"));
    }

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, Reader, std::less<>> table_;
};

NamedTable<FieldReader>& kinds() {
    // A function-local static is built on first use, and C++ makes that initialisation
    // thread-safe.
    static NamedTable<FieldReader> table;
    return table;
}

NamedTable<ParserReader>& parsers() {
    static NamedTable<ParserReader> table;
    return table;
}

}  // namespace

void register_field_kind(std::string name, FieldReader reader) { kinds().add(std::move(name), std::move(reader)); }
void register_field_parser(std::string name, ParserReader reader) { parsers().add(std::move(name), std::move(reader)); }

std::vector<std::string> field_kind_names() { return kinds().names(); }
std::vector<std::string> field_parser_names() { return parsers().names(); }

DynField read_dyn_field(const record::Value& node) { return kinds().read<DynField>(node, "tuple struct DynField"); }

std::unique_ptr<FieldParser> read_field_parser(const record::Value& node) {
    return parsers().read<std::unique_ptr<FieldParser>>(node, "trait FieldParser");
}

}  // namespace kelvara::fields
