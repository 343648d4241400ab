// Every test program works in a temporary folder of its own: for the life of
// its tests TMPDIR points into a fresh folder, so that what the code under
// test, and every process it starts, keeps in the temporary folder (private
// folders, uploads, what a start-up sweeps) is the test's alone and goes with
// it. ctest runs each test in a process of its own, so each test has its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

class OwnTempDirEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        folder_.emplace();
        // Passable for others, as the shared folder is: some tests look at
        // their own folders as an unprivileged user.
        std::filesystem::permissions(
            folder_->path(),
            std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
            std::filesystem::perm_options::add);
        tmpdir_.emplace("TMPDIR", folder_->path().string());
    }
    void TearDown() override {
        tmpdir_.reset();
        folder_.reset();
    }

  private:
    std::optional<test_support::TempFolder> folder_;
    std::optional<test_support::ScopedEnv> tmpdir_;
};

[[maybe_unused]] testing::Environment* const own_temp_dir_environment =
    testing::AddGlobalTestEnvironment(new OwnTempDirEnvironment);

}  // namespace
