// Recorded MP4 files as FFmpeg's own tools read them: the packets of every track, the check that
// a track's decode times rise, and what FFmpeg says while it decodes the whole file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"

namespace tolva::test {

struct MediaPacket {
    int stream;
    double pts;
    long long dts;      // in the stream's time base
    long long duration; // in the stream's time base; -1 where FFmpeg does not say
    bool key;
};

inline std::vector<MediaPacket> probe_packets(const std::string &file) {
    std::vector<MediaPacket> packets;
    std::istringstream in(command_output(
        "ffprobe -v error -show_entries packet=stream_index,pts_time,dts,duration,flags -of csv=p=0 '" + file + "'"));
    std::string line;
    while (std::getline(in, line)) {
        // FFmpeg's demuxer answers "N/A" for the duration of a track's first AAC packet (it carries the
        // encoder's priming), also in files the ffmpeg tool writes; the decode times still show a sample
        // of no duration.
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
        if (fields.size() < 5) continue;
        auto number = [](const std::string &text) { return std::strtod(text.c_str(), nullptr); };
        MediaPacket p{};
        p.stream = static_cast<int>(number(fields[0]));
        p.pts = number(fields[1]);
        p.dts = static_cast<long long>(number(fields[2]));
        p.duration = fields[3] == "N/A" ? -1 : static_cast<long long>(number(fields[3]));
        p.key = !fields[4].empty() && fields[4][0] == 'K';
        packets.push_back(p);
    }
    return packets;
}

// Every packet of the track lasts a while and decodes after the one before it, also where one
// segment or fragment ends and the next begins.
inline void expect_times_rise(const std::vector<MediaPacket> &packets, int stream, const char *track) {
    const MediaPacket *previous = nullptr;
    for (const auto &p : packets) {
        if (p.stream != stream) continue;
        EXPECT_NE(p.duration, 0) << track << " packet at dts " << p.dts;
        if (previous != nullptr) {
            EXPECT_GT(p.dts, previous->dts) << track << " packets share or reverse a decode time";
        }
        previous = &p;
    }
}

// Everything FFmpeg reports at warning level or above while it decodes the whole file.
inline std::string decode_complaints(const std::string &file) {
    return command_output("ffmpeg -nostdin -v warning -i '" + file + "' -f null - 2>&1");
}

} // namespace tolva::test
