/*
 * Checks how thumbnails are served and listed, with real files in the thumbnail folder and rows in
 * the database. Single files are fetched by name, with content type, HEAD and byte ranges; picture
 * lists come from the file names found in the folder; the 3mf list comes from stl_files alone. A
 * name or link that leads outside the folder gets an error when fetched singly but is silently
 * dropped from a list.
 */
#include <gtest/gtest.h>

#include "routes/scanner_routes/scanner_routes_fixture.h"

namespace scanner_routes_test {
namespace {

using test_support::FileRow;
using test_support::write_file;
using ThumbnailFiles = ScannerRoutes;

TEST_F(ThumbnailFiles, FilesAreAnsweredWithTheTypeOfTheirName) {
    struct Case {
        const char* name;
        const char* media_type;
    };
    // The last extension decides, in any letter case. An extension such as .jpg, or none at all,
    // falls back to image/png.
    const Case cases[] = {
        {"model_0123abcd.png", "image/png"},
        {"x.GIF", "image/gif"},
        {"a.b.webp", "image/webp"},
        {"x.jpg", "image/png"},
        {"no-dot", "image/png"},
        {"model_0123abcd_pic2.gif", "image/gif"},
    };
    for (const Case& c : cases) {
        write_file(core::config::THUMB_DIR() / c.name, std::string("bytes of ") + c.name);
        const auto got = client().get(std::string("/api/thumbnails/") + c.name);
        EXPECT_EQ(got.status, 200) << c.name;
        EXPECT_EQ(got.header("Content-Type"), c.media_type) << c.name;
        EXPECT_EQ(got.body, std::string("bytes of ") + c.name);

        // HEAD must describe the same file as GET, including its length, while sending no body.
        const auto head = client().head(std::string("/api/thumbnails/") + c.name);
        EXPECT_EQ(head.status, 200) << c.name;
        EXPECT_EQ(head.body, "") << c.name;
        for (const char* header : {"Content-Type", "Content-Length", "ETag", "Last-Modified"}) {
            EXPECT_EQ(head.header(header), got.header(header)) << c.name << " " << header;
        }
    }
}

TEST_F(ThumbnailFiles, ARangeIsAnsweredWith206Or416) {
    // 20 bytes, so the total in both Content-Range headers is 20. Ranges include both ends: 0-9 is
    // ten bytes. One starting at 99 has nothing to give.
    write_file(core::config::THUMB_DIR() / "m_ab12.png", "0123456789abcdefghij");
    const auto part = client().request(
        http::TestRequest("GET", "/api/thumbnails/m_ab12.png").header("Range", "bytes=0-9"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "0123456789");
    EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/20");
    const auto beyond = client().request(
        http::TestRequest("GET", "/api/thumbnails/m_ab12.png").header("Range", "bytes=99-"));
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */20");
}

TEST_F(ThumbnailFiles, NamesOutsideTheFolderMissingNamesAndFolders) {
    const fs::path outside = _dir.root() / "secret.png";
    write_file(outside, "secret");
    // The link's own name is harmless; only following it to its target shows that it leaves the
    // folder.
    fs::create_symlink(outside, core::config::THUMB_DIR() / "link.png");
    fs::create_directories(core::config::THUMB_DIR() / "sub");
    struct Case {
        const char* target;
        int status;
        const char* detail;
    };
    // 400 means the path leaves the folder, 404 that no file is there. An encoded backslash is an
    // ordinary character in a POSIX file name, so that name is merely missing. "." is the folder
    // itself and "sub" a folder within it: both are inside, but neither is a file.
    const Case cases[] = {
        {"/api/thumbnails/..", 400, "Ungültiger Pfad"},
        // A decoded "/" makes more than one segment: no route takes it.
        {"/api/thumbnails/..%2Fsecret.png", 404, "Not Found"},
        {"/api/thumbnails/%2Fetc%2Fpasswd", 404, "Not Found"},
        {"/api/thumbnails/..%5Csecret.png", 404, "Thumbnail nicht gefunden"},
        {"/api/thumbnails/link.png", 400, "Ungültiger Pfad"},
        {"/api/thumbnails/missing_0123.png", 404, "Thumbnail nicht gefunden"},
        {"/api/thumbnails/sub", 404, "Thumbnail nicht gefunden"},
        {"/api/thumbnails/.", 404, "Thumbnail nicht gefunden"},
    };
    for (const Case& c : cases) {
        const auto got = client().get(c.target);
        EXPECT_EQ(got.status, c.status) << c.target;
        // The detail tells apart two kinds of 404: "Not Found" when no route matched, the German
        // text when the thumbnail route ran.
        EXPECT_EQ(got.json()["detail"], c.detail) << c.target;
    }
}

TEST_F(ThumbnailFiles, PicturesComeByExtensionThenByName) {
    // Left out later are the upper-case .PNG, the names without "_pic" after the base, and the one
    // with another base.
    for (const char* name : {"m_ab12_pic10.png", "m_ab12_pic1.png", "m_ab12_pic0.png",
                             "m_ab12_pic2.gif", "m_ab12_pic3.PNG", "m_ab12.png", "m_ab12_obj0.png",
                             "other_ab12_pic0.png", "m_ab12_pic4.webp"}) {
        write_file(core::config::THUMB_DIR() / name, "x");
    }
    // The extensions come as png, gif, webp, which is not alphabetical; within png the names are
    // sorted.
    EXPECT_EQ(client().get("/api/thumbnails/pics?base=m_ab12").body,
              R"(["/api/thumbnails/m_ab12_pic0.png","/api/thumbnails/m_ab12_pic1.png",)"
              R"("/api/thumbnails/m_ab12_pic10.png","/api/thumbnails/m_ab12_pic2.gif",)"
              R"("/api/thumbnails/m_ab12_pic4.webp"])");
    // With the files above still in place, "*" would find some if it acted as a wildcard. A
    // missing, empty or unknown base gives an empty list, not an error.
    for (const char* target :
         {"/api/thumbnails/pics", "/api/thumbnails/pics?base=", "/api/thumbnails/pics?base=nothing",
          "/api/thumbnails/pics?base=*", "/api/thumbnails/pics?base=..%2Fm_ab12"}) {
        EXPECT_EQ(client().get(target).body, "[]") << target;
    }
}

TEST_F(ThumbnailFiles, PictureLinksLeadingOutAreLeftOut) {
    write_file(_dir.root() / "elsewhere.png", "x");
    fs::create_symlink(_dir.root() / "elsewhere.png",
                       core::config::THUMB_DIR() / "m_ab12_pic0.png");
    // A regular picture beside the link shows that one bad entry does not empty the list.
    write_file(core::config::THUMB_DIR() / "m_ab12_pic1.png", "x");
    EXPECT_EQ(client().get("/api/thumbnails/pics?base=m_ab12").body,
              R"(["/api/thumbnails/m_ab12_pic1.png"])");
}

TEST_F(ThumbnailFiles, ThreeMfThumbnailsOfVisibleRows) {
    EXPECT_EQ(client().get("/api/files/3mf-thumbs").body, "[]");
    const auto shown = FileRow("/lib").type("3mf").thumbnail("a_1.png").insert();
    FileRow("/lib").type("3mf").thumbnail("b_2.png").hidden().insert();
    const auto empty = FileRow("/lib").type("3mf").insert();
    // Covers an empty text as well as the row below, which never gets a thumbnail.
    test_support::execute("UPDATE stl_files SET thumbnail_path = '' WHERE id = ?", {empty});
    FileRow("/lib").type("3mf").insert();
    FileRow("/lib").type("stl").thumbnail("c_3.png").insert();
    // Only the first row passes: the others are hidden, have no thumbnail or are of another type.
    // The link here starts with /thumbnails/, unlike the /api/thumbnails/ of the picture list.
    EXPECT_EQ(client().get("/api/files/3mf-thumbs").body,
              R"([{"id":)" + std::to_string(shown) + R"(,"thumbnail":"/thumbnails/a_1.png"}])");
}

}  // namespace
}  // namespace scanner_routes_test
