// JSON read only as far as its reader looks. A reader names the members it uses; those are kept as
// JSON values and everything else is passed over as the parser goes, nothing of it kept, whatever its
// size or depth. The parser's events are taken one by one (its SAX interface), so reading costs time
// in step with the text and memory in step with what is kept: a whole tree costs some hundred bytes
// for each {} of a list, and the parser's callback form spends time on the square of a list's objects.
// No result type of the newer standard library: the fuzz targets' compiler has none.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva {

// What a reader keeps of a JSON value.
class JsonShape {
public:
    // The value itself when it is neither an object nor a list. An object or a list in its place is
    // kept empty, so that the reader still sees which type stood there.
    static JsonShape value();
    // An object of which the named members are kept, each in its shape.
    static JsonShape object(std::vector<std::pair<std::string, JsonShape>> members);
    // A list whose elements are kept, each in `element`'s shape.
    static JsonShape list(JsonShape element);
    // A list whose elements are handed to `take` one at a time, each as soon as it has been read in
    // `element`'s shape, and are not kept: the list stays empty in the result. `take` answers false
    // to end the read as a failure. `begin` runs as such a list opens.
    static JsonShape each(JsonShape element, std::function<bool(nlohmann::json &)> take,
                          std::function<void()> begin = {});

    enum class Kind { Value, Object, List, Each };
    Kind kind() const { return kind_; }
    // The shape of member `key`; none when it is not kept.
    const JsonShape *member(std::string_view key) const;
    const JsonShape &element() const { return *element_; }
    bool take(nlohmann::json &element) const { return take_(element); }
    void begin() const {
        if (begin_) begin_();
    }

private:
    explicit JsonShape(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::vector<std::pair<std::string, JsonShape>> members_;
    std::shared_ptr<const JsonShape> element_;
    std::function<bool(nlohmann::json &)> take_;
    std::function<void()> begin_;
};

// How a key named twice in one object is taken.
enum class RepeatedKeys {
    RefusedAnywhere,  // in any object of the document, kept or passed over, it fails the read
    RefusedWhereKept, // among a kept object's named members it fails the read; elsewhere it does not matter
    LastCounts,       // the last value of a kept member counts
};

// Reads `text` as one JSON value (white space around it, nothing else) in `shape`. None when it is
// not JSON, a key is repeated where `repeated` refuses it, or a `take` refused an element; `reason`
// then gets the parser's message or "duplicate field `<key>`" (left as it was for a refused element).
std::optional<nlohmann::json> read_json_shape(std::string_view text, const JsonShape &shape, RepeatedKeys repeated,
                                              std::string *reason = nullptr);

} // namespace tolva
