// JSON texts of a size the test chooses: a document whose bytes are spent on one list of copies of
// an element, made in memory or written straight to a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tolva::test {

// The most copies of `item` (with their commas) that keep head + list + tail within `bytes`.
inline std::size_t copies_within(std::uint64_t bytes, std::string_view head, std::string_view item,
                                 std::string_view tail) {
    return (bytes - head.size() - tail.size() + 1) / (item.size() + 1);
}

// `head`, `count` copies of `item` separated by commas, then `tail`.
inline std::string json_list(std::string_view head, std::string_view item, std::string_view tail, std::size_t count) {
    std::string text;
    text.reserve(head.size() + count * (item.size() + 1) + tail.size());
    text += head;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += item;
    }
    text += tail;
    return text;
}

// Whether `text` is exactly what json_list(head, item, tail, count) makes, checked without making it.
inline bool is_json_list(std::string_view text, std::string_view head, std::string_view item, std::string_view tail,
                         std::size_t count) {
    if (!text.starts_with(head) || !text.ends_with(tail)) return false;
    text.remove_prefix(head.size());
    text.remove_suffix(tail.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && !text.starts_with(',')) return false;
        if (i > 0) text.remove_prefix(1);
        if (!text.starts_with(item)) return false;
        text.remove_prefix(item.size());
    }
    return text.empty();
}

// The same text written to `path` a megabyte at a time; answers the file's size.
inline std::uint64_t write_json_list(const std::filesystem::path &path, std::string_view head, std::string_view item,
                                     std::string_view tail, std::size_t count) {
    std::ofstream out(path, std::ios::binary);
    out << head;
    std::string block;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) block += ',';
        block += item;
        if (block.size() >= (std::size_t{1} << 20)) {
            out << block;
            block.clear();
        }
    }
    out << block << tail;
    out.close();
    return std::filesystem::file_size(path);
}

} // namespace tolva::test
