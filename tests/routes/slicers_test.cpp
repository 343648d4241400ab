/*
 * Checks which slicer programs are found on a machine, in what order places are tried and how the
 * result is cached. The SlicerDetection fixture points PATH and the search roots into a temporary
 * folder, so the lookup over a hand-made catalogue depends only on files the test creates. The
 * other two tests read the built-in catalogue and the process-wide cache; the cache test needs a
 * process in which detect_all_slicers has not run yet.
 */
#include "routes/slicers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "routes/slicers/home_search.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using routes::slicers::KnownSlicer;
using Json = nlohmann::ordered_json;

class SlicerDetection : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin());
        fs::create_directories(opt());
        // Held in an optional so that PATH changes only once the folders exist and is given up
        // again in TearDown. The bin folder comes before opt.
        _path.emplace("PATH", bin().string() + ":" + opt().string());
        // The home search looks into an empty home only, the listed install
        // locations below the test's folder.
        fs::create_directories(_folder / "home");
        routes::slicers::set_search_roots(
            routes::slicers::SearchRoots{_folder / "home", {}, _folder / "snap", _folder.path()});
    }
    void TearDown() override {
        // The roots are set through a free function and not owned by the fixture, so they must be
        // cleared here or later tests would search this test's folder.
        routes::slicers::set_search_roots(std::nullopt);
        _path.reset();
    }

    fs::path bin() const { return _folder / "bin"; }
    fs::path opt() const { return _folder / "opt"; }

    std::string program(const fs::path& path, bool executable = true) {
        test_support::write_file(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), executable ? 0755 : 0644);
        return path.string();
    }

    test_support::TempFolder _folder;
    std::optional<test_support::ScopedEnv> _path;
};

TEST_F(SlicerDetection, EachEntryTakesTheFirstPlaceThatHasIt) {
    std::string listed_second = program(opt() / "listed-second");
    std::string on_path = program(bin() / "orca-slicer");
    std::string linux_name = program(opt() / "PrusaSlicer.AppImage");
    program(bin() / "not-executable", false);
    fs::create_directories(bin() / "a-folder");
    std::string listed_and_on_path = program(opt() / "cura-listed");
    program(bin() / "UltiMaker-Cura");

    // "Listed" skips its first path and takes the second, which resolves below the test's folder.
    // "Exe" has no usable listed path, so orca-slicer.exe is looked up on PATH without its ending.
    // "Linux name" fails on prusa-slicer and succeeds with the next name. "Listed wins" has a
    // match in both places, and the listed path goes first.
    const std::vector<KnownSlicer> catalogue = {
        {"Listed", "1", "", {}, {"/opt/missing", "/opt/listed-second"}, std::nullopt},
        {"Exe", "2", "orca-slicer.exe", {}, {"/nowhere/orca"}, std::nullopt},
        {"Linux name", "3", "", {"prusa-slicer", "PrusaSlicer.AppImage"}, {}, "--open {file}"},
        {"Not executable", "4", "not-executable.exe", {"a-folder"}, {}, std::nullopt},
        {"Listed wins", "5", "UltiMaker-Cura.exe", {}, {"/opt/cura-listed"}, std::nullopt},
    };
    Json found = routes::slicers::_detect_all_slicers_inner(catalogue);
    // "Not executable" is left out altogether, since neither a file without execute permission nor
    // a folder on PATH counts. An entry without its own arguments gets "{file}".
    Json expected = Json::array({
        {{"name", "Listed"}, {"icon", "1"}, {"path", listed_second}, {"args", "{file}"}},
        {{"name", "Exe"}, {"icon", "2"}, {"path", on_path}, {"args", "{file}"}},
        {{"name", "Linux name"}, {"icon", "3"}, {"path", linux_name}, {"args", "--open {file}"}},
        {{"name", "Listed wins"}, {"icon", "5"}, {"path", listed_and_on_path}, {"args", "{file}"}},
    });
    EXPECT_EQ(found, expected);
}

TEST(KnownSlicers, SevenEntriesInCatalogueOrder) {
    const auto& catalogue = routes::slicers::KNOWN_SLICERS();
    std::vector<std::string> names;
    for (const auto& slicer : catalogue) names.push_back(slicer.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Bambu Studio", "OrcaSlicer", "PrusaSlicer", "Cura",
                                               "QIDI Studio", "Snapmaker Orca", "Lychee Slicer"}));
    EXPECT_EQ(catalogue[3].paths[1], "C:\\Program Files\\Ultimaker Cura\\Cura.exe");
    EXPECT_EQ(catalogue[0].icon, "\U0001F7E2");
}

TEST(DetectAllSlicers, RunsOnceAndAnswersFromTheCacheAfterwards) {
    Json before = routes::slicers::detection_status();
    // Holds only before the first detection in this process; asking for the status must not start
    // one.
    EXPECT_EQ(before, Json::parse(R"({"running": false, "finished": false, "slicers": []})"));
    Json first = routes::slicers::detect_all_slicers();
    ASSERT_TRUE(first.is_array());
    Json status = routes::slicers::detection_status();
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["finished"], true);
    EXPECT_EQ(status["slicers"], first);
    EXPECT_EQ(routes::slicers::detect_all_slicers(), first);
}

}  // namespace
