/*
 * Tests the dispatcher that turns one model file, or a batch of STL files, into a metadata record,
 * a thumbnail name and timings. _hash_and_process_one_file hashes the file and then processes it,
 * _process_one_file takes the hash from its caller, and the batch function answers for several
 * files at once. A file that fails still gets a record and a log line, so the caller sees an
 * answer and not an exception. The early tests work without a renderer; RenderedMeshTest uses the
 * real ones. The memory counter is shared by the process and must be reset before it is checked.
 */
#include "scanner/file_processor/file_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "scanner/file_processor/file_processor_fixtures.h"
#include "scanner/hashing.h"
#include "scanner/renderer/program_discovery.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace scanner::file_processor;
using namespace file_processor_fixtures;
using nlohmann::ordered_json;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

const std::string kMeshHash = "0123456789abcdef0123456789abcdef";

// Gives the keys in the order the record stores them, so ElementsAre checks the order as well as
// the names.
std::vector<std::string> keys_of(const file_meta& meta) {
    std::vector<std::string> keys;
    for (const auto& item : meta.items()) keys.push_back(item.key());
    return keys;
}

std::string real_file(const char* name) { return std::string(BRIMLOW_TEST_DATA) + "/real/" + name; }

// ---- type detection and error results ----

TEST(FileProcessorTest, DetectsTheTypeFromTheLowerCasedEnding) {
    // The longer ending has priority: Part.GCODE.3MF is gcode although it also ends in .3mf. Only
    // the file name counts, so the dot in the folder m.stl does not make readme an STL file. A
    // foreign ending and no ending both give unknown.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/m/Part.GCODE.3MF", "gcode"},
        {"/m/a.gcode", "gcode"},
        {"/m/a.3mf", "3mf"},
        {"/m/a.OBJ", "obj"},
        {"/m/Model.STP", "stp"},
        {"/m/a.step", "step"},
        {"/m/a.f3d", "f3d"},
        {"/m/a.Stl", "stl"},
        {"/m/model.ply", "unknown"},
        {"/m/noextension", "unknown"},
        {"/m.stl/readme", "unknown"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(_detect_file_type(path), type) << path;
}

TEST(FileProcessorTest, ErrorResultHasZeroGeometryAndJudgesIs3mfByTheEnding) {
    const process_result result = _make_error_result("/m/Part.GCODE.3MF", kMeshHash);
    EXPECT_THAT(keys_of(result.meta),
                ElementsAre("filepath", "file_hash", "is_binary", "file_type", "triangle_count",
                            "vertex_count", "object_count", "bbox", "center", "title", "author",
                            "description", "objects", "profiles"));
    EXPECT_EQ(result.meta["filepath"], "/m/Part.GCODE.3MF");
    EXPECT_EQ(result.meta["file_hash"], kMeshHash);
    EXPECT_EQ(result.meta["file_type"], "gcode");
    EXPECT_EQ(result.meta["is_binary"], true);
    EXPECT_EQ(result.meta["object_count"], 1);
    EXPECT_EQ(result.meta["bbox"], ordered_json::array({0, 0, 0}));
    EXPECT_EQ(result.thumb_name, std::nullopt);
    EXPECT_EQ(result.pid, ::getpid());
    EXPECT_EQ(result.timing.t_total, 0);
    EXPECT_EQ(result.timing.t_parse, 0);
    EXPECT_EQ(result.timing.t_thumb, 0);
    EXPECT_EQ(result.timing.t_hash, std::nullopt);

    // The flag does not simply mean a 3MF file: OBJ gets true and STEP false. It also differs from
    // a successful run, where a sliced .gcode.3mf gets false and a .STP file true, so code that
    // reads it must not expect both paths to agree.
    const std::vector<std::pair<std::string, bool>> is_3mf = {
        {"/m/Part.GCODE.3MF", true}, {"/m/a.3mf", true},    {"/m/a.OBJ", true},
        {"/m/a.step", false},        {"/m/a.f3d", false},   {"/m/a.stl", false},
        {"/m/model.ply", false},     {"/m/a.gcode", false},
    };
    for (const auto& [path, expected] : is_3mf)
        EXPECT_EQ(_make_error_result(path, "").is_3mf, expected) << path;
}

TEST(FileProcessorTest, FileThatCannotBeHashedGivesNoHashAndAnErrorResult) {
    test_support::TempFolder folder;
    LogCapture log;
    const std::string path = (folder / "gone.stl").string();
    const hash_pair answer = _hash_and_process_one_file(path, folder.path().string());

    // The failed hash shows up in two forms: no value in the answer, but an empty string in the
    // record.
    EXPECT_EQ(answer.hash, std::nullopt);
    EXPECT_EQ(answer.result.meta["filepath"], path);
    EXPECT_EQ(answer.result.meta["file_hash"], "");
    EXPECT_EQ(answer.result.meta["file_type"], "stl");
    EXPECT_EQ(answer.result.timing.t_hash, std::nullopt);
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_THAT(log.lines()[0], StartsWith("  │ 🔴 HASH-FEHLER: gone.stl — "));
}

TEST(FileProcessorTest, AModelFileSwappedForAFifoGivesAnErrorResultAtOnce) {
    test_support::TempFolder folder;
    LogCapture log;
    const std::string path = (folder / "swapped.3mf").string();
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here. The kind of file has to be noticed without such a wait, or the test would hang.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const hash_pair answer = _hash_and_process_one_file(path, folder.path().string());

    EXPECT_EQ(answer.hash, std::nullopt);
    EXPECT_EQ(answer.result.meta["file_type"], "3mf");
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_THAT(log.lines()[0], StartsWith("  │ 🔴 HASH-FEHLER: swapped.3mf — "));
    EXPECT_THAT(log.lines()[0], HasSubstr("not a regular file"));
}

TEST(FileProcessorTest, FailureAfterHashingKeepsTheHashAndLogsTheErrorKind) {
    test_support::TempFolder folder;
    const fs::path gcode = folder / "part.gcode";
    write_file(gcode, thumbnail_block("16x16", png_picture(16, 16)) + "G28\n");
    const fs::path not_a_folder = folder / "thumbs";
    // Storing a thumbnail below a regular file has to fail, while reading and hashing the G-code
    // succeed. That puts the failure after the hash, which is why the hash can be kept.
    write_file(not_a_folder, "a file where the thumbnail folder should be");
    LogCapture log;

    const hash_pair answer = _hash_and_process_one_file(gcode.string(), not_a_folder.string());

    const std::string hash = scanner::hashing::file_hash(gcode);
    EXPECT_EQ(answer.hash, hash);
    EXPECT_EQ(answer.result.meta["file_hash"], hash);
    EXPECT_EQ(answer.result.meta["filepath"], gcode.string());
    EXPECT_EQ(answer.result.thumb_name, std::nullopt);
    // The hash was computed, yet its time is not reported: an error record does not carry it.
    EXPECT_EQ(answer.result.timing.t_hash, std::nullopt);
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_THAT(log.lines()[0], StartsWith("  │ 🔴 FEHLER: part.gcode — filesystem_error: "));

    // The given hash goes into the record unchecked, even abc, which is not the hash of the file.
    const process_result bare = _process_one_file(gcode.string(), "abc", not_a_folder.string());
    EXPECT_EQ(bare.meta["file_hash"], "abc");
}

// ---- the dispatcher's head and tail ----

TEST(FileProcessorTest, TimingOfTheTwoEntryPoints) {
    test_support::TempFolder folder;
    // At 50 bytes the file is below the 134 that the STL branch asks for, so no renderer runs and
    // t_parse and t_thumb stay 0.
    write_file(folder / "tiny.stl", std::string(50, 's'));
    LogCapture log;

    const hash_pair hashed =
        _hash_and_process_one_file((folder / "tiny.stl").string(), folder.path().string());
    ASSERT_TRUE(hashed.hash);
    ASSERT_TRUE(hashed.result.timing.t_hash);
    EXPECT_GE(*hashed.result.timing.t_hash, 0);
    EXPECT_GE(hashed.result.timing.t_total, *hashed.result.timing.t_hash);
    EXPECT_EQ(hashed.result.timing.t_parse, 0);
    EXPECT_EQ(hashed.result.timing.t_thumb, 0);

    const process_result plain =
        _process_one_file((folder / "tiny.stl").string(), *hashed.hash, folder.path().string());
    EXPECT_EQ(plain.timing.t_hash, std::nullopt);
    EXPECT_GE(plain.timing.t_total, 0);
    EXPECT_EQ(plain.meta, _STL_DEFAULT_META);
}

TEST(FileProcessorTest, FileWithoutKnownTypeGoesToTheStlBranch) {
    test_support::TempFolder folder;
    write_file(folder / "model.ply", "ply\n");
    write_file(folder / "noextension", std::string(133, 'b'));
    LogCapture log;
    // Unknown types share the STL size check: 4 and 133 bytes are both under 134. As the files are
    // skipped before a picture is made, /x need not exist as a thumbnail folder.
    const process_result ply = _process_one_file((folder / "model.ply").string(), kMeshHash, "/x");
    const process_result bare =
        _process_one_file((folder / "noextension").string(), kMeshHash, "/x");

    EXPECT_EQ(ply.meta, _STL_DEFAULT_META);
    EXPECT_FALSE(ply.is_3mf);
    EXPECT_EQ(bare.meta, _STL_DEFAULT_META);
    EXPECT_THAT(log.lines(), ElementsAre("  ⚠ model.ply: zu klein (4 bytes), übersprungen",
                                         "  ⚠ noextension: zu klein (133 bytes), übersprungen"));
}

TEST(FileProcessorTest, StlOfAtLeast134BytesIsHandedToTheRenderer) {
    test_support::TempFolder folder;
    // With no renderer to be found, the log line tells the two outcomes apart: a renderer failure
    // for 134 bytes, a size message for less.
    RendererFolder no_renderers(folder / "empty");
    write_file(folder / "min.stl", std::string(134, 'b'));
    write_file(folder / "vanished.stl", "");
    // A file that has gone counts as 0 bytes and is skipped with the default record. Through the
    // hashing entry point the same loss gives an error record.
    fs::remove(folder / "vanished.stl");
    LogCapture log;

    const process_result min = _process_one_file((folder / "min.stl").string(), kMeshHash, "/x");
    const process_result vanished =
        _process_one_file((folder / "vanished.stl").string(), kMeshHash, "/x");

    EXPECT_EQ(min.meta, _STL_DEFAULT_META);
    EXPECT_EQ(min.thumb_name, std::nullopt);
    EXPECT_EQ(vanished.meta, _STL_DEFAULT_META);
    EXPECT_THAT(log.lines(), ElementsAre("  │ ⚠ Renderer fehlgeschlagen: min.stl",
                                         "  ⚠ vanished.stl: zu klein (0 bytes), übersprungen"));
}

TEST(FileProcessorTest, ObjWithoutRendererGetsTheObjRecord) {
    test_support::TempFolder folder;
    RendererFolder no_renderers(folder / "empty");
    // OBJ has no lower size limit like the one for STL: even 0 bytes go to the renderer step,
    // whose failure is logged.
    write_file(folder / "empty.obj", "");
    LogCapture log;
    const process_result result =
        _process_one_file((folder / "empty.obj").string(), kMeshHash, "/x");
    EXPECT_EQ(result.meta, _OBJ_DEFAULT_META);
    EXPECT_TRUE(result.is_3mf);
    EXPECT_THAT(log.lines(), ElementsAre("  │ ⚠ polyrender fehlgeschlagen: empty.obj"));
}

TEST(FileProcessorTest, ThumbnailNameComesFromTheSafeStemAndTheHash) {
    test_support::TempFolder folder;
    const std::string picture = png_picture(16, 16);
    const std::string gcode = thumbnail_block("16x16", picture) + "G28\n";
    // Only safe characters reach the thumbnail name: the umlaut becomes ue and the space an
    // underscore, so the second file gives Wuerfel_20mm. When nothing usable is left, as in the
    // first, the stem is model, and the hash is what still tells such files apart.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80.gcode", "model_" + kMeshHash + ".png"},
        {"W\xc3\xbcrfel 20mm.gcode", "Wuerfel_20mm_" + kMeshHash + ".png"},
    };
    for (const auto& [name, thumb] : cases) {
        write_file(folder / name, gcode);
        LogCapture log;
        const auto result =
            _process_one_file((folder / name).string(), kMeshHash, folder.path().string());
        EXPECT_EQ(result.thumb_name, thumb) << name;
        EXPECT_EQ(read_file(folder / thumb), picture) << name;
    }
    zip_fixture::write_zip(folder / "Part.GCODE.3MF", {{"Metadata/plate_1.png", picture}});
    LogCapture log;
    const auto sliced =
        _process_one_file((folder / "Part.GCODE.3MF").string(), kMeshHash, folder.path().string());
    EXPECT_EQ(sliced.thumb_name, "Part_GCODE_" + kMeshHash + ".png");
    EXPECT_EQ(sliced.meta["file_type"], "gcode");
    EXPECT_FALSE(sliced.is_3mf);
}

TEST(FileProcessorTest, EveryFiftiethFinishedFileReleasesMemory) {
    test_support::TempFolder folder;
    write_file(folder / "tiny.stl", "x");
    LogCapture log;
    // The counter lives as long as the process, and files finished by earlier tests would shift
    // the values below.
    reset_gc_counter_for_testing();
    // With an interval of 50 the loop makes 49 calls and sees the values 1 to 49; the call after
    // it reaches the interval and sets the counter back to 0.
    for (int i = 1; i < _GC_INTERVAL; ++i) {
        _process_one_file((folder / "tiny.stl").string(), kMeshHash, "/x");
        ASSERT_EQ(_gc_counter(), i);
    }
    _process_one_file((folder / "tiny.stl").string(), kMeshHash, "/x");
    EXPECT_EQ(_gc_counter(), 0);

    // Files that fail do not count.
    write_file(folder / "part.gcode", thumbnail_block("16x16", png_picture(16, 16)));
    // tiny.stl is a file, so using it as the thumbnail folder makes storing fail; the next call
    // fails in hashing. Counting either one would leave a value above 0.
    _process_one_file((folder / "part.gcode").string(), kMeshHash, (folder / "tiny.stl").string());
    _hash_and_process_one_file((folder / "gone.stl").string(), "/x");
    EXPECT_EQ(_gc_counter(), 0);
}

TEST(FileProcessorTest, DefaultRecordsAreFreshCopies) {
    test_support::TempFolder folder;
    write_file(folder / "tiny.stl", "x");
    LogCapture log;
    process_result first = _process_one_file((folder / "tiny.stl").string(), kMeshHash, "/x");
    // Changes the returned record only. If results shared the default object, the next file and
    // _STL_DEFAULT_META itself would show the added entry.
    first.meta["objects"].push_back("changed");
    const process_result second =
        _process_one_file((folder / "tiny.stl").string(), kMeshHash, "/x");
    EXPECT_TRUE(second.meta["objects"].empty());
    EXPECT_TRUE(_STL_DEFAULT_META["objects"].empty());
    EXPECT_THAT(keys_of(_F3D_DEFAULT_META), Contains("geometry_parsed"));
    EXPECT_THAT(keys_of(_STL_DEFAULT_META), Contains("mins"));
    EXPECT_EQ(_GCODE_DEFAULT_META["object_count"], 0);
    EXPECT_EQ(_OBJ_DEFAULT_META["is_binary"], false);
    // The batch default has no mins, so the two STL defaults cannot be swapped for each other.
    EXPECT_THAT(keys_of(_STL_BATCH_DEFAULT_META), testing::Not(Contains("mins")));
}

// ---- STL and OBJ through the real renderers ----

class RenderedMeshTest : public testing::Test {
  protected:
    RendererFolder renderers{BRIMLOW_APP_DIR};
    test_support::TempFolder thumbs;
    LogCapture log;
};

TEST_F(RenderedMeshTest, RealStlFilesRenderWithTheirFigures) {
    struct Case {
        const char* name;
        bool is_binary;
    };
    for (const Case& c : {Case{"torus.stl", true}, Case{"torus_ascii.stl", false}}) {
        const std::string hash = scanner::hashing::file_hash(real_file(c.name));
        const process_result result =
            _process_one_file(real_file(c.name), hash, thumbs.path().string());
        EXPECT_THAT(keys_of(result.meta),
                    ElementsAre("triangle_count", "vertex_count", "is_binary", "bbox", "center",
                                "mins", "maxs", "non_manifold_edges", "flipped_normals",
                                "degenerate_tris", "voxel_grid", "file_type", "object_count",
                                "objects", "profiles", "title", "author", "description"))
            << c.name;
        EXPECT_EQ(result.meta["is_binary"], c.is_binary) << c.name;
        EXPECT_EQ(result.meta["file_type"], "stl");
        EXPECT_GT(result.meta["triangle_count"].get<int>(), 1000) << c.name;
        EXPECT_FALSE(result.is_3mf);
        ASSERT_EQ(result.thumb_name, fs::path(c.name).stem().string() + "_" + hash + ".png");
        EXPECT_TRUE(is_png(read_file(thumbs / *result.thumb_name)));
        // Parsing gets no time of its own for a rendered mesh; t_thumb is the one that must be
        // above 0.
        EXPECT_EQ(result.timing.t_parse, 0);
        EXPECT_GT(result.timing.t_thumb, 0);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RenderedMeshTest, RealObjRendersWithoutQualityCounts) {
    const std::string hash = scanner::hashing::file_hash(real_file("hex_nut.obj"));
    const process_result result =
        _process_one_file(real_file("hex_nut.obj"), hash, thumbs.path().string());
    EXPECT_EQ(result.meta["is_binary"], false);
    EXPECT_EQ(result.meta["file_type"], "obj");
    EXPECT_EQ(result.meta["object_count"], 1);
    // The quality counts of STL records are left out entirely, not set to 0, so readers must test
    // for the key.
    EXPECT_FALSE(result.meta.contains("non_manifold_edges"));
    EXPECT_FALSE(result.meta.contains("degenerate_tris"));
    EXPECT_GT(result.meta["triangle_count"].get<int>(), 0);
    EXPECT_TRUE(result.is_3mf);
    ASSERT_TRUE(result.thumb_name);
    EXPECT_TRUE(is_png(read_file(thumbs / *result.thumb_name)));
}

TEST_F(RenderedMeshTest, UnparsableFileGetsTheDefaultRecordAfterTheDriversLine) {
    // The text has 21 bytes of header and 400 of filling, 421 in all, so it passes the size check
    // and the failure comes from the renderer.
    write_file(thumbs / "model.ply", "ply\nformat ascii 1.0\n" + std::string(400, 'z'));
    const process_result result =
        _process_one_file((thumbs / "model.ply").string(), kMeshHash, thumbs.path().string());
    EXPECT_EQ(result.meta, _STL_DEFAULT_META);
    EXPECT_EQ(result.thumb_name, std::nullopt);
    EXPECT_THAT(log.lines(), Contains("  │ ⚠ Renderer fehlgeschlagen: model.ply"));
}

// ---- STL batches ----

TEST_F(RenderedMeshTest, BatchAnswersEveryFileInInputOrder) {
    const fs::path binary = thumbs / "torus.stl";
    const fs::path ascii = thumbs / "torus_ascii.stl";
    const fs::path shrunk = thumbs / "shrunk.stl";
    fs::copy_file(real_file("torus.stl"), binary);
    fs::copy_file(real_file("torus_ascii.stl"), ascii);
    // At 100 bytes shrunk.stl can be hashed but is under the size limit. Together with gone.stl
    // this mixes good, absent and too small files in one batch.
    write_file(shrunk, std::string(100, 's'));
    const std::vector<std::string> paths = {binary.string(), (thumbs / "gone.stl").string(),
                                            ascii.string(), shrunk.string()};

    const std::vector<batch_entry> entries =
        _hash_and_process_stl_batch(paths, thumbs.path().string());

    ASSERT_EQ(entries.size(), 4U);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].path, paths[i]);
        EXPECT_FALSE(entries[i].result.is_3mf);
        EXPECT_EQ(entries[i].result.timing.t_parse, 0);
        // The total belongs to the whole batch, so the same number stands in each entry, even the
        // one that failed.
        EXPECT_EQ(entries[i].result.timing.t_total, entries[0].result.timing.t_total);
    }
    for (std::size_t i : {0U, 2U}) {
        const auto& entry = entries[i];
        ASSERT_EQ(entry.hash, scanner::hashing::file_hash(paths[i]));
        EXPECT_EQ(entry.result.meta["is_binary"], i == 0);
        EXPECT_TRUE(entry.result.meta.contains("voxel_grid"));
        EXPECT_TRUE(entry.result.meta.contains("non_manifold_edges"));
        EXPECT_EQ(entry.result.meta["object_count"], 1);
        ASSERT_EQ(entry.result.thumb_name,
                  fs::path(paths[i]).stem().string() + "_" + *entry.hash + ".png");
        EXPECT_TRUE(fs::exists(thumbs / *entry.result.thumb_name));
        // For a rendered file the two parts add up to the total of the batch, so t_thumb is not a
        // time spent on this file alone.
        EXPECT_DOUBLE_EQ(*entry.result.timing.t_hash + entry.result.timing.t_thumb,
                         entry.result.timing.t_total);
    }
    const auto& gone = entries[1];
    EXPECT_EQ(gone.hash, std::nullopt);
    EXPECT_EQ(gone.result.meta["file_hash"], "");
    EXPECT_EQ(gone.result.meta["file_type"], "stl");
    EXPECT_EQ(gone.result.thumb_name, std::nullopt);
    // A batch reports 0.0 for a failed hash, where the single-file entry point leaves t_hash
    // unset.
    EXPECT_EQ(gone.result.timing.t_hash, 0.0);
    EXPECT_EQ(gone.result.timing.t_thumb, 0.0);

    const auto& small = entries[3];
    EXPECT_TRUE(small.hash);
    EXPECT_EQ(small.result.meta, _STL_BATCH_DEFAULT_META);
    EXPECT_EQ(small.result.thumb_name, std::nullopt);

    // The small file adds no line here, whereas _process_one_file logs a skipped STL with its
    // size.
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_THAT(log.lines()[0], StartsWith("  │ 🔴 HASH-FEHLER: gone.stl — "));
}

TEST(StlBatchTest, EmptyOrUnhashableBatchesStartNoRenderer) {
    test_support::TempFolder folder;
    RendererFolder no_renderers(folder / "empty");
    LogCapture log;
    EXPECT_TRUE(_hash_and_process_stl_batch({}, folder.path().string()).empty());

    const auto entries = _hash_and_process_stl_batch(
        {(folder / "a.stl").string(), (folder / "b.stl").string()}, folder.path().string());
    ASSERT_EQ(entries.size(), 2U);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.hash, std::nullopt);
        EXPECT_EQ(entry.result.meta["file_hash"], "");
    }
    // One line for each file that could not be hashed, and none from a renderer, as nothing was
    // left to draw.
    EXPECT_EQ(log.lines().size(), 2U);
}

TEST(StlBatchTest, WithoutTrirenderEveryHashedFileGetsTheBatchDefault) {
    test_support::TempFolder folder;
    RendererFolder no_renderers(folder / "empty");
    fs::copy_file(real_file("torus.stl"), folder / "torus.stl");
    LogCapture log;
    // Hashing does not depend on trirender, so the hash stays valid and only the record falls back
    // to the batch default.
    const auto entries =
        _hash_and_process_stl_batch({(folder / "torus.stl").string()}, folder.path().string());
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_TRUE(entries[0].hash);
    EXPECT_EQ(entries[0].result.meta, _STL_BATCH_DEFAULT_META);
    EXPECT_EQ(entries[0].result.thumb_name, std::nullopt);
}

}  // namespace
