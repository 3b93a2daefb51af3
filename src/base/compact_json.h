// JSON records whose size a file on disk chooses, read and written without a tree of JSON values in
// between. Such a tree costs some hundred bytes for each [1,2] of a list; read straight from the
// parser's events into the record, a number costs 8 bytes and a pair 16, and members the record does
// not know are passed over without being kept, so a file of any shape costs a small multiple of its
// size. No result type of the newer standard library: the fuzz targets' compiler has none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolva {

using NumberPairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// One member as read: absent, null (present without a value) or its value.
template <class T> struct ReadMember {
    bool present = false;
    std::optional<T> value;
};

// The members of one JSON object that a record reads, each into its slot. Numbers are unsigned 64-bit
// integers; a list of numbers or of two-number lists is read into its compact form. A member of
// another type fails the whole read; any member not named here is skipped with its value.
class ObjectMembers {
public:
    ObjectMembers &text(std::string_view key, ReadMember<std::string> &slot);
    ObjectMembers &number(std::string_view key, ReadMember<std::uint64_t> &slot);
    ObjectMembers &boolean(std::string_view key, ReadMember<bool> &slot);
    ObjectMembers &numbers(std::string_view key, ReadMember<std::vector<std::uint64_t>> &slot);
    ObjectMembers &pairs(std::string_view key, ReadMember<NumberPairs> &slot);
    // A nested object with members of its own; `slot` holds true once it was read.
    ObjectMembers &object(std::string_view key, ReadMember<bool> &slot, ObjectMembers &members);

    struct Nested {
        ReadMember<bool> *slot;
        ObjectMembers *members;
    };
    using Slot = std::variant<ReadMember<std::string> *, ReadMember<std::uint64_t> *, ReadMember<bool> *,
                              ReadMember<std::vector<std::uint64_t>> *, ReadMember<NumberPairs> *, Nested>;
    struct Member {
        std::string_view key;
        Slot slot;
    };
    const Member *find(std::string_view key) const;

private:
    std::vector<Member> members_;
};

enum class RepeatedKey { Refused, LastCounts };

// Reads `text` as one JSON object into `members`: white space may stand around it, nothing else.
// False when it is not such an object, a member has the wrong type, or (when refused) a key is named
// twice in one of the objects read; the slots are then left half filled.
bool read_object_members(std::string_view text, ObjectMembers &members, RepeatedKey repeated);

// "[[a,b],[c,d]]", appended to `out`.
void append_number_pairs(std::string &out, const NumberPairs &pairs);

// One compact object text from two: `before` (an object's text with at least one member), the member
// `key` with the raw JSON text `value`, then the members of `after` (likewise), in that order. A long
// list is then written straight as text while the other members are dumped as usual.
std::string object_text_around(std::string before, std::string_view key, std::string_view value,
                               std::string_view after);

} // namespace tolva
