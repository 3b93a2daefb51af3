/*
 * Scratch folders for tests: creation under the system's temporary directory, whole-file binary
 * writes and reads, and removal when the owning object goes.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tolva::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolva-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string it rewrote is the folder's real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &bytes) const {
    const auto p = path_ / name;
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also shows here, because the stream stays in its failed state.
    if (!f) throw std::runtime_error("cannot write " + p.string());
    return p.string();
}

void make_private_dir(const std::filesystem::path &path) {
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace tolva::test
