// The program's updater against the stand-in's update feed: the feed query, the signed download,
// the install over a scratch app folder and the checks that keep a bad package from touching it.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stop_token>
#include <thread>

#include "updates/update_feed.h"
#include "updates/update_install.h"
#include "updates/updater.h"
#include "app_fixture.h"
#include "minisign_signer.h"
#include "stand_in_service.h"
#include "temp_dir.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Files = std::pair<std::string, std::string>;

// The defaults describe a regular file. A regular entry with a non-empty `link` is written as a
// hard link, and its `bytes` are then ignored, as they are for links, folders and devices.
struct ArchiveEntry {
    std::string name;
    std::string bytes;
    unsigned type = AE_IFREG;
    std::string link; // a symbolic or hard link's target
};

// libarchive's write callback. `out` is the client pointer handed to archive_write_open, here the
// string being filled; returning the full size tells libarchive that the whole block was taken,
// since a smaller count means a short write.
ssize_t append_to(archive *, void *out, const void *bytes, size_t size) {
    static_cast<std::string *>(out)->append(static_cast<const char *>(bytes), size);
    return static_cast<ssize_t>(size);
}

// Packs the entries in memory, in the given order and without checking them, so a case can ask for
// climbing paths, repeated names or odd types. Each gets mode 0755.
std::string tar_gz(const std::vector<ArchiveEntry> &entries) {
    std::string out;
    archive *writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    EXPECT_EQ(archive_write_open(writer, &out, nullptr, append_to, nullptr), ARCHIVE_OK);
    for (const auto &e : entries) {
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, 0755);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
        if (!e.link.empty() && e.type == AE_IFREG) archive_entry_set_hardlink(entry, e.link.c_str());
        // A tar header holds the size ahead of the data, so it must be set before the header is
        // written. Links, folders and devices state 0 and get no data below.
        archive_entry_set_size(entry, e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.bytes.size()) : 0);
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << e.name;
        if (e.type == AE_IFREG && e.link.empty()) archive_write_data(writer, e.bytes.data(), e.bytes.size());
        archive_entry_free(entry);
    }
    // Closing pushes the last blocks and the gzip trailer through append_to, so `out` is complete
    // only after this call.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

std::vector<ArchiveEntry> new_program() { return {{"tolva_app", "new app"}, {"tolva-stt-worker", "new worker"}}; }

// An installed app in a scratch folder, the feed and package on the stand-in, and our signing key.
struct FeedWorld : ::testing::Test {
    // Every refused install is compared with these two "old" texts, so they must differ from
    // whatever the packages hold.
    FeedWorld() {
        app_dir = dir.path() / "Tolva";
        fs::create_directories(app_dir);
        dir.write("Tolva/tolva_app", "old app");
        dir.write("Tolva/tolva-stt-worker", "old worker");
    }

    FeedUpdaterSettings settings() const {
        FeedUpdaterSettings s;
        s.config.endpoints = {service.origin() + std::string(kUpdatePathAndQuery)};
        s.config.pubkey = signer.configured_key();
        s.current_version = "0.1.12";
        s.app_dir = app_dir;
        return s;
    }
    // A failed build is recorded as a test failure and gives null. The error is read only when the
    // expectation fails, because gtest evaluates the streamed message just then.
    std::unique_ptr<Updater> updater() const {
        auto built = build_feed_updater(settings());
        EXPECT_TRUE(built.has_value()) << built.error();
        return built ? std::move(*built) : nullptr;
    }
    // The version is part of the signed comment, after a tab: for "0.2.0" it reads "timestamp:1",
    // a tab, then "version:0.2.0". A test can therefore sign good bytes for the wrong version.
    std::string signature(const std::string &package, const std::string &version) const {
        return to_base64(signer.sign(package, "timestamp:1\tversion:" + version, false));
    }
    // The feed offers `version` with the package at /pkg/tolva.tar.gz, signed for `signed_for`.
    UpdateRelease offer(const std::string &package, const std::string &version, const std::string &signed_for) {
        // The returned release carries the same URL and signature as the manifest below, so a test
        // can go straight to download() without asking the feed first.
        UpdateRelease release{version, "0.1.12", service.origin() + "/pkg/tolva.tar.gz", signature(package, signed_for)};
        service.on("GET", "/pkg/tolva.tar.gz", ServiceReply{.status = 200, .body = package, .content_type = "application/gzip"});
        // nlohmann::json turns a brace list of pairs that each start with a string into an object,
        // so these nested lists become objects. The darwin entry has an unusable URL and
        // signature: picking the wrong platform would make the download fail.
        nlohmann::json manifest = {{"version", version}, {"notes", "n"}, {"pub_date", "2026-01-01T00:00:00Z"},
                                   {"platforms", {{"linux-x86_64", {{"url", release.url}, {"signature", release.signature}}},
                                                  {"darwin-aarch64", {{"url", "elsewhere"}, {"signature", "x"}}}}}};
        service.on("GET", "/api/desktop/update", ServiceReply{.status = 200, .body = manifest.dump()});
        return release;
    }
    // A package file holding `bytes`, as a download leaves it.
    UpdatePackage held(const std::string &bytes) const {
        // The folder passed is the scratch root and not `app_dir`, so the package file is not
        // counted among the names that app_dir_names() reports after an install.
        auto made = UpdatePackage::holding(dir.path(), bytes);
        EXPECT_TRUE(made.has_value()) << made.error();
        return std::move(*made);
    }
    Files installed() const {
        return {read_file(app_dir / "tolva_app"), read_file(app_dir / "tolva-stt-worker")};
    }
    // Lists files and folders alike, so a scratch folder left by an install shows up. Directory
    // order is unspecified, hence the sort; '-' comes before '_' in ASCII, so the expected order
    // is "tolva-stt-worker", then "tolva_app".
    std::vector<std::string> app_dir_names() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(app_dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared first and so destroyed last: the scratch folder is still there while the other
    // members go.
    TempDir dir;
    fs::path app_dir;
    Signer signer{"ours"};
    StandInService service;
};

TEST_F(FeedWorld, TheFeedQueryReadsTheReleaseForThisPlatform) {
    const std::string manifest_for_others =
        R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})";
    struct Case {
        const char *name;
        ServiceReply reply;
        std::optional<std::string> offered; // none: nothing offered
        // None means the check must succeed, even with nothing to offer. An empty string means it
        // must fail with some message, whose wording is left open because it comes from the
        // transport.
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"nothing to offer", {.status = 204}, std::nullopt, std::nullopt},
        {"a release",
         {.status = 200, .body = R"({"version":"0.2.0","extra":1,"platforms":{"linux-x86_64":{"url":"https://p/x.tar.gz","signature":"c2ln"}}})"},
         "0.2.0", std::nullopt},
        {"no package for linux", {.status = 200, .body = manifest_for_others}, std::nullopt,
         "the update feed offers no package for linux-x86_64"},
        {"no version", {.status = 200, .body = R"({"platforms":{}})"}, std::nullopt, "the update feed's answer has no version"},
        {"not JSON", {.status = 200, .body = "<html>"}, std::nullopt, "the update feed's answer is not a JSON object"},
        {"a server error", {.status = 500, .body = "{}"}, std::nullopt, "the update feed answered HTTP 500"},
        {"a dropped connection", {.drop = true}, std::nullopt, ""},
    };
    // One updater serves all the cases, so a failed check must not spoil the next one.
    auto feed = updater();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the count of one request below would include those of earlier cases.
        service.clear_log();
        service.on("GET", "/api/desktop/update", c.reply);
        auto result = feed->check(std::stop_token());
        // The result has two layers: the outer one says whether the feed gave a usable answer, the
        // inner one whether that answer offers a release. A 204 is a success with an empty inner
        // value.
        ASSERT_EQ(result.has_value(), !c.failure.has_value()) << (result ? "answered" : result.error());
        if (c.failure) {
            if (!c.failure->empty()) {
                EXPECT_EQ(result.error(), *c.failure);
            } else {
                EXPECT_FALSE(result.error().empty());
            }
            continue;
        }
        EXPECT_EQ(result->has_value(), c.offered.has_value());
        if (*result) {
            EXPECT_EQ((*result)->version, *c.offered);
            EXPECT_EQ((*result)->current_version, "0.1.12");
            EXPECT_EQ((*result)->url, "https://p/x.tar.gz");
            EXPECT_EQ((*result)->signature, "c2ln");
        }
        auto requests = service.requests_to("/api/desktop/update");
        ASSERT_EQ(requests.size(), 1u);
        // The version in the query is the `current_version` from settings(), and the platform is
        // sent as two separate fields, though the manifest's key joins them as "linux-x86_64".
        EXPECT_EQ(requests[0].query, "target=linux&arch=x86_64&current_version=0.1.12");
    }
}

TEST_F(FeedWorld, ASignedPackageIsDownloadedAndInstalledOverTheApp) {
    const std::string package = tar_gz(new_program());
    auto release = offer(package, "0.2.0", "0.2.0");
    auto feed = updater();
    auto offered = feed->check(std::stop_token());
    // The first test is for a failed query, the second for an answer without a release; both must
    // pass before the double dereference below.
    ASSERT_TRUE(offered && *offered);
    EXPECT_EQ((*offered)->signature, release.signature);
    auto bytes = feed->download(**offered, std::stop_token());
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    // An unreadable package becomes an empty string here, which differs from the archive and fails
    // the comparison.
    EXPECT_EQ(bytes->read_all().value_or(""), package);
    auto done = feed->install(**offered, *bytes);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(installed(), (Files{"new app", "new worker"}));
    // The program must still be able to start after the swap, so the installed files need their
    // execute bit as well as the right bytes.
    for (auto name : kProgramFiles)
        EXPECT_EQ(fs::status(app_dir / name).permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << name;
    EXPECT_EQ(app_dir_names(), (std::vector<std::string>{"tolva-stt-worker", "tolva_app"})) << "no scratch folder left";
}

TEST_F(FeedWorld, ADownloadThatDoesNotVerifyIsRefused) {
    const std::string package = tar_gz(new_program());
    struct Case {
        const char *name;
        // Run inside the loop, just before the download. The arrangements share the same two
        // routes, so doing them all up front would leave the cases overwriting each other's
        // replies.
        std::function<UpdateRelease()> arrange;
        std::string failure_part;
    };
    // In the first case the bytes and the key are right and only the signed version, 0.1.99,
    // differs from the offered 0.2.0. This keeps an older signed package from being passed off as
    // a newer one.
    const Case cases[] = {
        {"signed for another version", [&] { return offer(package, "0.2.0", "0.1.99"); }, "version"},
        {"a flipped byte",
         [&] {
             // offer() signs the unchanged package, then the route is given the altered one.
             // Flipping one bit in the middle keeps the length, so the size cannot give the change
             // away.
             auto release = offer(package, "0.2.0", "0.2.0");
             std::string changed = package;
             changed[changed.size() / 2] ^= 1;
             service.on("GET", "/pkg/tolva.tar.gz", ServiceReply{.status = 200, .body = changed});
             return release;
         },
         ""},
        {"another key",
         [&] {
             // The signed version matches the offer here, so the key alone is the reason for the
             // refusal.
             Signer theirs("theirs");
             auto release = offer(package, "0.2.0", "0.2.0");
             release.signature = to_base64(theirs.sign(package, "version:0.2.0", false));
             return release;
         },
         ""},
        {"the package is gone",
         [&] {
             auto release = offer(package, "0.2.0", "0.2.0");
             service.on("GET", "/pkg/tolva.tar.gz", ServiceReply{.status = 404, .body = "{}"});
             return release;
         },
         "the package download answered HTTP 404"},
    };
    auto feed = updater();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto release = c.arrange();
        auto bytes = feed->download(release, std::stop_token());
        ASSERT_FALSE(bytes.has_value());
        // An empty `failure_part` asks only for a refusal, with any wording.
        if (!c.failure_part.empty()) {
            EXPECT_NE(bytes.error().find(c.failure_part), std::string::npos) << bytes.error();
        }
        // The install checks the bytes once more.
        EXPECT_FALSE(feed->install(release, held(std::string(package).replace(0, 1, "X"))).has_value());
        // Neither the refused download nor the refused install, which was given a package with its
        // first byte replaced, may have touched the app.
        EXPECT_EQ(installed(), (Files{"old app", "old worker"}));
    }
}

TEST_F(FeedWorld, APackageWithAnythingButTheProgramFilesLeavesTheAppUntouched) {
    // These cases call install_package directly, with no feed or signature involved, so the
    // refusal has to come from the rules on the archive's contents.
    struct Case {
        const char *name;
        std::vector<ArchiveEntry> entries;
    };
    // Where a bad entry stands beside both proper program files, as in "climbs out" or "an extra
    // name", the refusal cannot be blamed on a missing file. In "a program file twice" the repeat
    // comes last, after a complete set, so nothing may be swapped in until the whole archive has
    // been read.
    const Case cases[] = {
        {"climbs out", {{"../tolva_app", "evil"}, {"tolva-stt-worker", "w"}, {"tolva_app", "a"}}},
        {"climbs out inside a folder", {{"bin/../../tolva_app", "evil"}, {"tolva-stt-worker", "w"}}},
        {"an absolute path", {{"/tmp/tolva_app", "evil"}, {"tolva-stt-worker", "w"}, {"tolva_app", "a"}}},
        {"a symbolic link", {{"tolva_app", "", AE_IFLNK, "/bin/sh"}, {"tolva-stt-worker", "w"}}},
        {"a hard link", {{"tolva-stt-worker", "w"}, {"tolva_app", "", AE_IFREG, "tolva-stt-worker"}}},
        {"a device", {{"tolva_app", "", AE_IFCHR}, {"tolva-stt-worker", "w"}}},
        {"an extra name", {{"tolva_app", "a"}, {"tolva-stt-worker", "w"}, {"README", "r"}}},
        {"a folder", {{"bin", "", AE_IFDIR}, {"tolva_app", "a"}, {"tolva-stt-worker", "w"}}},
        {"a program file missing", {{"tolva_app", "a"}}},
        {"a program file twice", {{"tolva_app", "a"}, {"tolva-stt-worker", "w"}, {"tolva_app", "b"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto done = install_package(app_dir, held(tar_gz(c.entries)));
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(installed(), (Files{"old app", "old worker"}));
        EXPECT_EQ(app_dir_names(), (std::vector<std::string>{"tolva-stt-worker", "tolva_app"}));
    }
    // Bytes that are no archive at all must fail in the same way, before the installed files are
    // changed.
    EXPECT_FALSE(install_package(app_dir, held("not an archive")).has_value());
    EXPECT_EQ(installed(), (Files{"old app", "old worker"}));

    // The top folder entry of `tar -C dir .` and "./" names are the program files themselves.
    auto done = install_package(app_dir, held(tar_gz({{"./", "", AE_IFDIR}, {"./tolva_app", "a2"}, {"./tolva-stt-worker", "w2"}})));
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(installed(), (Files{"a2", "w2"}));
}

TEST_F(FeedWorld, AnAbandonedTransferStopsAtOnce) {
    // The delay is longer than every wait in this test, so a check that ends in time was ended by
    // the stop and not by the reply.
    service.on("GET", "/api/desktop/update", ServiceReply{.status = 204, .delay = 120s});
    auto feed = updater();
    std::stop_source stop;
    auto started = std::chrono::steady_clock::now();
    // check() blocks, so it runs on its own thread. The future is declared after `feed` and `stop`
    // and its destructor waits for the task, so both outlive the call even when an assertion
    // leaves the test early.
    auto result = std::async(std::launch::async, [&] { return feed->check(stop.get_token()); });
    auto until = std::chrono::steady_clock::now() + 10s;
    // The stop must hit a transfer that is under way. Stopping before the request has reached the
    // service would only show that a call not yet begun can be cancelled, so this polls for up to
    // 10 seconds.
    while (service.requests_to("/api/desktop/update").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(service.requests_to("/api/desktop/update").size(), 1u);
    stop.request_stop();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(result.get().has_value());
    // Measured from before the request, and half of the 120 second delay, which leaves room for a
    // slow machine without letting the full reply count as a pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// An HTTP server on 127.0.0.1 whose every answer is 200 with a body that never ends: it writes until
// the client hangs up.
class EndlessServer {
public:
    // The address is zeroed, so the port asked for is 0 and the kernel picks a free one;
    // getsockname then reads it back for origin(). The socket listens before the constructor
    // returns, so a client may connect at once.
    EndlessServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the listener and the port are set, because serve() uses the listener
        // straight away.
        thread_ = std::thread([this] { serve(); });
    }
    ~EndlessServer() {
        // The order matters: the flag ends the sending loop, the shutdown wakes a blocked accept,
        // and the descriptor is closed only after the join. Closing it earlier could let its
        // number be reused while the thread still accepts on it.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint64_t sent() const { return sent_; }

private:
    // Serves one connection at a time on the server's thread, and ends when accept fails, which is
    // how the destructor's shutdown gets it out.
    void serve() {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            std::string head;
            char byte = 0;
            while (head.find("\r\n\r\n") == std::string::npos && ::read(connection, &byte, 1) == 1) head += byte;
            // There is no content-length, and "connection: close" makes the body run until the
            // connection ends. The client thus cannot know the size ahead and has to count what it
            // receives.
            const std::string answer = "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\nconnection: close\r\n\r\n";
            ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            const std::string piece(1 << 16, '{');
            while (!stopping_) {
                // MSG_NOSIGNAL matters because the client is expected to hang up in the middle:
                // without it, sending to the closed connection would raise SIGPIPE and end the
                // whole test program.
                const ssize_t wrote = ::send(connection, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (wrote <= 0) break;
                sent_ += static_cast<std::uint64_t>(wrote);
            }
            ::close(connection);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Written by one thread and read by another, so this and the counter below are atomic.
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

// The process's peak resident memory, in bytes.
std::uint64_t peak_memory() {
    // Linux gives the value in kB after the six characters of "VmHWM:". stoull skips the blanks
    // and stops at the unit, so "VmHWM:  20480 kB" gives 20480 * 1024 = 20971520. Without such a
    // line the result is 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

TEST_F(FeedWorld, AnEndlessFeedOrPackageStopsAtItsLimitAndLeavesNothingBehind) {
    EndlessServer endless;
    auto limited = settings();
    limited.config.endpoints = {endless.origin() + std::string(kUpdatePathAndQuery)};
    // The ceiling is 3 MiB, 3145728 bytes: small enough to reach quickly, and above the 1 MiB that
    // one case below states.
    limited.max_package_bytes = 3 << 20;
    auto built = build_feed_updater(limited);
    ASSERT_TRUE(built.has_value()) << built.error();
    auto feed = std::move(*built);

    // The feed's answer is a small JSON document: the query gives up at the answer limit.
    auto checked = std::async(std::launch::async, [&] { return feed->check(std::stop_token()); });
    // The wait is bounded so that a missing limit shows as a failed assertion here; a direct call
    // would just block.
    ASSERT_EQ(checked.wait_for(60s), std::future_status::ready);
    auto check = checked.get();
    ASSERT_FALSE(check.has_value());
    EXPECT_NE(check.error().find("longer than " + std::to_string(kMaxAnswerBytes) + " bytes"), std::string::npos)
        << check.error();

    // A package stops at the size the feed states, or at the ceiling when it states none.
    struct Case {
        std::optional<std::uint64_t> stated;
        std::uint64_t limit;
    };
    // The stated 1048576 bytes lie under the ceiling, so the stated size is the limit. With none
    // stated the ceiling of 3145728 applies, and the error must name whichever limit was used.
    for (const Case c : {Case{1 << 20, 1 << 20}, Case{std::nullopt, 3 << 20}}) {
        SCOPED_TRACE(c.limit);
        // The signature is for the bytes "x" and could not match what the server sends, but the
        // length error must come first, as an endless body never reaches a full check.
        UpdateRelease release{"0.2.0", "0.1.12", endless.origin() + "/pkg/tolva.tar.gz", signature("x", "0.2.0"), c.stated};
        auto downloaded = std::async(std::launch::async, [&] { return feed->download(release, std::stop_token()); });
        ASSERT_EQ(downloaded.wait_for(60s), std::future_status::ready);
        auto package = downloaded.get();
        ASSERT_FALSE(package.has_value());
        EXPECT_NE(package.error().find("longer than " + std::to_string(c.limit) + " bytes"), std::string::npos)
            << package.error();
        EXPECT_EQ(app_dir_names(), (std::vector<std::string>{"tolva-stt-worker", "tolva_app"})) << "nothing left behind";
        EXPECT_EQ(installed(), (Files{"old app", "old worker"}));
    }
    // A stated size above the ceiling is not even asked for.
    UpdateRelease huge{"0.2.0", "0.1.12", endless.origin() + "/pkg/tolva.tar.gz", "sig", std::uint64_t{1} << 40};
    auto refused = feed->download(huge, std::stop_token());
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("larger than"), std::string::npos) << refused.error();
    // This is the high-water mark of the whole process, so tests that ran earlier in it count too.
    // The 512 MiB bound is loose for that reason, yet would catch an endless body being gathered
    // in memory.
    EXPECT_LT(peak_memory(), std::uint64_t{512} << 20);
}

// Nothing thrown while an answer is taken (an allocation that fails, a sink that gives up) crosses
// libcurl: the call fails with a transport error and the program goes on.
TEST_F(FeedWorld, AFailureWhileTakingAnAnswerFailsTheCallCleanly) {
    service.on("GET", "/body", ServiceReply{.status = 200, .body = std::string(100000, 'x')});
    HttpClient http;
    struct Case {
        const char *name;
        std::function<bool(std::string_view)> sink;
        std::string failure;
    };
    // The sink's own exception text, "x", is not passed on: any exception but bad_alloc gives the
    // same message as a sink that returns false.
    const Case cases[] = {
        {"out of memory", [](std::string_view) -> bool { throw std::bad_alloc(); }, "out of memory while taking the answer"},
        {"another exception", [](std::string_view) -> bool { throw std::runtime_error("x"); }, "the answer could not be stored"},
        {"a sink that gives up", [](std::string_view) { return false; }, "the answer could not be stored"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh request for each case, since the sink belongs to the request. The client is
        // shared, so it must stay usable after each failure.
        HttpRequest request{"GET", service.origin() + "/body", {}, std::nullopt, 10s};
        request.body_sink = c.sink;
        auto answer = http.send(request);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind, ApiError::Kind::Transport);
        EXPECT_EQ(answer.error().text(), c.failure);
    }
    HttpRequest small{"GET", service.origin() + "/body", {}, std::nullopt, 10s};
    // The limit is inclusive: the body has exactly 100000 bytes, so 99999 refuses it and 100000
    // lets it through. No sink is set here, so the body is gathered in the answer.
    small.max_answer_bytes = 99999;
    auto answer = http.send(small);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), "the answer is longer than 99999 bytes");
    small.max_answer_bytes = 100000;
    answer = http.send(small);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->body.size(), 100000u);
}

TEST_F(FeedWorld, APackageWithAProgramFileOverTheCeilingIsRefused) {
    const std::string at_ceiling(1000, 'a');
    // One byte over, 1001 against a limit of 1000. The error names the file, and the app folder
    // must hold no half-unpacked remains.
    auto done = install_package(app_dir, held(tar_gz({{"tolva_app", at_ceiling + "a"}, {"tolva-stt-worker", "w"}})), 1000);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "the package's tolva_app is larger than 1000 bytes");
    EXPECT_EQ(installed(), (Files{"old app", "old worker"}));
    EXPECT_EQ(app_dir_names(), (std::vector<std::string>{"tolva-stt-worker", "tolva_app"}));
    // The two files together come to 1001 bytes and still pass, so the limit counts for each file
    // on its own and a file of exactly 1000 bytes is allowed.
    done = install_package(app_dir, held(tar_gz({{"tolva_app", at_ceiling}, {"tolva-stt-worker", "w"}})), 1000);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(installed(), (Files{at_ceiling, "w"}));
}

TEST_F(FeedWorld, AnUnusableConfigurationIsABuildFailure) {
    // An unreadable key is reported when the updater is built, before any request, so a bad
    // configuration does not first show up as a failed download.
    auto no_key = settings();
    no_key.config.pubkey = "not a key";
    auto built = build_feed_updater(no_key);
    ASSERT_FALSE(built.has_value());
    EXPECT_NE(built.error().find("the update key cannot be read"), std::string::npos);
    auto no_feed = settings();
    no_feed.config.endpoints.clear();
    EXPECT_FALSE(build_feed_updater(no_feed).has_value());
}

// The manual check through the program's gates and the real updater, into the scratch app.
TEST_F(FeedWorld, TheManualCheckInstallsFromTheFeed) {
    const std::string package = tar_gz(new_program());
    offer(package, "0.2.0", "0.2.0");
    AppFixture world(AppSetup{service.origin()});
    auto update = std::make_shared<UpdateService>();
    update->production_origin = service.origin();
    // The closure borrows this fixture, which outlives `world` and everything it manages. The real
    // updater is built, but over the scratch app folder.
    update->build = [this] { return build_feed_updater(settings()); };
    // Answered with a fixed yes, so the outcome does not depend on where the test program lies or
    // which user runs it.
    update->can_replace_self = [] { return true; };
    world.app->manage(update);
    world.ctl->publish([](Snapshot &s) { s.settings.version = "0.1.12"; });

    EXPECT_EQ(check_for_update(*world.app, world.ctl).to_json().dump(), R"({"kind":"updateReady","version":"0.2.0"})");
    EXPECT_EQ(installed(), (Files{"new app", "new worker"}));
    EXPECT_EQ(world.ctl->current_snapshot().update, UpdateView{"0.2.0"});
    // With the log emptied, a count of 0 shows that the second check reports the update already
    // installed without asking the service for anything.
    service.clear_log();
    EXPECT_EQ(check_for_update(*world.app, world.ctl).kind, UpdateOutcome::Kind::UpdateReady);
    EXPECT_EQ(service.request_count(), 0u) << "no second look at the feed";
}

// The writability test runs as an unprivileged user (root may write anywhere), in a child process.
bool can_replace_as_nobody(const std::optional<fs::path> &executable) {
    // An ordinary user is already bound by the permission bits, so no child is needed.
    if (::geteuid() != 0) return can_replace_self(executable);
    // Giving up root cannot be undone in the same process, so it happens in a child and the answer
    // comes back as the exit code: 0 for yes, 1 for no, 3 when the rights could not be dropped.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group must change first, because once the user id is no longer root, setgid is
        // refused. _exit leaves without running the exit handlers and buffers copied from the test
        // program.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(can_replace_self(executable) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Code 3 or a death by signal is a failure of the setup, so it is flagged here and does not
    // pass for a plain "no".
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "the child could not drop its rights";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CanReplaceSelf, NeedsAWritableAppFolderAndParent) {
    TempDir dir;
    // Open to everyone, so that the unprivileged child can reach the cases' folders and only their
    // own permissions decide the answer.
    fs::permissions(dir.path(), fs::perms::all);
    struct Case {
        const char *name;
        fs::perms app, parent;
        bool worker_present;
        bool expected;
    };
    // `read_only` keeps the execute bits: the folders can still be entered and their files found,
    // and only creating, renaming or removing entries is denied.
    const auto open = fs::perms::all, read_only = fs::perms::owner_read | fs::perms::owner_exec |
                                                    fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec;
    const Case cases[] = {
        {"both writable", open, open, true, true},
        {"a read-only app folder", read_only, open, true, false},
        {"a read-only parent", open, read_only, true, false},
        {"not an installed app", open, open, false, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, "place0", "place1" and so on, so files from one case,
        // such as the worker, cannot stand in for those missing in another.
        fs::path parent = dir.path() / ("place" + std::to_string(n++));
        fs::path app = parent / "Tolva";
        fs::create_directories(app);
        dir.write(fs::relative(app / "tolva_app", dir.path()).string(), "x");
        if (c.worker_present) dir.write(fs::relative(app / "tolva-stt-worker", dir.path()).string(), "x");
        // Permissions are tightened only after the files are written, since a read-only folder
        // would refuse them when the test runs as an ordinary user.
        fs::permissions(app, c.app);
        fs::permissions(parent, c.parent);
        EXPECT_EQ(can_replace_as_nobody(app / "tolva_app"), c.expected);
        // Opened again so that the scratch folder can be deleted: removing an entry needs write
        // permission on the folder that holds it. The parent goes first, then the app folder
        // inside it.
        fs::permissions(parent, open);
        fs::permissions(app, open);
    }
    // An unknown program path and a bare file name without a folder both give no, so the caller
    // needs no check of its own for them.
    EXPECT_FALSE(can_replace_self(std::nullopt));
    EXPECT_FALSE(can_replace_self(fs::path("tolva_app")));
}

} // namespace
} // namespace tolva::test
