/*
 * Keeps a downloaded package in an unnamed file and unpacks it over the installed program.
 * install_package extracts into a scratch folder inside the app's folder, and only when the
 * archive proves complete does it rename the files into place. kProgramFiles drives every stage:
 * which entries are allowed, which must be present, what counts as an installed app and what is
 * renamed. The archive's contents are checked here but not its signature, which the caller must
 * have verified first.
 */
#include "updates/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <system_error>

namespace tolva {

namespace fs = std::filesystem;

namespace {

bool is_program_file(std::string_view name) {
    return std::find(kProgramFiles.begin(), kProgramFiles.end(), name) != kProgramFiles.end();
}

bool writable(const fs::path &folder) {
    const auto &text = folder.native();
    // c_str() would end at an embedded null character, and access() would then answer for a
    // different, shorter path.
    if (text.find('\0') != std::string::npos) return false;
    return ::access(text.c_str(), W_OK) == 0;
}

// Reads errno, so call it straight after the failing call, before anything else can change it.
std::string system_error_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Owns the libarchive handle, which is null when it could not be allocated; extract_program_files
// tests for that before using it. Pass it by reference, since a copy would free the same handle
// twice.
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
    // Looks at each part between slashes: "a/../b" gives "a", then "..", and is refused there,
    // while a name such as "..x" is not a climb. The <= lets an empty last part through the loop
    // too, after which `at` passes the end.
    for (std::size_t at = 0; at <= name.size();) {
        const auto end = std::min(name.find('/', at), name.size());
        if (name.substr(at, end - at) == "..") return std::unexpected("the package climbs out of its folder: " + std::string(name));
        at = end + 1;
    }
    // An archive made from "." names its entries like "./tolva_app", which becomes "tolva_app"
    // here.
    if (name.starts_with("./")) name.remove_prefix(2);
    // The top folder is the one directory accepted; any other falls through to the plain file
    // check and is refused.
    if ((name.empty() || name == ".") && archive_entry_filetype(entry) == AE_IFDIR) return std::string();
    // A hard link in a tar can be reported with a regular file's type, so the link fields are
    // tested as well as the type.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || archive_entry_symlink(entry))
        return std::unexpected("the package holds " + std::string(name) + ", which is not a plain file");
    // The whole remaining name must match, so one with a subfolder fails and the result can be
    // joined to a folder as it is.
    if (!is_program_file(name)) return std::unexpected("the package holds " + std::string(name) + ", which is not a program file");
    return std::string(name);
}

// libarchive reads the package file in pieces, from its start, whatever else shares the descriptor.
struct PackageSource {
    int fd = -1;
    // An own offset is needed because append() leaves the descriptor's position at the end of the
    // file.
    off_t at = 0;
    std::array<char, 1 << 16> buffer{};
};

// Read callback for libarchive: 0 tells it the file has ended and -1 that reading failed. The
// piece points into the source's buffer, so the source must outlive the reading and each call
// overwrites the last piece.
la_ssize_t read_package_piece(archive *, void *data, const void **piece) {
    auto &source = *static_cast<PackageSource *>(data);
    for (;;) {
        const ssize_t got = ::pread(source.fd, source.buffer.data(), source.buffer.size(), source.at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        source.at += got;
        *piece = source.buffer.data();
        return got;
    }
}

struct ProgramFile {
    int fd = -1;
    ~ProgramFile() {
        if (fd >= 0) ::close(fd);
    }
};

std::expected<void, std::string> write_all_to(int fd, const char *data, std::size_t size, const std::string &name) {
    // write() may take less than it is given: if 40,000 of 65,536 bytes go out, the next round
    // starts at byte 40,000 with 25,536 left. A size of zero succeeds without writing.
    while (size > 0) {
        const ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return std::unexpected(system_error_text("could not write " + name));
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return {};
}

std::string too_large(const std::string &name, std::uint64_t max_bytes) {
    return "the package's " + name + " is larger than " + std::to_string(max_bytes) + " bytes";
}

// One program file from the archive into `path`, streamed, refused past `max_bytes`.
std::expected<void, std::string> extract_program_file(ArchiveReader &reader, const fs::path &path,
                                                      const std::string &name, std::uint64_t max_bytes) {
    // O_EXCL makes this fail if the name already exists, so an existing file is never overwritten.
    ProgramFile file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755)};
    if (file.fd < 0) return std::unexpected(system_error_text("could not write " + name));
    std::uint64_t total = 0;
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        const la_ssize_t got = archive_read_data(reader.handle, buffer.data(), buffer.size());
        if (got < 0) return std::unexpected("the package cannot be read: " + reader.error());
        if (got == 0) break;
        // Counts the bytes really unpacked, because the entry's header may state no size. The test
        // comes before the write, so the file never grows past the limit.
        total += static_cast<std::uint64_t>(got);
        if (total > max_bytes) return std::unexpected(too_large(name, max_bytes));
        if (auto written = write_all_to(file.fd, buffer.data(), static_cast<std::size_t>(got), name); !written)
            return written;
    }
    // The mode asked for is cut by the umask; a program file must stay executable.
    if (::fchmod(file.fd, 0755) != 0 || ::fsync(file.fd) != 0)
        return std::unexpected(system_error_text("could not flush " + name));
    // Takes the descriptor away from the destructor, so that it is closed once and a failing close
    // can still be reported.
    const int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0) return std::unexpected(system_error_text("could not flush " + name));
    return {};
}

// Every program file of the package into `folder`; anything else in it refuses the package.
std::expected<void, std::string> extract_program_files(const UpdatePackage &package, const fs::path &folder,
                                                       std::uint64_t max_file_bytes) {
    ArchiveReader reader;
    if (!reader.handle) return std::unexpected(std::string("could not start reading the package"));
    // Only gzip and tar are enabled; libarchive does not recognise packages in other formats.
    archive_read_support_filter_gzip(reader.handle);
    archive_read_support_format_tar(reader.handle);
    PackageSource source{package.fd()};
    if (archive_read_open(reader.handle, &source, nullptr, &read_package_piece, nullptr) != ARCHIVE_OK)
        return std::unexpected("the package is not a .tar.gz archive: " + reader.error());

    std::set<std::string> files;
    for (;;) {
        archive_entry *entry = nullptr;
        const int status = archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF) break;
        // A mere warning still comes with a usable entry; only statuses below it are failures.
        if (status < ARCHIVE_WARN) return std::unexpected("the package cannot be read: " + reader.error());
        auto name = entry_name(entry);
        if (!name) return std::unexpected(name.error());
        if (name->empty()) continue;
        // Tested before extracting, where O_EXCL would otherwise fail with a less telling message.
        if (files.count(*name)) return std::unexpected("the package holds " + *name + " twice");
        // Refuses early on the stated size, before any byte is written. The test for a negative
        // size must precede the cast, which would turn -1 into a huge number.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > max_file_bytes)
            return std::unexpected(too_large(*name, max_file_bytes));
        if (auto extracted = extract_program_file(reader, folder / *name, *name, max_file_bytes); !extracted)
            return extracted;
        files.insert(*name);
    }
    // Extra entries were refused in the loop, so passing this means the package holds exactly the
    // program files.
    for (auto name : kProgramFiles)
        if (!files.count(std::string(name))) return std::unexpected("the package has no " + std::string(name));
    return {};
}

// Syncs the folder itself, since syncing a file does not make its name in the folder durable. This
// is best effort: failures are ignored.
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

// The state that copies of a package share, so bytes appended through one copy show in the others.
// The file has no name, so closing the descriptor gives its space back.
struct UpdatePackage::File {
    int fd = -1;
    std::uint64_t size = 0;
    ~File() {
        if (fd >= 0) ::close(fd);
    }
};

std::expected<UpdatePackage, std::string> UpdatePackage::create(const fs::path &folder) {
    std::string pattern = (folder / ".tolva-download-XXXXXX").string();
    // mkostemp writes the chosen name over the X's, so the pattern must be a modifiable string.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error_text("could not make a file for the download"));
    auto file = std::make_shared<File>();
    file->fd = fd;
    // Without a name from the start: whatever ends the download, nothing of it stays behind.
    ::unlink(pattern.c_str());
    return UpdatePackage(std::move(file));
}

std::expected<UpdatePackage, std::string> UpdatePackage::holding(const fs::path &folder, std::string_view bytes) {
    auto package = create(folder);
    // When create() itself failed, this is skipped and its error is returned below.
    if (package && !package->append(bytes)) return std::unexpected(system_error_text("could not write the package"));
    return package;
}

bool UpdatePackage::append(std::string_view bytes) {
    if (!write_all_to(file_->fd, bytes.data(), bytes.size(), "the package")) return false;
    // Grows only after the whole piece is written. After a failed append the file may hold more
    // than size() says, so the package should be given up.
    file_->size += bytes.size();
    return true;
}

std::uint64_t UpdatePackage::size() const { return file_->size; }
int UpdatePackage::fd() const { return file_->fd; }

std::expected<std::string, std::string> UpdatePackage::read_all() const {
    std::string bytes(file_->size, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Reads at explicit offsets, leaving the position where append() continues.
        const ssize_t got = ::pread(file_->fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::unexpected(system_error_text("could not read the package"));
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::optional<fs::path> installed_app_dir(const std::optional<fs::path> &executable) {
    // A bare name such as "tolva_app" has no parent path and so names no folder to check.
    if (!executable || !executable->has_parent_path()) return std::nullopt;
    fs::path folder = executable->parent_path();
    std::error_code ec;
    for (auto name : kProgramFiles)
        if (!fs::is_regular_file(folder / name, ec)) return std::nullopt;
    return folder;
}

bool can_replace_self(const std::optional<fs::path> &executable) {
    auto folder = installed_app_dir(executable);
    // The root folder is its own parent, and a relative folder such as "bin" has none; neither can
    // be replaced.
    if (!folder || !folder->has_parent_path() || folder->parent_path() == *folder) return false;
    return writable(*folder) && writable(folder->parent_path());
}

std::expected<void, std::string> install_package(const fs::path &app_dir, const UpdatePackage &package,
                                                 std::uint64_t max_file_bytes) {
    // Inside the app's folder, so that the renames stay within one filesystem; rename() cannot
    // cross into another.
    std::string pattern = (app_dir / ".tolva-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(system_error_text("could not make a folder for the update"));
    ScratchFolder scratch{pattern};
    if (auto extracted = extract_program_files(package, scratch.path, max_file_bytes); !extracted) return extracted;
    // The files' contents were synced as they were extracted; their names follow here, before any
    // of them replaces an installed file.
    flush_folder(scratch.path);

    // Everything that can refuse the package comes before this loop, because a rename is not
    // undone. Each one swaps a name in a single step, and a running program keeps the old file it
    // has open.
    for (auto name : kProgramFiles) {
        const std::string file(name);
        if (::rename((scratch.path / file).c_str(), (app_dir / file).c_str()) != 0)
            return std::unexpected(system_error_text("could not replace " + file));
    }
    flush_folder(app_dir);
    return {};
}

} // namespace tolva
