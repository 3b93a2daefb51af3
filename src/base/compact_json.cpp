/*
 * Reads JSON objects by turning the parser's events straight into writes to the caller's slots,
 * and writes lists of number pairs back as text. A caller fills an ObjectMembers table, and
 * read_object_members runs the parser over a MemberEvents built on it. A stack of open containers
 * decides what an event means: key() picks the member, and the value event after it fills that
 * member's slot or is passed over. An event that answers false ends the parse and fails the read.
 * The table holds pointers and views, so keys, slots and nested tables must outlive the read.
 */
#include "base/compact_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <type_traits>

namespace tolva {

ObjectMembers &ObjectMembers::text(std::string_view key, ReadMember<std::string> &slot) {
    members_.push_back({key, &slot});
    return *this;
}
ObjectMembers &ObjectMembers::number(std::string_view key, ReadMember<std::uint64_t> &slot) {
    members_.push_back({key, &slot});
    return *this;
}
ObjectMembers &ObjectMembers::boolean(std::string_view key, ReadMember<bool> &slot) {
    members_.push_back({key, &slot});
    return *this;
}
ObjectMembers &ObjectMembers::numbers(std::string_view key, ReadMember<std::vector<std::uint64_t>> &slot) {
    members_.push_back({key, &slot});
    return *this;
}
ObjectMembers &ObjectMembers::pairs(std::string_view key, ReadMember<NumberPairs> &slot) {
    members_.push_back({key, &slot});
    return *this;
}
// Only the address of `members` is kept, so the nested table may still gain members after this
// call, up to the read itself.
ObjectMembers &ObjectMembers::object(std::string_view key, ReadMember<bool> &slot, ObjectMembers &members) {
    members_.push_back({key, Nested{&slot, &members}});
    return *this;
}

// Searches in the order of registration, so the first of two equal keys wins. The result points
// into members_ and is invalid once another member is added.
const ObjectMembers::Member *ObjectMembers::find(std::string_view key) const {
    for (const auto &member : members_)
        if (member.key == key) return &member;
    return nullptr;
}

namespace {

// The flag inside whichever slot type the variant holds; a nested object keeps its own one level
// further down, behind Nested::slot.
bool &present(const ObjectMembers::Slot &slot) {
    return std::visit(
        [](auto target) -> bool & {
            if constexpr (std::is_same_v<decltype(target), ObjectMembers::Nested>)
                return target.slot->present;
            else
                return target->present;
        },
        slot);
}

void forget(const ObjectMembers::Slot &slot) {
    std::visit(
        [](auto target) {
            if constexpr (std::is_same_v<decltype(target), ObjectMembers::Nested>)
                *target.slot = {};
            else
                *target = {};
        },
        slot);
}

// The parser's events, taken straight into the slots. Containers inside members nobody reads are
// only counted, so their depth costs nothing either.
class MemberEvents {
public:
    using json = nlohmann::json;

    MemberEvents(ObjectMembers &top, RepeatedKey repeated) : top_(top), repeated_(repeated) {}

    bool finished() const { return read_top_ && open_.empty(); }

    // Null fits a member of any type: it sets the flag and leaves the value alone. Inside a list
    // that is read it fails, as scalar() refuses it there.
    bool null() {
        return scalar([](const ObjectMembers::Slot &slot) {
            present(slot) = true;
            return true;
        });
    }
    bool boolean(bool value) { return scalar_of<ReadMember<bool>>(value); }
    // The innermost open container decides: a list takes the number, a pair takes it as its first
    // or second half, an object hands it to the member named last. Directly in a list of pairs it
    // fails, so [1,2] is refused where [[1,2]] is read.
    bool number_unsigned(std::uint64_t value) {
        if (open_.empty()) return false;
        auto &at = open_.back();
        switch (at.kind) {
        case Kind::Numbers:
            at.numbers->push_back(value);
            return true;
        case Kind::Pair:
            if (at.count == 2) return false;
            at.pair[at.count++] = value;
            return true;
        case Kind::Object:
        case Kind::Skipped:
            return scalar_of<ReadMember<std::uint64_t>>(value);
        case Kind::Pairs:
            return false;
        }
        return false;
    }
    // The parser reports negative numbers here, and integers too large for 64 bits as floats. Both
    // fail a member that is read, even a numeric one, but pass in a member that is skipped.
    bool number_integer(std::int64_t) { return scalar([](const ObjectMembers::Slot &) { return false; }); }
    bool number_float(double, const std::string &) {
        return scalar([](const ObjectMembers::Slot &) { return false; });
    }
    bool string(std::string &value) { return scalar_of<ReadMember<std::string>>(std::move(value)); }
    bool binary(json::binary_t &) { return false; }

    bool start_object(std::size_t) {
        if (open_.empty()) {
            if (read_top_) return false;
            read_top_ = true;
            open_.push_back(Open{Kind::Object, &top_});
            return true;
        }
        // The slot belongs to the ObjectMembers table and not to open_, so it stays valid when the
        // push below moves the stack's entries.
        return container([this](const ObjectMembers::Slot &slot) {
            const auto *nested = std::get_if<ObjectMembers::Nested>(&slot);
            if (!nested) return false;
            nested->slot->value = true;
            open_.push_back(Open{Kind::Object, nested->members});
            return true;
        });
    }
    bool key(std::string &name) {
        auto &at = open_.back();
        // An object inside a skipped value: its keys are neither looked up nor checked for
        // repeats.
        if (at.kind != Kind::Object) return true;
        at.next = at.members->find(name);
        if (!at.next) {
            // Kept only to be told apart: the value itself is passed over.
            if (repeated_ == RepeatedKey::Refused) at.others.push_back(std::move(name));
        } else if (present(at.next->slot)) {
            // The flag doubles as "already seen in this object", so slots must start out absent:
            // one still marked from an earlier read would make the first mention look like a
            // repeat.
            if (repeated_ == RepeatedKey::Refused) return false;
            // Needed because null() does not clear a value: {"a":1,"a":null} must end as null, not
            // as 1.
            forget(at.next->slot);
        }
        return true;
    }
    bool end_object() {
        auto &others = open_.back().others;
        // Sorting brings equal names together, so one pass finds a repeat: x, y, x becomes x, x, y
        // and is refused. With LastCounts the list is empty and nothing is found.
        std::sort(others.begin(), others.end());
        if (std::adjacent_find(others.begin(), others.end()) != others.end()) return false;
        return close();
    }

    bool start_array(std::size_t) {
        if (open_.empty()) return false;
        auto &at = open_.back();
        if (at.kind == Kind::Pairs) {
            // The target list is copied into the new entry before the push, which may move the
            // stack and leave `at` dangling.
            Open pair{Kind::Pair};
            pair.pairs = at.pairs;
            open_.push_back(pair);
            return true;
        }
        if (at.kind == Kind::Numbers || at.kind == Kind::Pair) return false;
        return container([this](const ObjectMembers::Slot &slot) {
            Open list{Kind::Numbers};
            if (auto *numbers = std::get_if<ReadMember<std::vector<std::uint64_t>> *>(&slot)) {
                // The list is created here, before its first number, so [] gives an empty list and
                // stays distinct from null.
                list.numbers = &(*numbers)->value.emplace();
            } else if (auto *pairs = std::get_if<ReadMember<NumberPairs> *>(&slot)) {
                list.kind = Kind::Pairs;
                list.pairs = &(*pairs)->value.emplace();
            } else {
                return false;
            }
            open_.push_back(list);
            return true;
        });
    }
    bool end_array() {
        auto &at = open_.back();
        if (at.kind == Kind::Pair) {
            // A third number was already refused on arrival, so this catches the short ones: []
            // and [7].
            if (at.count != 2) return false;
            at.pairs->emplace_back(at.pair[0], at.pair[1]);
        }
        return close();
    }

    bool parse_error(std::size_t, const std::string &, const json::exception &) { return false; }

private:
    enum class Kind { Object, Numbers, Pairs, Pair, Skipped };
    struct Open {
        Kind kind;
        ObjectMembers *members = nullptr;             // Object
        const ObjectMembers::Member *next = nullptr;  // Object: the member whose value comes next
        std::vector<std::uint64_t> *numbers = nullptr; // Numbers
        NumberPairs *pairs = nullptr;                  // Pairs, Pair
        std::uint64_t pair[2] = {0, 0};                // Pair
        std::size_t count = 0;                         // Pair: numbers in it; Skipped: containers open
        std::vector<std::string> others;               // Object: the keys it does not read
    };

    // A scalar value: taken by `take` for a member that is read, passed over inside a skipped one.
    template <class Take> bool scalar(Take take) {
        if (open_.empty()) return false;
        const auto &at = open_.back();
        // The order matters: inside a skipped container any scalar passes, in a list that is read
        // this path refuses it, and in an object it passes when the key is unknown or else must
        // suit `take`.
        if (at.kind == Kind::Skipped) return true;
        if (at.kind != Kind::Object) return false;
        return !at.next || take(at.next->slot);
    }
    template <class Member, class Value> bool scalar_of(Value &&value) {
        return scalar([&value](const ObjectMembers::Slot &slot) {
            // The slot's type is the type check: a string arriving for a number slot finds no
            // matching pointer and fails the read.
            auto *target = std::get_if<Member *>(&slot);
            if (!target) return false;
            (*target)->present = true;
            (*target)->value = std::forward<Value>(value);
            return true;
        });
    }

    // An object or a list as a value: opened by `open` for a member that is read, counted otherwise.
    template <class OpenMember> bool container(OpenMember open) {
        auto &at = open_.back();
        if (at.kind == Kind::Skipped) {
            // One stack entry stands for the whole skipped value, however deep it goes; the count
            // holds the containers open below its outermost one.
            ++at.count;
            return true;
        }
        if (at.kind != Kind::Object) return false;
        if (!at.next) {
            open_.push_back(Open{Kind::Skipped});
            return true;
        }
        present(at.next->slot) = true;
        return open(at.next->slot);
    }

    // For an unknown member holding [[1],{}], the outer list pushes one entry with count 0, [1]
    // and {} each raise it to 1 and lower it again, and the last bracket removes the entry.
    bool close() {
        auto &at = open_.back();
        if (at.kind == Kind::Skipped && at.count > 0) {
            --at.count;
            return true;
        }
        open_.pop_back();
        return true;
    }

    ObjectMembers &top_;
    RepeatedKey repeated_;
    bool read_top_ = false;
    std::vector<Open> open_;
};

} // namespace

bool read_object_members(std::string_view text, ObjectMembers &members, RepeatedKey repeated) {
    MemberEvents events(members, repeated);
    // sax_parse is strict by default, so text after the object fails the read as well.
    return nlohmann::json::sax_parse(text.begin(), text.end(), &events) && events.finished();
}

// An empty list gives "[]". The reservation is a lower bound: [[1,2],[3,4]] takes 13 characters of
// the 14 reserved, and longer numbers make the string grow.
void append_number_pairs(std::string &out, const NumberPairs &pairs) {
    out.reserve(out.size() + 2 + pairs.size() * 6); // each takes "[a,b]," at the least
    out += '[';
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out += ',';
        out += '[';
        out += std::to_string(pairs[i].first);
        out += ',';
        out += std::to_string(pairs[i].second);
        out += ']';
    }
    out += ']';
}

// {"a":1}, key b, value [[1,2]] and {"c":3} give {"a":1,"b":[[1,2]],"c":3}. Both commas are
// written unconditionally, which is why neither object may be empty. Key and value go in
// unescaped, and the texts must start and end exactly at their braces.
std::string object_text_around(std::string before, std::string_view key, std::string_view value,
                               std::string_view after) {
    before.pop_back(); // its closing brace
    before += ",\"";
    before += key;
    before += "\":";
    before += value;
    before += ',';
    before += after.substr(1); // without its opening brace
    return before;
}

} // namespace tolva
