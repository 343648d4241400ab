/*
 * Runs complete installations against a fake update site on loopback and checks what they leave on
 * disk, in the progress state and in the list of updater starts. An installation reads the version
 * page, downloads the package, checks it against its sum and signature, unpacks it into a staging
 * folder, writes the updater script and passes it to a starter that here only records. The fixture
 * serves a package that installs as it stands, and a test then spoils one answer or steps in while
 * an answer is being prepared. Update state and build override are process-wide, so the fixture
 * sets them up and resets them around each test.
 */
#include "routes/transfer/update_install.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/zip_archive.h"
#include "routes/transfer/peer_server.h"
#include "routes/transfer/shutdown.h"
#include "routes/transfer/transfer_fixture.h"
#include "routes/transfer/update_check.h"
#include "routes/transfer/update_keys.h"
#include "support/tmpfs_mount.h"
#include "support/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Gives 64 lower-case characters, the high half of each byte first: 0x3f becomes kHex[3] and
// kHex[15], so "3f".
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) hex += {kHex[b >> 4], kHex[b & 15]};
    return hex;
}

// Builds the archive on disk but returns its bytes, because the site serves the package from
// memory. The extra member lets a test add a name that the installation must refuse.
std::string package_zip(const fs::path& folder, const std::string& extra_member = "") {
    const fs::path path = folder / "Brimlow.zip";
    core::zip_archive::ZipWriter writer(path);
    writer.add_owned("brimlow-core", "#!/bin/sh\n");
    writer.add_owned("static/index.html", "<html>neu</html>");
    if (!extra_member.empty()) writer.add_owned(extra_member, "x");
    // Closed before the file is read, since a zip has its directory of members at the end.
    writer.close();
    return test_support::read_file(path);
}

// The package with a member "link" that is a symbolic link to /etc/passwd.
std::string package_with_link(const fs::path& folder) {
    const fs::path path = folder / "Brimlow.zip";
    // In a zip the content of a symbolic link is its target, so the member starts as an ordinary
    // file with the text "/etc/passwd" and becomes a link only through its attributes.
    zip_fixture::write_zip(path, {{"brimlow-core", "#!/bin/sh\n"}, {"link", "/etc/passwd"}});
    zip_t* archive = zip_open(path.c_str(), 0, nullptr);
    const zip_int64_t index = zip_name_locate(archive, "link", 0);
    // For archives marked as Unix the file mode sits in the upper 16 bits: S_IFLNK with 0777 is
    // 0xA1FF, shifted 0xA1FF0000. The unsigned literal keeps this shift from overflowing an int.
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     (S_IFLNK | 0777u) << 16);
    // The changed attributes reach the file only here, so the bytes are read afterwards.
    zip_close(archive);
    return test_support::read_file(path);
}

// A fake update site on loopback whose answers a test can change.
struct Site {
    std::mutex mutex;
    // Newer than the local 3.10.2, so an installation goes ahead unless a test changes the page.
    std::string page = "Aktuelle Version: v3.11.0";
    std::string package;
    std::string sum;
    std::string signature;
    int signature_status = 200;
    // Runs while the version page is being answered; blocking in it holds an installation in its
    // version check.
    std::function<void()> before_page;
    std::function<void()> before_signature;  // runs once the package is downloaded
};

class UpdateInstall : public transfer_test::TransferRoutes {
  protected:
    UpdateInstall() {
        // The site's threads start in the mount namespace that a test's
        // small disk is mounted in, so that they see it.
        test_support::why_mounts_are_unavailable();
        // The state outlives a test, and a finished update would make the next installation answer
        // 409.
        routes::transfer::reset_update_state();
        routes::transfer::set_packaged_build_override(true);
        // Takes the place of the real start, so no script runs. The list has its own mutex because
        // an installation may run on another thread than the test's.
        routes::transfer::set_updater_starter([this](const std::vector<std::string>& argv) {
            std::lock_guard lock(started_mutex_);
            started_.push_back(argv);
        });
        // The package comes first, since sum and signature are computed from its bytes. A test
        // that changes the package must renew both, or the installation stops at the check and
        // never reaches the unpacking.
        site_.package = package_zip(dir_.root());
        site_.sum = sha256_hex(site_.package) + "  Brimlow.zip\n";
        site_.signature = update_keys::sign(keys_, site_.package);
        // The handlers read site_ when a request arrives, so a test can change an answer although
        // the server is already running.
        serve("/", [this] {
            if (site_.before_page) site_.before_page();
            return http::Response::html(site_.page);
        });
        serve("/Brimlow.zip",
              [this] { return http::Response::bytes(site_.package, "application/zip"); });
        serve("/Brimlow.zip.sha256", [this] { return http::Response::text(site_.sum); });
        serve("/Brimlow.zip.sig", [this] {
            if (site_.before_signature) site_.before_signature();
            return http::Response::bytes(site_.signature, "application/octet-stream",
                                         site_.signature_status);
        });
        // Started once the handlers are in place and before the address is asked for.
        server_.start();
        // The public half of keys_ goes into the configuration; signatures are checked against it,
        // so one made with another pair is refused.
        core::config::save_config(
            Json{{"update_base_url", server_.url()}, {"update_public_key", keys_.public_pem}});
        // A tiny template with the two folder fields, so that a test can compare the whole script
        // text.
        test_support::write_file(core::config::STATIC_DIR() / "updater_template.sh",
                                 "#!/bin/sh\nroot={root_dir}\ndata={data_dir}\n");
    }
    ~UpdateInstall() override {
        routes::transfer::reset_update_state();
        routes::transfer::set_packaged_build_override(std::nullopt);
    }
    void serve(const std::string& path, std::function<http::Response()> answer) {
        // The function is captured by value because the parameter is gone once serve returns,
        // while the handler stays with the server.
        server_.router().get(path, server_.recorded([answer](http::Request&) { return answer(); }));
    }
    http::TestResponse install() const { return client().post("/api/update/install", ""); }
    // The state to which a refused or failed installation must return, so that the next one can
    // begin. It looks only at the temporary download: whether update.zip may exist differs between
    // the tests, as one of them keeps an older package there.
    void expect_idle() const {
        const auto progress = routes::transfer::update_progress();
        EXPECT_EQ(progress.phase, "");
        EXPECT_EQ(progress.bytes, 0);
        EXPECT_FALSE(routes::transfer::update_in_progress());
        EXPECT_FALSE(fs::exists(dir_.data() / "update.zip.tmp"));
    }
    std::string detail_of(const http::TestResponse& answer) const {
        return answer.json()["detail"].get<std::string>();
    }

    // Declared before the server and so destroyed after it, because the server's handlers read it
    // through this.
    Site site_;
    update_keys::KeyPair keys_ = update_keys::make_key_pair();
    transfer_test::PeerServer server_;
    std::mutex started_mutex_;
    std::vector<std::vector<std::string>> started_;
};

TEST_F(UpdateInstall, AVerifiedPackageIsUnpackedAndTheUpdaterStarted) {
    const auto answer = install();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"ok":true,"message":"Update auf v3.11.0 wird installiert..."})");
    EXPECT_EQ(test_support::read_file(dir_.data() / "update.zip"), site_.package);
    EXPECT_EQ(test_support::read_file(routes::transfer::staged_app_dir() / "static/index.html"),
              "<html>neu</html>");
    const fs::path script = dir_.data() / "updater.sh";
    // The template has no quotes around its fields; they come from the filling, which writes each
    // folder as one quoted shell word.
    EXPECT_EQ(test_support::read_file(script), "#!/bin/sh\nroot='" + dir_.root().string() +
                                                   "'\ndata='" + dir_.data().string() + "'\n");
    // The script ends up with mode 0700: its owner may read, write and run it, nobody else has
    // access.
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);
    // The shell gets the script as an argument, so the start does not depend on its execute
    // permission.
    EXPECT_EQ(started_, (std::vector<std::vector<std::string>>{{"/bin/sh", script.string()}}));
    // Unlike a failure, a success does not return to idle. The phase stays at "done" with all
    // bytes counted, and a further request is refused with 409.
    const auto progress = routes::transfer::update_progress();
    EXPECT_EQ(progress.phase, "done");
    EXPECT_EQ(progress.bytes, static_cast<std::int64_t>(site_.package.size()));
    EXPECT_EQ(progress.total, static_cast<std::int64_t>(site_.package.size()));
    // The shutdown follows the answer as a background task.
    EXPECT_EQ(client().post("/api/update/install", "").status, 409);
}

// The API's own options are those the launcher was started with: the new
// launcher gets them, so an update does not move the system off "--port 9000".
TEST_F(UpdateInstall, TheUpdaterStartsTheLauncherWithTheRunningOnesOptions) {
    // The template has no blank before the field, because the filling puts one before each
    // argument.
    test_support::write_file(core::config::STATIC_DIR() / "updater_template.sh",
                             "\"$launcher\"{launcher_args} </dev/null\n");
    routes::transfer::set_launcher_arguments({"--port", "9000", "--host", "::1"});
    ASSERT_EQ(install().status, 200);
    EXPECT_EQ(test_support::read_file(dir_.data() / "updater.sh"),
              "\"$launcher\" '--port' '9000' '--host' '::1' </dev/null\n");
}

TEST_F(UpdateInstall, RefusalsBeforeAnyDownload) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int status;
        std::string detail;
    };
    // Each row changes one condition of an installation that would succeed. The versions are
    // compared number by number with the local 3.10.2: 3.10.2 is equal, and 3.10 agrees in two
    // parts but has no third, so neither is newer.
    const Case cases[] = {
        {"not packaged", [] { routes::transfer::set_packaged_build_override(false); }, 400,
         "Auto-Update nur im Paket-Build verfügbar"},
        {"no key",
         [] {
             // Saves a configuration without a key. The address leads to no server of this test,
             // yet the answer names the key, so the key is asked for before the site matters.
             core::config::save_config(Json{{"update_base_url", "http://127.0.0.1:1"}});
         },
         400, "Kein Update-Schlüssel konfiguriert"},
        {"same version", [this] { site_.page = "Aktuelle Version: v3.10.2"; }, 400,
         "Bereits auf dem neuesten Stand"},
        {"shorter version", [this] { site_.page = "Aktuelle Version: v3.10"; }, 400,
         "Bereits auf dem neuesten Stand"},
        {"no phrase", [this] { site_.page = "nichts"; }, 400, "Kein Update verfügbar"},
    };
    for (const Case& c : cases) {
        // Kept because a row may replace the configuration; it is saved again after the checks so
        // that the next row starts from the working one.
        const Json cfg = core::config::load_config();
        c.arrange();
        const auto answer = install();
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(detail_of(answer), c.detail) << c.name;
        // The count runs over all rows so far, so zero also confirms that no earlier row fetched
        // the package.
        EXPECT_EQ(server_.received_on("/Brimlow.zip"), 0u) << c.name;
        expect_idle();
        core::config::save_config(cfg);
        routes::transfer::set_packaged_build_override(true);
        site_.page = "Aktuelle Version: v3.11.0";
    }
    // The phrase search accepts any run of digits and dots, so "3..1" gets through as a version,
    // but the part between the dots is no number. That ends in 500, not in one of the refusals
    // with 400.
    site_.page = "Aktuelle Version: v3..1";
    EXPECT_EQ(install().status, 500);
    expect_idle();
}

TEST_F(UpdateInstall, BadSumsDigestsAndSignaturesLeaveNothingBehind) {
    // Stands for the package of an earlier update. A download that fails its checks must not
    // replace it, which each row verifies.
    test_support::write_file(dir_.data() / "update.zip", "older package");
    const std::string digest = sha256_hex(site_.package);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string detail_start;
    };
    // The first two rows miss the length of 64 by one and fail on form. The sum of 64 times "a"
    // has the right form, so it gets as far as the comparison, whose message shows the first 16
    // characters of both digests. A signature that cannot be fetched is treated like a wrong one:
    // the installation stops.
    const Case cases[] = {
        {"63 characters", [&] { site_.sum = digest.substr(1); }, "SHA256-Hash ungültig oder leer"},
        {"65 characters", [&] { site_.sum = digest + "0"; }, "SHA256-Hash ungültig oder leer"},
        {"empty sum file", [&] { site_.sum = "  \n"; },
         "SHA256-Hash nicht verfügbar (Brimlow.zip.sha256): "},
        {"wrong digest", [&] { site_.sum = std::string(64, 'a'); },
         "SHA256-Prüfung fehlgeschlagen! Erwartet: aaaaaaaaaaaaaaaa..., Erhalten: " +
             digest.substr(0, 16)},
        {"bad signature", [&] { site_.signature = update_keys::sign(keys_, "other"); },
         "Signaturprüfung fehlgeschlagen — Update aus Sicherheitsgründen abgebrochen."},
        {"missing signature", [&] { site_.signature_status = 404; },
         "Signaturprüfung fehlgeschlagen — Update aus Sicherheitsgründen abgebrochen."},
        {"another key",
         [&] { site_.signature = update_keys::sign(update_keys::make_key_pair(), site_.package); },
         "Signaturprüfung fehlgeschlagen"},
    };
    for (const Case& c : cases) {
        c.arrange();
        const auto answer = install();
        EXPECT_EQ(answer.status, 500) << c.name;
        // With start position 0, rfind can match only at the beginning, so this tests a prefix.
        // The row for the empty sum file needs it, because its message goes on after the colon.
        EXPECT_EQ(detail_of(answer).rfind(c.detail_start, 0), 0u)
            << c.name << ": " << detail_of(answer);
        expect_idle();
        EXPECT_EQ(test_support::read_file(dir_.data() / "update.zip"), "older package") << c.name;
        EXPECT_TRUE(started_.empty()) << c.name;
        // Puts the good answers back for the next row. The bare digest serves as well as the form
        // with a file name behind it, as the installation at the end shows.
        site_.sum = digest;
        site_.signature = update_keys::sign(keys_, site_.package);
        site_.signature_status = 200;
    }
    // Capital letters in the sum match the lower-case digest.
    site_.sum = digest;
    // The cast is needed because toupper is defined only for values of unsigned char and EOF. The
    // digits stay as they are.
    for (char& c : site_.sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(install().status, 200);
}

// A package that passed the digest and the signature can still hold names
// that leave the staging folder: refused with its reason, the download gone.
TEST_F(UpdateInstall, ARefusedPackageAnswersItsReasonAndIsRemoved) {
    // The refused packages are built in a folder of their own, apart from the program and data
    // folders whose contents are checked.
    const fs::path site = dir_.root() / "site";
    fs::create_directories(site);
    const struct {
        std::string member;
        // Built only when its row is reached, since the rows write to the same file name.
        std::function<std::string()> package;
        std::string detail;
    } cases[] = {
        {"../x", [&] { return package_zip(site, "../x"); },
         "Update-Paket abgelehnt: unzulässiger Name im Paket: ../x"},
        {"/etc/x", [&] { return package_zip(site, "/etc/x"); },
         "Update-Paket abgelehnt: unzulässiger Name im Paket: /etc/x"},
        {"link", [&] { return package_with_link(site); },
         "Update-Paket abgelehnt: symbolischer Link im Paket: link"},
    };
    for (const auto& c : cases) {
        site_.package = c.package();
        // Sum and signature are made for the refused package too, so it passes both checks and the
        // refusal can come only from its members.
        site_.sum = sha256_hex(site_.package) + "  Brimlow.zip\n";
        site_.signature = update_keys::sign(keys_, site_.package);
        const auto answer = install();
        EXPECT_EQ(answer.status, 500) << c.member;
        EXPECT_EQ(answer.header("Content-Type"), "application/json") << c.member;
        EXPECT_EQ(answer.json(), Json({{"detail", c.detail}})) << answer.body;
        expect_idle();
        // No older package exists in this test, so the file must be missing altogether, not merely
        // unchanged.
        EXPECT_FALSE(fs::exists(dir_.data() / "update.zip")) << c.member;
        EXPECT_FALSE(fs::exists(routes::transfer::staged_app_dir())) << c.member;
        EXPECT_FALSE(fs::exists(dir_.root() / "x")) << c.member;
        EXPECT_TRUE(started_.empty()) << c.member;
    }
}

// The disk fills while the package is unpacked: the answer says that the
// disk is full, and neither the package nor the new program folder stays on
// it. With room again the same update installs.
TEST_F(UpdateInstall, AFullDiskWhileUnpackingSaysSoAndLeavesNothingBehind) {
    SKIP_UNLESS_MOUNTS_ARE_PERMITTED();
    const test_support::TmpfsMount disk(dir_.root());  // program and data folder on one small disk
    // The mount covers what the fixture wrote below the root. Folders, paths, configuration and
    // template are therefore set up again on the small disk before the installation.
    fs::create_directories(dir_.app() / "static");
    // Capturing keeps the messages of the next call out of the test's output; the text is dropped.
    testing::internal::CaptureStderr();
    core::config::init_paths(dir_.app());
    testing::internal::GetCapturedStderr();
    core::config::save_config(
        Json{{"update_base_url", server_.url()}, {"update_public_key", keys_.public_pem}});
    test_support::write_file(core::config::STATIC_DIR() / "updater_template.sh", "#!/bin/sh\n");
    const fs::path ballast = dir_.root() / "ballast";
    // At the request for the signature the package has already been downloaded, so the space runs
    // out during the unpacking and not during the download.
    site_.before_signature = [&] { disk.fill(ballast); };

    testing::internal::CaptureStderr();
    const auto answer = install();
    testing::internal::GetCapturedStderr();
    // 507 is the HTTP status for insufficient storage, which sets a full disk apart from the 500
    // of the other failures.
    EXPECT_EQ(answer.status, 507) << answer.body;
    EXPECT_EQ(detail_of(answer), "Update nicht installiert: Das Laufwerk von " +
                                     dir_.root().string() +
                                     " ist voll. Bitte Platz schaffen und erneut versuchen.");
    expect_idle();
    EXPECT_FALSE(fs::exists(dir_.data() / "update.zip"));
    EXPECT_FALSE(fs::exists(routes::transfer::staged_app_dir()));
    EXPECT_FALSE(fs::exists(dir_.data() / "updater.sh"));
    EXPECT_TRUE(started_.empty());

    // Both steps are needed before the second attempt: the file gives the space back, and without
    // removing the hook the next signature request would fill the disk again.
    fs::remove(ballast);
    site_.before_signature = nullptr;
    const auto again = install();
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(test_support::read_file(routes::transfer::staged_app_dir() / "static/index.html"),
              "<html>neu</html>");
}

TEST_F(UpdateInstall, ATemplateWithAnUnknownFieldFailsAndReturnsToIdle) {
    test_support::write_file(core::config::STATIC_DIR() / "updater_template.sh",
                             "{root_dir} {user}\n");
    EXPECT_EQ(install().status, 500);
    expect_idle();
    EXPECT_TRUE(started_.empty());
    // The package had passed its checks when the template failed, but it is removed together with
    // the staging folder, so a failed update leaves no part of itself.
    EXPECT_FALSE(fs::exists(dir_.data() / "update.zip"));
    EXPECT_FALSE(fs::exists(routes::transfer::staged_app_dir()));
    // A missing template must end in the same way as one that cannot be filled.
    fs::remove(core::config::STATIC_DIR() / "updater_template.sh");
    EXPECT_EQ(install().status, 500);
    expect_idle();
}

TEST_F(UpdateInstall, ASecondInstallationWhileOneRunsIsRefused) {
    // One mutex and one condition variable carry two signals: in_check tells the test that the
    // first installation is under way, release lets it go on.
    std::mutex gate;
    std::condition_variable opened;
    bool in_check = false, release = false;
    // Holds the first installation inside its version check. The second must be refused before it
    // asks for the page; otherwise it would block here too, since release is set only after its
    // answer.
    site_.before_page = [&] {
        std::unique_lock lock(gate);
        in_check = true;
        opened.notify_all();
        opened.wait(lock, [&] { return release; });
    };
    std::thread first([&] { EXPECT_EQ(install().status, 200); });
    {
        // Waits until the first installation has really begun, as otherwise the second request
        // could come first and be the one that runs.
        std::unique_lock lock(gate);
        opened.wait(lock, [&] { return in_check; });
    }
    const auto second = install();
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(detail_of(second), "Update läuft bereits");
    {
        // Set under the lock, so that the change cannot fall between the waiter's test of the flag
        // and its sleep and be missed.
        std::lock_guard lock(gate);
        release = true;
    }
    opened.notify_all();
    // Joined before the list is read, so the first installation is complete, and before the flags
    // that the hook refers to leave their scope.
    first.join();
    EXPECT_EQ(started_.size(), 1u);
}

TEST_F(UpdateInstall, TheProgressStreamSendsChangesOnlyAndEnds) {
    // The stream is given three waits but sends one event, because an unchanged state is not sent
    // again.
    const auto idle =
        client().request(http::TestRequest("GET", "/api/update/progress").stream_waits(3));
    EXPECT_EQ(idle.body, "data: {\"phase\": \"\", \"bytes\": 0, \"total\": 0}\n\n");
    EXPECT_EQ(idle.header("Content-Type").rfind("text/event-stream", 0), 0u);

    // A failed installation during the stream: the idle state was sent, the stream ends.
    site_.page = "Aktuelle Version: v1.0";
    // The installation runs and fails completely within the first wait. The stream then finds the
    // same idle values as before, so no second event appears in the body.
    const auto failed = client().request(
        http::TestRequest("GET", "/api/update/progress").stream_waits(100).on_wait([this](int n) {
            if (n == 1) {
                EXPECT_EQ(install().status, 400);
            }
        }));
    EXPECT_EQ(failed.body, "data: {\"phase\": \"\", \"bytes\": 0, \"total\": 0}\n\n");

    site_.page = "Aktuelle Version: v3.11.0";
    ASSERT_EQ(install().status, 200);
    const std::string size = std::to_string(site_.package.size());
    // A stream opened after the end still gets the final state once. Both numbers are the package
    // size, because the download was complete.
    const auto done =
        client().request(http::TestRequest("GET", "/api/update/progress").stream_waits(100));
    EXPECT_EQ(done.body,
              "data: {\"phase\": \"done\", \"bytes\": " + size + ", \"total\": " + size + "}\n\n");
}

}  // namespace
