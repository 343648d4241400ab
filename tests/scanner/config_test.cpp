/*
 * Checks the scanner's options: how they are set in code, from JSON values and from the
 * configuration file, and how the excluded folders are matched. The options are shared by the
 * whole process, and each call of configure_scanner replaces all of them. The fixture therefore
 * restores the defaults after each test, and the tests set an option before they read it back. Bad
 * exclusion lists must throw and not be ignored.
 */
#include "scanner/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.h"
#include "support/data_dir.h"

namespace {

using scanner::config::configure_scanner;
using scanner::config::is_path_excluded;
using Paths = std::vector<std::string>;

class ScanOptionsTest : public testing::Test {
  protected:
    // Runs after a failed test as well, so its options cannot reach the next one.
    void TearDown() override { configure_scanner(); }
};

TEST_F(ScanOptionsTest, DefaultsHoldUntilConfiguredAndReturnOnACallWithoutArguments) {
    // Holds only while no earlier test has left options behind, which TearDown takes care of.
    EXPECT_EQ(scanner::config::_thumb_size, 256);
    EXPECT_TRUE(scanner::config::_ignore_hidden_dirs());
    EXPECT_FALSE(scanner::config::_full_3mf_analysis());
    EXPECT_TRUE(scanner::config::_exclude_paths().empty());

    configure_scanner(
        {.ignore_hidden = false, .full_3mf_analysis = true, .exclude_paths = Paths{"/x"}});
    EXPECT_FALSE(scanner::config::_ignore_hidden_dirs());
    EXPECT_TRUE(scanner::config::_full_3mf_analysis());
    EXPECT_EQ(scanner::config::_exclude_paths(), Paths{"/x/"});

    // Members that are not given fall back to their defaults and do not keep their last value.
    configure_scanner();
    EXPECT_TRUE(scanner::config::_ignore_hidden_dirs());
    EXPECT_FALSE(scanner::config::_full_3mf_analysis());
    EXPECT_TRUE(scanner::config::_exclude_paths().empty());
}

TEST_F(ScanOptionsTest, ExcludedFoldersAreStoredWithOneTrailingSlashInTheGivenOrder) {
    // Ten entries become seven: the three blank ones are dropped and the duplicate stays. Only a
    // forward slash counts as the trailing one, so "C:\Models\" still gets a slash and "/" is left
    // alone.
    configure_scanner(
        {.exclude_paths = Paths{"/srv/models", "/media/usb/", "/", "/srv/models", "relative",
                                "C:\\Models", "C:\\Models\\", "", "   ", "\t\n"}});
    const Paths stored = {"/srv/models/", "/media/usb/",  "/", "/srv/models/", "relative/",
                          "C:\\Models/",  "C:\\Models\\/"};
    EXPECT_EQ(scanner::config::_exclude_paths(), stored);

    // Normalising a normalised list changes nothing.
    configure_scanner({.exclude_paths = stored});
    EXPECT_EQ(scanner::config::_exclude_paths(), stored);
}

// One list of excluded folders, a file path and whether that path is excluded.
struct ExclusionCase {
    Paths excluded;
    std::string path;
    bool expected;
};

// The stored form ends in a slash and is compared as a prefix. "/home/ann/Models/" starts
// "/home/ann/Models/a.stl" but neither "/home/ann/Models2/a.stl" nor the folder's own path without
// a slash.
TEST_F(ScanOptionsTest, APathIsExcludedWhenItLiesInsideAnExcludedFolder) {
    const std::vector<ExclusionCase> cases = {
        {{}, "/home/ann/Models/a.stl", false},
        {{"/home/ann/Models"}, "/home/ann/Models/a.stl", true},
        {{"/home/ann/Models"}, "/home/ann/Models/old/deep/b.3mf", true},
        {{"/home/ann/Models"}, "/home/ann/Models2/a.stl", false},
        {{"/home/ann/Models"}, "/home/ann/Models", false},
        {{"/home/ann/Models/"}, "/home/ann/Models/a.stl", true},
        {{"/home/ann/models"}, "/home/ann/Models/a.stl", false},    // case-sensitive
        {{"/"}, "/home/ann/Models/a.stl", true},                    // the root holds every path
        {{"/media/ann/usb"}, "/media/ann/usb/prints/a.stl", true},  // a mount point
        {{"/media/ann/usb"}, "/media/ann/usb2/a.stl", false},
        {{"/srv//models"}, "/srv/models/a.stl", false},  // compared as written
        {{"C:\\Models"}, "C:\\Models\\a.stl", false},    // a backslash is a name character
        {{"/a", "/b"}, "/b/c.stl", true},
        {{"/a", "/b"}, "/c/a.stl", false},
        // Blank entries are left out: they would otherwise exclude every file.
        {{""}, "/home/ann/Models/a.stl", false},
        {{" ", "\t"}, "/home/ann/Models/a.stl", false},
        {{"", "/home/ann/Models"}, "/home/ann/Models/a.stl", true},
    };
    for (const auto& c : cases) {
        // Replaces the list of the case before, so the cases do not add up.
        configure_scanner({.exclude_paths = c.excluded});
        EXPECT_EQ(is_path_excluded(c.path), c.expected)
            << c.path << " with " << testing::PrintToString(c.excluded);
    }
}

// The values may have any JSON type. Zero, null and empty texts, lists or objects are false, and
// the text "false" is true because it is not empty.
TEST_F(ScanOptionsTest, ConfigurationValuesCountByTheirTruthValue) {
    struct Case {
        nlohmann::json value;
        bool expected;
    };
    const std::vector<Case> cases = {
        {true, true},
        {false, false},
        {"false", true},
        {"", false},
        {0, false},
        {2, true},
        {0.0, false},
        {0.5, true},
        {nullptr, false},
        {nlohmann::json::array(), false},
        {nlohmann::json::array({1}), true},
        {nlohmann::json::object(), false},
    };
    for (const auto& c : cases) {
        // The same value goes into both flags, so one table covers both conversions.
        configure_scanner(c.value, c.value, nullptr);
        EXPECT_EQ(scanner::config::_ignore_hidden_dirs(), c.expected) << c.value.dump();
        EXPECT_EQ(scanner::config::_full_3mf_analysis(), c.expected) << c.value.dump();
    }
}

TEST_F(ScanOptionsTest, ConfigurationListIsNormalisedAndNullClearsIt) {
    // The braces build a JSON list of three texts, of which the blank one is dropped.
    configure_scanner(true, false, nlohmann::json{"/srv/models", "", "/media/usb/"});
    EXPECT_EQ(scanner::config::_exclude_paths(), (Paths{"/srv/models/", "/media/usb/"}));
    configure_scanner(true, false, nullptr);
    EXPECT_TRUE(scanner::config::_exclude_paths().empty());
}

TEST_F(ScanOptionsTest, AListWithANonTextEntryFailsAfterTheFlagsAndKeepsTheOldList) {
    // Besides lists with a wrong entry, a bare text, a number and an object are refused too. Only
    // a list or null is accepted.
    const std::vector<nlohmann::json> bad = {nlohmann::json{"/a", 1},
                                             nlohmann::json::array({nullptr}), "/srv/models", 3,
                                             nlohmann::json::object()};
    for (const auto& exclude_paths : bad) {
        // Sets a known list and, by leaving them out, the default flags true and false.
        configure_scanner({.exclude_paths = Paths{"/kept"}});
        EXPECT_THROW(configure_scanner(false, true, exclude_paths), std::invalid_argument)
            << exclude_paths.dump();
        // Both flags have already changed when the exception comes, so a caller that catches it is
        // left with new flags and the old list.
        EXPECT_FALSE(scanner::config::_ignore_hidden_dirs());
        EXPECT_TRUE(scanner::config::_full_3mf_analysis());
        EXPECT_EQ(scanner::config::_exclude_paths(), Paths{"/kept/"});
    }
}

// The options follow the configuration file; keys that are absent, and a
// file that is missing or broken, give the defaults.
TEST_F(ScanOptionsTest, ApplyingTheConfigurationReadsTheThreeKeysWithTheirDefaults) {
    test_support::TempDataDir dir;
    // The file's text and the options that must hold after it has been applied.
    struct Case {
        const char* file;  // nullptr: no configuration file
        bool ignore_hidden;
        bool full_3mf_analysis;
        Paths exclude_paths;
    };
    const std::vector<Case> cases = {
        {nullptr, true, false, {}},
        {"{}", true, false, {}},
        {"not json", true, false, {}},
        {R"({"ignore_hidden": false, "full_3mf_analysis": true,
             "exclude_paths": ["/srv/models", "/media/usb/"]})",
         false,
         true,
         {"/srv/models/", "/media/usb/"}},
        {R"({"exclude_paths": null, "ignore_hidden": 0})", false, false, {}},
    };
    for (const auto& c : cases) {
        // Starts from the opposite flags and a stale folder, so an option that was not applied
        // shows up as a failure.
        configure_scanner({.ignore_hidden = !c.ignore_hidden,
                           .full_3mf_analysis = !c.full_3mf_analysis,
                           .exclude_paths = Paths{"/stale"}});
        // The first case has no file to remove, which is no error for this call.
        std::filesystem::remove(core::config::CONFIG_PATH());
        if (c.file) dir.write_config(c.file);
        // The configuration is cached, so without this the new file would not be read.
        core::config::reload_config();
        scanner::config::apply_scanner_config();
        const std::string label = c.file ? c.file : "(no file)";
        EXPECT_EQ(scanner::config::_ignore_hidden_dirs(), c.ignore_hidden) << label;
        EXPECT_EQ(scanner::config::_full_3mf_analysis(), c.full_3mf_analysis) << label;
        EXPECT_EQ(scanner::config::_exclude_paths(), c.exclude_paths) << label;
    }

    // Broken JSON falls back to the defaults above, but valid JSON with a text in place of the
    // list makes the call throw.
    dir.write_config(R"({"exclude_paths": "/srv"})");
    core::config::reload_config();
    EXPECT_THROW(scanner::config::apply_scanner_config(), std::invalid_argument);
}

}  // namespace
