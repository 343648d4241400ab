/*
 * Compares the addresses of functions named in `scanner` with those in its component namespaces,
 * so a wrapper or a second copy fails even if it behaves the same. The first two tests only take
 * addresses and call nothing. The last one sets options and writes log entries through the facade,
 * then reads them back through `scanner::config` and `scanner::logging`, which shows that both
 * sides work on one state. That state outlives a test, so it is put back at the end.
 */
#include "scanner/facade.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(ScannerFacadeTest, OffersTheComponentsOwnOperationsNotCopies) {
    using PushLog = void (*)(std::string_view, std::string_view, std::string_view);
    using FileHash = std::string (*)(const std::filesystem::path&);
    using Configure = void (*)(const scanner::config::ScanOptions&);
    // The pointer type selects one signature, so the comparison still compiles if the name has
    // several overloads, and it fails to compile if that signature changes.
    EXPECT_EQ(PushLog{&scanner::_push_log}, PushLog{&scanner::logging::_push_log});
    EXPECT_EQ(FileHash{&scanner::file_hash}, FileHash{&scanner::hashing::file_hash});
    EXPECT_EQ(Configure{&scanner::configure_scanner},
              Configure{&scanner::config::configure_scanner});
    using ProcessOne = scanner::file_processor::process_result (*)(
        const std::string&, const std::string&, const std::string&);
    EXPECT_EQ(ProcessOne{&scanner::_process_one_file},
              ProcessOne{&scanner::file_processor::_process_one_file});
    EXPECT_EQ(ProcessOne{&scanner::_process_one_file_inner},
              ProcessOne{&scanner::file_processor::_process_one_file_inner});
    // A bare address compiles here only while the name has no overloads; adding one calls for a
    // typed pointer like those above.
    EXPECT_EQ(&scanner::_hash_and_process_one_file,
              &scanner::file_processor::_hash_and_process_one_file);
    EXPECT_EQ(&scanner::_hash_and_process_stl_batch,
              &scanner::file_processor::_hash_and_process_stl_batch);
    EXPECT_EQ(&scanner::start_scan, &scanner::orchestrator::start_scan);
    EXPECT_EQ(&scanner::start_scan_all, &scanner::orchestrator::start_scan_all);
    EXPECT_EQ(&scanner::cancel_scan, &scanner::orchestrator::cancel_scan);
    EXPECT_EQ(&scanner::get_scan_progress, &scanner::orchestrator::get_scan_progress);
    using Parse3mf =
        scanner::threemf::tmf_metadata (*)(const std::filesystem::path&, bool, bool);
    EXPECT_EQ(Parse3mf{&scanner::_parse_3mf_metadata_only},
              Parse3mf{&scanner::threemf::_parse_3mf_metadata_only});
}

TEST(ScannerFacadeTest, OffersTheThreeRenderRunsTheFileRoutesTake) {
    EXPECT_EQ(&scanner::_native_render_3mf, &scanner::renderer::_native_render_3mf);
    EXPECT_EQ(&scanner::_native_parse_and_render, &scanner::renderer::_native_parse_and_render);
    EXPECT_EQ(&scanner::_native_parse_and_render_obj,
              &scanner::renderer::_native_parse_and_render_obj);
}

TEST(ScannerFacadeTest, StateSetThroughTheFacadeIsTheComponentsOwnAndStays) {
    // Entries left by an earlier test would break the exact count of two and the expected id 2
    // below.
    scanner::logging::reset_log_channels_for_testing();
    scanner::configure_scanner(
        {.full_3mf_analysis = true, .exclude_paths = std::vector<std::string>{"/srv/old"}});
    scanner::_push_log("server", "through the facade");

    // Later uses, through the facade or directly, see the same options and entries.
    EXPECT_TRUE(scanner::config::_full_3mf_analysis());
    EXPECT_TRUE(scanner::config::is_path_excluded("/srv/old/a.stl"));
    scanner::_push_log("server", "again");
    const auto entries = scanner::logging::get_log_entries("server");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].msg, "through the facade");
    EXPECT_EQ(entries[1].id, 2);

    // Options and log channels are shared by the whole process, so later tests would otherwise see
    // the excluded path and these entries.
    scanner::configure_scanner();
    scanner::logging::reset_log_channels_for_testing();
}

}  // namespace
