// A meeting that records: held in the Controller's active-meeting slot from the start of its
// recording to the end of its finish. The hand-over pass leaves its folder alone.
#pragma once

#include <filesystem>
#include <string>

namespace tolva {

struct MeetingRun {
    std::string name; // the meeting's folder name: recording id or pending id
    std::filesystem::path folder;
};

} // namespace tolva
