// Trash records that an edit or damage made hostile: paths outside every
// library, a manifest of another shape, cut or empty, a uid given twice.
// Only a restore the user asks for moves a file outside the libraries, and
// never over another file; nothing there is indexed or deleted, and every
// trashed file stays listed and restorable.
#include <gtest/gtest.h>

#include <functional>

#include "routes/trash/journal.h"
#include "routes/trash/startup.h"
#include "routes/trash/trash_fixture.h"
#include "scanner/hashing.h"

namespace {

using namespace trash_test;

class DamagedRecords : public TrashRoutes {
  protected:
    DamagedRecords() {
        use_built_renderers();
        test_support::write_file(secret(), "root:x:0:0\n");
    }

    fs::path outside() const { return _dir.root() / "outside"; }
    // The stand-in for a file of the system, such as /etc/passwd.
    fs::path secret() const { return outside() / "passwd"; }
    // A folder of the library that is a link to the outside.
    fs::path linked_folder() const {
        const fs::path link = library("one") / "linked";
        if (!fs::exists(fs::symlink_status(link))) {
            fs::create_directories(library("one"));
            fs::create_directory_symlink(outside(), link);
        }
        return link;
    }

    // Trashes the file through the route; returns its record.
    Json trash_file(const std::string& relative, const std::string& content = "solid model\n") {
        const std::int64_t id = add_file(library("one"), relative, content);
        const auto r = client().post("/api/files/" + std::to_string(id) + "/trash", "");
        EXPECT_EQ(r.status, 200) << r.body;
        return manifest().back();
    }
    void write_manifest(const Json& records) const {
        test_support::write_file(manifest_path(), records.dump());
    }

    Json listed() const { return client().get("/api/trash").json()["files"]; }
    http::TestResponse restore(const std::string& uid) const {
        testing::internal::CaptureStderr();
        auto r = client().post("/api/trash/" + uid + "/restore", "");
        testing::internal::GetCapturedStderr();
        return r;
    }
    void reconcile() const {
        testing::internal::CaptureStderr();
        routes::trash::reconcile_trash_folders();
        testing::internal::GetCapturedStderr();
    }
    std::int64_t rows() const { return count("SELECT COUNT(*) FROM stl_files"); }
};

// A restore is the user's own request: the file goes to the record's place,
// wherever it lies, never over a file there; a place that is no whole
// absolute path is refused and the file stays in the trash.
TEST_F(DamagedRecords, ARestoreGoesToAnyAbsolutePlaceAndRefusesAMalformedOne) {
    struct Case {
        const char* name;
        std::function<Json(int n)> original_path;
        fs::path lands_at;  // below outside(); empty: refused
    };
    const auto outside_file = [this](int n) {
        return Json((outside() / ("a" + std::to_string(n) + ".stl")).string());
    };
    const Case cases[] = {
        {"outside every library", outside_file, "a0.stl"},
        {"onto a file of the system", [this](int) { return Json(secret().string()); },
         "passwd_restored_1"},
        {"through a linked folder of the library",
         [this](int n) {
             return Json((linked_folder() / ("a" + std::to_string(n) + ".stl")).string());
         },
         "a2.stl"},
        {"../ out of the library",
         [this](int n) {
             return Json(
                 (library("one") / ".." / ".." / "outside" / ("a" + std::to_string(n) + ".stl"))
                     .string());
         },
         ""},
        {"a relative path", [](int n) { return Json("a" + std::to_string(n) + ".stl"); }, ""},
        {"a folder's path", [this](int) { return Json(outside().string() + "/"); }, ""},
        {"an empty text", [](int) { return Json(""); }, ""},
        {"no text", [](int) { return Json(42); }, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = trash_file("h" + std::to_string(n) + "/a.stl");
        record["original_path"] = c.original_path(n);
        Json records = manifest();
        records.back() = record;
        write_manifest(records);

        const auto r = restore(record["uid"].get<std::string>());
        if (c.lands_at.empty()) {
            EXPECT_EQ(r.status, 422) << r.body;
            EXPECT_EQ(r.body, R"({"detail":"Trash entry has no valid original_path"})");
            EXPECT_TRUE(fs::exists(record["trash_path"].get<std::string>()));
            EXPECT_FALSE(fs::exists(outside() / ("a" + std::to_string(n) + ".stl")));
            EXPECT_EQ(listed().size(), 1u);
        } else {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(test_support::read_file(outside() / c.lands_at), "solid model\n");
            EXPECT_EQ(listed().size(), 0u);
        }
        EXPECT_EQ(test_support::read_file(secret()), "root:x:0:0\n");
        fs::remove_all(trash());
        ++n;
    }
}

// A record whose file seems back at its former place is finished at start by
// indexing that place: never a place outside the libraries.
TEST_F(DamagedRecords, TheStartIndexesNoFileOutsideTheLibraries) {
    struct Case {
        const char* name;
        fs::path original;
        bool by_journal;  // a restore entry names the place, else the record alone
    };
    const Case cases[] = {
        {"outside every library", secret(), false},
        {"../ out of the library", library("one") / ".." / ".." / "outside" / "passwd", false},
        {"through a linked folder of the library", linked_folder() / "passwd", false},
        {"a restore entry to the outside", secret(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = Json::object();
        record["uid"] = "u1";
        record["id"] = 1;
        record["original_path"] = c.original.string();
        record["trash_path"] = (trash() / "gone.stl").string();
        record["library_folder"] = library("one").string();
        record["file_hash"] = scanner::hashing::file_hash(secret());
        write_manifest(Json::array({record}));
        if (c.by_journal) {
            routes::trash::folder_journal(trash(), "routes.trash")
                .add(routes::trash::restore_entry(record, secret(),
                                                  *routes::trash::file_identity(secret())));
        }
        reconcile();
        EXPECT_EQ(rows(), 0);
        EXPECT_EQ(test_support::read_file(secret()), "root:x:0:0\n");
        execute("DELETE FROM stl_files");
        fs::remove_all(trash());
    }
}

// A move cut short leaves a copy beside the kept file; a file that only has
// the copy's size and time is no copy and stays.
TEST_F(DamagedRecords, OnlyACopyWithTheRecordedContentIsDeleted) {
    struct Case {
        const char* name;
        const char* op;
        bool outside;  // the other file lies outside the libraries
    };
    const Case cases[] = {
        {"restore entry, an outside file of the same size and time", "restore", true},
        {"restore entry, a library file of the same size and time", "restore", false},
        {"trash entry, a library file of the same size and time", "trash", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json record = trash_file("c" + std::to_string(n) + "/a.stl", "solid trashed\n");
        const fs::path trashed = record["trash_path"].get<std::string>();
        const fs::path other = c.outside ? outside() / ("a" + std::to_string(n) + ".stl")
                                         : fs::path(record["original_path"].get<std::string>());
        test_support::write_file(other, "solid another\n");  // the same size
        fs::last_write_time(other, fs::last_write_time(trashed));
        const core::IntentJournal journal = routes::trash::folder_journal(trash(), "routes.trash");
        if (std::string(c.op) == "restore") {
            journal.add(
                routes::trash::restore_entry(record, other, *routes::trash::file_identity(other)));
        } else {
            journal.add(routes::trash::trash_entry(Json::array({record})));
        }
        reconcile();
        EXPECT_EQ(test_support::read_file(other), "solid another\n");
        EXPECT_EQ(test_support::read_file(trashed), "solid trashed\n");
        EXPECT_EQ(listed().size(), 1u);
        fs::remove_all(trash());
        ++n;
    }
}

// A file in the trash without record or row goes back to its library, but
// not through a linked folder of it to where the link points.
TEST_F(DamagedRecords, AFileWithoutRecordDoesNotGoBackThroughALinkedFolder) {
    add_file(library("one"), "keep.stl");
    linked_folder();
    test_support::write_file(trash() / "linked" / "x.stl", "solid x\n");
    reconcile();
    EXPECT_FALSE(fs::exists(outside() / "x.stl"));
    EXPECT_TRUE(fs::exists(trash() / "linked" / "x.stl"));
}

TEST_F(DamagedRecords, ADamagedManifestStillListsAndRestoresEveryFile) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& text)> damage;
    };
    const Case cases[] = {
        {"a record without trash_path",
         [](const std::string& text) {
             Json records = util::json_loads(text);
             records.push_back(Json{{"uid", "ohne"}, {"original_path", "/x.stl"}});
             return records.dump();
         }},
        {"an object in place of the list",
         [](const std::string& text) { return util::json_loads(text)[0].dump(); }},
        {"an empty file", [](const std::string&) { return std::string(); }},
        {"a cut file", [](const std::string& text) { return text.substr(0, text.size() / 2); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "d" + std::to_string(n++) + "/";
        [&] {  // an ASSERT ends this case only
            trash_file(folder + "a.stl");
            trash_file(folder + "b.stl");
            test_support::write_file(manifest_path(),
                                     c.damage(test_support::read_file(manifest_path())));

            const auto r = client().get("/api/trash");
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.json()["count"], 2);
            reconcile();
            EXPECT_TRUE(manifest().is_array());  // mended at the start
            const Json files = listed();
            ASSERT_EQ(files.size(), 2u);
            EXPECT_EQ(restore(files[0]["uid"].get<std::string>()).status, 200);
            EXPECT_EQ(listed().size(), 1u);
            EXPECT_EQ(restore(files[1]["uid"].get<std::string>()).status, 200);
            EXPECT_EQ(listed().size(), 0u);
            EXPECT_TRUE(fs::exists(library("one") / folder / "a.stl"));
            EXPECT_TRUE(fs::exists(library("one") / folder / "b.stl"));
        }();
        fs::remove_all(trash());
    }
}

// Two records that share a uid name two files: one restore, by the route or
// finished at start, takes one record, and the other file stays listed.
TEST_F(DamagedRecords, OneRestoreRemovesOneRecordOfAUidGivenTwice) {
    for (const bool at_start : {false, true}) {
        SCOPED_TRACE(at_start ? "finished at start" : "by the route");
        const std::string folder = at_start ? "s/" : "r/";
        [&] {  // an ASSERT ends this case only
            trash_file(folder + "a.stl");
            trash_file(folder + "b.stl");
            Json records = manifest();
            records[1]["uid"] = records[0]["uid"];
            write_manifest(records);
            const std::string uid = records[0]["uid"].get<std::string>();

            if (at_start) {
                // As a restore killed after its move leaves it.
                fs::rename(records[0]["trash_path"].get<std::string>(),
                           records[0]["original_path"].get<std::string>());
                reconcile();
            } else {
                EXPECT_EQ(restore(uid).status, 200);
            }
            const Json files = listed();
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(files[0]["trash_path"], records[1]["trash_path"]);
            EXPECT_EQ(restore(uid).status, 200);
            EXPECT_TRUE(fs::exists(library("one") / folder / "b.stl"));
            EXPECT_EQ(listed().size(), 0u);
        }();
        fs::remove_all(trash());
    }
}

}  // namespace
