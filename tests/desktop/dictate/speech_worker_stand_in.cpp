// A stand-in for the speech worker that answers the line protocol as a test scripts it:
//   --load R / --transcribe R   the reply line to a load / transcribe request ("{n}" becomes the
//                               sample count); "silent" answers nothing, "die" exits at once
//   --once FILE                 the --transcribe script holds only until FILE exists (made on first
//                               use), then transcribe requests get the ordinary answer
//   --hold FILE                 a transcribe answer waits until FILE exists
//   --log FILE                  appends "<pid> <cmd> <samples>" per request, before answering
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string replace_count(std::string reply, std::size_t n) {
    if (auto at = reply.find("{n}"); at != std::string::npos) reply.replace(at, 3, std::to_string(n));
    return reply;
}

void answer(const std::string &script) {
    if (script == "silent") return;
    if (script == "die") _exit(3);
    std::cout << script << '\n' << std::flush;
}

} // namespace

int main(int argc, char **argv) {
    std::map<std::string, std::string> options{{"--load", "{\"ok\":true}"}};
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    const std::string ordinary = "{\"ok\":true,\"text\":\"heard {n}\"}";
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto request = nlohmann::json::parse(line, nullptr, false);
        std::string cmd = request.value("cmd", "");
        std::size_t n = request.value("samples", std::size_t{0});
        if (cmd == "transcribe") {
            std::vector<char> samples(n * 4);
            if (!std::cin.read(samples.data(), static_cast<std::streamsize>(samples.size()))) return 0;
        }
        // A --once script is spent as its request comes in, before the request is logged: a test that
        // sees the request may end this worker at once, and the next one must then give the ordinary
        // answer.
        std::string script = options.count("--transcribe") ? options["--transcribe"] : ordinary;
        if (cmd == "transcribe" && options.count("--once")) {
            if (std::filesystem::exists(options["--once"])) script = ordinary;
            else std::ofstream(options["--once"]) << "used";
        }
        if (options.count("--log")) {
            std::ofstream log(options["--log"], std::ios::app);
            log << getpid() << ' ' << cmd << ' ' << n << '\n';
        }
        if (cmd == "load") {
            answer(options["--load"]);
        } else if (cmd == "transcribe") {
            if (options.count("--hold"))
                while (!std::filesystem::exists(options["--hold"]))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            answer(replace_count(script, n));
        } else if (cmd == "quit") {
            answer("{\"ok\":true}");
            return 0;
        }
    }
    return 0;
}
