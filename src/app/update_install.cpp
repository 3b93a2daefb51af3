/*
 * Unpacks a .tar.gz package held in memory, refuses it unless it holds exactly the program files,
 * and moves them over the installed ones. install_package drives this: read_program_files checks
 * the whole archive before anything is written, write_flushed puts the files into a scratch folder
 * inside the app folder, and the renames come last. installed_app_dir and can_replace_self answer
 * from the file system whether such a replacement can work for the running copy. The package's
 * signature is not looked at here, so that check belongs before the call.
 */
#include "app/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

namespace tolva {

namespace fs = std::filesystem;

namespace {

bool is_program_file(std::string_view name) {
    return std::find(kProgramFiles.begin(), kProgramFiles.end(), name) != kProgramFiles.end();
}

bool writable(const fs::path &folder) {
    const auto &text = folder.native();
    // c_str() ends at the first NUL, so a path with one inside would be tested as a shorter,
    // different folder.
    if (text.find('\0') != std::string::npos) return false;
    return ::access(text.c_str(), W_OK) == 0;
}

// Reads errno at the time of the call, so it must run before close or anything else that may
// change errno.
std::string system_error_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Owns the libarchive handle, so that each early return of read_program_files releases it.
struct ArchiveReader {
    archive *handle = archive_read_new();
    ~ArchiveReader() {
        if (handle) archive_read_free(handle);
    }
    std::string error() const {
        const char *text = archive_error_string(handle);
        return text ? text : "unreadable archive";
    }
};

// The entry's name as a program file name, or the reason it is refused. "" for the top folder ("." or "./").
std::expected<std::string, std::string> entry_name(archive_entry *entry) {
    const char *raw = archive_entry_pathname(entry);
    if (!raw) return std::unexpected(std::string("the package holds an entry without a name"));
    std::string_view name = raw;
    if (name.starts_with('/')) return std::unexpected("the package holds an absolute path: " + std::string(name));
    // Checks each part between slashes. For "a/.." the parts are "a" (at 0, end 1) and ".." (at 2,
    // end 4), which is refused; a name such as "a..b" passes this loop because the whole part is
    // compared.
    for (std::size_t at = 0; at <= name.size();) {
        const auto end = std::min(name.find('/', at), name.size());
        if (name.substr(at, end - at) == "..") return std::unexpected("the package climbs out of its folder: " + std::string(name));
        at = end + 1;
    }
    // "./tolva_app" becomes "tolva_app", and "./" becomes empty, which the next line takes as the
    // top folder if the entry is a directory.
    if (name.starts_with("./")) name.remove_prefix(2);
    if ((name.empty() || name == ".") && archive_entry_filetype(entry) == AE_IFDIR) return std::string();
    // A hard link in a tar can carry the regular file type, so the link fields are tested as well
    // as the type.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || archive_entry_symlink(entry))
        return std::unexpected("the package holds " + std::string(name) + ", which is not a plain file");
    if (!is_program_file(name)) return std::unexpected("the package holds " + std::string(name) + ", which is not a program file");
    return std::string(name);
}

// Every program file of the package, read whole; anything else in it refuses the package.
std::expected<std::map<std::string, std::string>, std::string> read_program_files(std::string_view package) {
    ArchiveReader reader;
    if (!reader.handle) return std::unexpected(std::string("could not start reading the package"));
    archive_read_support_filter_gzip(reader.handle);
    archive_read_support_format_tar(reader.handle);
    // libarchive reads straight from the package's memory without copying it, so those bytes must
    // stay in place while the reader is in use.
    if (archive_read_open_memory(reader.handle, package.data(), package.size()) != ARCHIVE_OK)
        return std::unexpected("the package is not a .tar.gz archive: " + reader.error());

    std::map<std::string, std::string> files;
    for (;;) {
        archive_entry *entry = nullptr;
        const int status = archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF) break;
        // libarchive's status codes are negative and fall with severity: a warning still gives a
        // usable entry, while anything below it does not.
        if (status < ARCHIVE_WARN) return std::unexpected("the package cannot be read: " + reader.error());
        auto name = entry_name(entry);
        if (!name) return std::unexpected(name.error());
        if (name->empty()) continue;
        // emplace would silently keep the first copy. Names are compared after "./" is dropped, so
        // "./tolva_app" and "tolva_app" collide here.
        if (files.count(*name)) return std::unexpected("the package holds " + *name + " twice");
        std::string bytes;
        char buffer[65536];
        for (;;) {
            const la_ssize_t got = archive_read_data(reader.handle, buffer, sizeof buffer);
            if (got < 0) return std::unexpected("the package cannot be read: " + reader.error());
            if (got == 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        files.emplace(std::move(*name), std::move(bytes));
    }
    // entry_name lets no other names through, so once this loop passes the map holds exactly the
    // names in kProgramFiles.
    for (auto name : kProgramFiles)
        if (!files.count(std::string(name))) return std::unexpected("the package has no " + std::string(name));
    return files;
}

// Creates the file anew (O_EXCL fails if the name exists) and returns success after its bytes have
// reached the disk, so that a later rename cannot put a half-written program in place after a
// crash.
std::expected<void, std::string> write_flushed(const fs::path &path, const std::string &bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return std::unexpected(system_error_text("could not write " + path.filename().string()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted
        // call is simply repeated.
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // The text is built before close, which could overwrite errno.
            auto failure = system_error_text("could not write " + path.filename().string());
            ::close(fd);
            return std::unexpected(failure);
        }
        done += static_cast<std::size_t>(wrote);
    }
    // The mode asked for is cut by the umask; a program file must stay executable.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
        auto failure = system_error_text("could not flush " + path.filename().string());
        ::close(fd);
        return std::unexpected(failure);
    }
    if (::close(fd) != 0) return std::unexpected(system_error_text("could not flush " + path.filename().string()));
    return {};
}

// Flushes the folder's own entries, since fsync on a file does not cover its name. This is best
// effort: a failure is not reported.
void flush_folder(const fs::path &folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A folder that removes itself and what is left in it.
struct ScratchFolder {
    fs::path path;
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

} // namespace

std::optional<fs::path> installed_app_dir(const std::optional<fs::path> &executable) {
    if (!executable || !executable->has_parent_path()) return std::nullopt;
    fs::path folder = executable->parent_path();
    std::error_code ec;
    for (auto name : kProgramFiles)
        if (!fs::is_regular_file(folder / name, ec)) return std::nullopt;
    return folder;
}

bool can_replace_self(const std::optional<fs::path> &executable) {
    auto folder = installed_app_dir(executable);
    // The root folder is its own parent path, so the last comparison rules it out. The parent is
    // also tested for writing, although install_package itself writes inside the app folder.
    if (!folder || !folder->has_parent_path() || folder->parent_path() == *folder) return false;
    return writable(*folder) && writable(folder->parent_path());
}

std::expected<void, std::string> install_package(const fs::path &app_dir, std::string_view package) {
    auto files = read_program_files(package);
    if (!files) return std::unexpected(files.error());

    // The scratch folder lies inside the app folder so that both are normally on one file system,
    // which rename requires.
    std::string pattern = (app_dir / ".tolva-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(system_error_text("could not make a folder for the update"));
    // Built after mkdtemp has filled in the real name, so that the destructor removes the folder
    // on every return below.
    ScratchFolder scratch{pattern};
    for (const auto &[name, bytes] : *files)
        if (auto written = write_flushed(scratch.path / name, bytes); !written) return written;
    flush_folder(scratch.path);

    // rename swaps the directory entry, so a program that is running keeps its old file, whereas
    // writing into it could fail as busy. The map is sorted, so "tolva-stt-worker" goes before
    // "tolva_app" ('-' sorts before '_').
    for (const auto &[name, bytes] : *files) {
        if (::rename((scratch.path / name).c_str(), (app_dir / name).c_str()) != 0)
            return std::unexpected(system_error_text("could not replace " + name));
    }
    flush_folder(app_dir);
    return {};
}

} // namespace tolva
