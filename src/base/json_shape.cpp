#include "base/json_shape.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tolva {

using json = nlohmann::json;

JsonShape JsonShape::value() { return JsonShape(Kind::Value); }

JsonShape JsonShape::object(std::vector<std::pair<std::string, JsonShape>> members) {
    JsonShape shape(Kind::Object);
    shape.members_ = std::move(members);
    return shape;
}

JsonShape JsonShape::list(JsonShape element) {
    JsonShape shape(Kind::List);
    shape.element_ = std::make_shared<const JsonShape>(std::move(element));
    return shape;
}

JsonShape JsonShape::each(JsonShape element, std::function<bool(json &)> take, std::function<void()> begin) {
    JsonShape shape(Kind::Each);
    shape.element_ = std::make_shared<const JsonShape>(std::move(element));
    shape.take_ = std::move(take);
    shape.begin_ = std::move(begin);
    return shape;
}

const JsonShape *JsonShape::member(std::string_view key) const {
    for (const auto &[name, shape] : members_)
        if (name == key) return &shape;
    return nullptr;
}

namespace {

// The parser's events, each value put where its shape keeps it or passed over. Open containers that
// are kept sit on `kept_` (as deep as the shape, no deeper); inside a passed-over value only one bit
// per open container is held, and the keys of its open objects while repeated keys are looked for.
class ShapeEvents {
public:
    ShapeEvents(const JsonShape &shape, RepeatedKeys repeated) : shape_(shape), repeated_(repeated) {}

    bool finished() const { return started_ && kept_.empty() && skipped_.empty(); }
    json &result() { return root_; }
    const std::string &reason() const { return reason_; }

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool value) { return scalar(json(value)); }
    bool number_integer(std::int64_t value) { return scalar(json(value)); }
    bool number_unsigned(std::uint64_t value) { return scalar(json(value)); }
    bool number_float(double value, const std::string &) { return scalar(json(value)); }
    bool string(std::string &value) { return scalar(json(std::move(value))); }
    bool binary(json::binary_t &) { return false; }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(true); }
    bool end_array() { return close(false); }

    bool key(std::string &name) {
        if (repeated_ == RepeatedKeys::RefusedAnywhere) remember_key(name);
        if (!skipped_.empty()) return true;
        Kept &at = kept_.back();
        at.next = at.shape->member(name);
        if (!at.next) return true;
        if (at.value->contains(name) && repeated_ != RepeatedKeys::LastCounts) return refuse_repeated(name);
        at.next_key = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const json::exception &error) {
        reason_ = error.what();
        return false;
    }

private:
    struct Kept {
        const JsonShape *shape = nullptr;
        json *value = nullptr;          // the container as kept in the result
        std::unique_ptr<json> element;  // an each-list's element while it is read
        const JsonShape *next = nullptr; // an object's member whose value comes next; none: passed over
        std::string next_key;
        std::uint32_t keys_from = 0;     // an object's first key in `key_ends_`
    };

    // Where the next value goes and the shape it is kept in; none when it is passed over.
    std::pair<json *, const JsonShape *> slot() {
        if (!skipped_.empty()) return {nullptr, nullptr};
        if (kept_.empty()) {
            if (started_) return {nullptr, nullptr};
            started_ = true;
            return {&root_, &shape_};
        }
        Kept &at = kept_.back();
        switch (at.shape->kind()) {
        case JsonShape::Kind::Object:
            if (!at.next) return {nullptr, nullptr};
            return {&(*at.value)[at.next_key], std::exchange(at.next, nullptr)};
        case JsonShape::Kind::List:
            at.value->push_back(nullptr);
            return {&at.value->back(), &at.shape->element()};
        case JsonShape::Kind::Each:
            at.element = std::make_unique<json>();
            return {at.element.get(), &at.shape->element()};
        case JsonShape::Kind::Value:
            break;
        }
        return {nullptr, nullptr};
    }

    // A value now read whole inside the innermost kept container: an each-list's element goes to its taker.
    bool completed() {
        if (kept_.empty() || !skipped_.empty()) return true;
        Kept &at = kept_.back();
        if (at.shape->kind() != JsonShape::Kind::Each || !at.element) return true;
        const bool taken = at.shape->take(*at.element);
        at.element.reset();
        return taken;
    }

    bool scalar(json value) {
        auto [target, shape] = slot();
        if (!target) return true;
        *target = std::move(value);
        return completed();
    }

    bool open(bool object) {
        auto [target, shape] = slot();
        if (!target) return skip(object);
        const auto kind = shape->kind();
        const bool kept = object ? kind == JsonShape::Kind::Object
                                 : kind == JsonShape::Kind::List || kind == JsonShape::Kind::Each;
        *target = object ? json::object() : json::array();
        // Kept empty: its contents are not what the reader looks for.
        if (!kept) return skip(object);
        Kept at;
        at.shape = shape;
        at.value = target;
        if (object) at.keys_from = static_cast<std::uint32_t>(key_ends_.size());
        kept_.push_back(std::move(at));
        if (kind == JsonShape::Kind::Each) shape->begin();
        return true;
    }

    bool skip(bool object) {
        skipped_.push_back(object);
        if (object && repeated_ == RepeatedKeys::RefusedAnywhere)
            skipped_keys_from_.push_back(static_cast<std::uint32_t>(key_ends_.size()));
        return true;
    }

    bool close(bool object) {
        if (!skipped_.empty()) {
            skipped_.pop_back();
            if (object && repeated_ == RepeatedKeys::RefusedAnywhere) {
                const auto from = skipped_keys_from_.back();
                skipped_keys_from_.pop_back();
                if (!forget_keys(from)) return false;
            }
            return skipped_.empty() ? completed() : true;
        }
        if (object && repeated_ == RepeatedKeys::RefusedAnywhere && !forget_keys(kept_.back().keys_from)) return false;
        kept_.pop_back();
        return completed();
    }

    // ---- repeated keys anywhere ----

    // Where key `i` begins in `key_text_`: where the one before it ends.
    std::uint32_t key_start(std::size_t i) const { return i == 0 ? 0 : key_ends_[i - 1]; }
    std::string_view key_at(std::uint32_t i) const {
        return std::string_view(key_text_).substr(key_start(i), key_ends_[i] - key_start(i));
    }

    void remember_key(const std::string &name) {
        key_text_ += name;
        key_ends_.push_back(static_cast<std::uint32_t>(key_text_.size()));
    }

    // The keys of the object that ends, from `from` on: one named twice fails the read; then they go.
    bool forget_keys(std::uint32_t from) {
        if (key_ends_.size() - from > 1) {
            std::vector<std::uint32_t> order(key_ends_.size() - from);
            for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = from + i;
            const auto by_key = [this](std::uint32_t a, std::uint32_t b) { return key_at(a) < key_at(b); };
            std::sort(order.begin(), order.end(), by_key);
            const auto twice = std::adjacent_find(order.begin(), order.end(),
                                                  [this](std::uint32_t a, std::uint32_t b) { return key_at(a) == key_at(b); });
            if (twice != order.end()) return refuse_repeated(std::string(key_at(*twice)));
        }
        key_text_.resize(key_start(from));
        key_ends_.resize(from);
        return true;
    }

    bool refuse_repeated(const std::string &name) {
        reason_ = "duplicate field `" + name + "`";
        return false;
    }

    const JsonShape &shape_;
    const RepeatedKeys repeated_;
    json root_;
    bool started_ = false;
    std::vector<Kept> kept_;
    std::vector<bool> skipped_; // open passed-over containers: true for an object
    std::vector<std::uint32_t> skipped_keys_from_;
    // The keys of every open object one after another, and where each of them ends in that text: four
    // bytes a key, so that a document of nested objects or of many keys costs less than its text.
    std::string key_text_;
    std::vector<std::uint32_t> key_ends_;
    std::string reason_;
};

} // namespace

std::optional<json> read_json_shape(std::string_view text, const JsonShape &shape, RepeatedKeys repeated,
                                    std::string *reason) {
    // Key places are counted in 32 bits; no file or answer read here comes near.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        if (reason) *reason = "the text is too long to read";
        return std::nullopt;
    }
    ShapeEvents events(shape, repeated);
    const bool read = json::sax_parse(text.begin(), text.end(), &events);
    if (!read || !events.finished()) {
        if (reason && !events.reason().empty()) *reason = events.reason();
        return std::nullopt;
    }
    return std::move(events.result());
}

} // namespace tolva
