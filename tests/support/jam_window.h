// The accessible GTK test program (jam_window/), started on a virtual display, with the frames it
// printed. Users define TOLVA_JAM_TEST_WINDOW as the path of the built program.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "jam/context.h"
#include "virtual_display.h"

namespace tolva::test {

struct JamTestWindow {
    JamTestWindow(const VirtualDisplay &display, const TempDir &dir, const std::vector<std::string> &args)
        : log(dir.path() / ("jam_window" + std::to_string(++started()) + ".txt")),
          process(TOLVA_JAM_TEST_WINDOW, args, {{"DISPLAY", display.display()}}, log) {
        ready = eventually([&] {
            std::ifstream in(log);
            frames.clear();
            for (std::string line; std::getline(in, line);) {
                if (line == "ready") return true;
                std::istringstream words(line);
                std::string word;
                int index = 0;
                jam::ScreenFrame frame;
                if (words >> word >> index >> frame.x >> frame.y >> frame.width >> frame.height && word == "window")
                    frames.push_back(frame);
            }
            return false;
        }, std::chrono::seconds(30));
    }
    static int &started() {
        static int count = 0;
        return count;
    }
    std::filesystem::path log;
    BackgroundProcess process;
    bool ready = false;
    std::vector<jam::ScreenFrame> frames;
};

} // namespace tolva::test
