// A scratch folder removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace tolva::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    // Writes bytes to a file in the folder and returns its path.
    std::string write(const std::string &name, const std::string &bytes) const;

private:
    std::filesystem::path path_;
};

// Creates the folder (and its parents) with access for the owner alone, as runtime folders want.
void make_private_dir(const std::filesystem::path &path);

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path &path);

} // namespace tolva::test
