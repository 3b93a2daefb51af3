// Compact JSON text written straight from a record, value by value, with no tree of JSON values in
// between: a tree costs some hundred bytes for each small object of a list, the text only its own
// bytes. The text is what the JSON library's dump() makes of the same values: strings escaped the same
// way and refused for the same bytes in the same words, numbers in plain decimal. The caller writes
// the punctuation and the keys, in the order it wants them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolva {

class JsonTextWriter {
public:
    // Counts the bytes instead of writing them.
    JsonTextWriter() = default;
    // Appends to `out`.
    explicit JsonTextWriter(std::string &out) : out_(&out) {}

    // Text that is JSON as it stands: punctuation, and keys that need no escaping with their quotes.
    void raw(std::string_view text);
    // A string value, quoted and escaped. Bytes that are not UTF-8 fail the writer.
    void string(std::string_view text);
    void number(std::uint64_t value);

    // The bytes written (or counted) so far.
    std::uint64_t size() const { return size_; }
    bool ok() const { return error_.empty(); }
    // Why the writer failed, in the JSON library's words. The text then ends inside the string that
    // failed, and what comes after is dropped.
    const std::string &error() const { return error_; }

private:
    void put(std::string_view text);

    std::string *out_ = nullptr;
    std::uint64_t size_ = 0;
    std::string error_;
};

// The text `write` makes through a writer, counted first and then written into room of exactly its
// size: a string that grows on the way would briefly hold both its old room and a larger one. None
// when the writer failed; `error` then gets why.
template <class Write> std::optional<std::string> measured_json_text(const Write &write, std::string *error = nullptr) {
    JsonTextWriter counter;
    write(counter);
    if (!counter.ok()) {
        if (error) *error = counter.error();
        return std::nullopt;
    }
    std::string text;
    text.reserve(counter.size());
    JsonTextWriter writer(text);
    write(writer);
    return text;
}

} // namespace tolva
