/*
 * Checks two readings of one path: after trailing slashes the last component is empty while the
 * folder name is still found, "/" alone gives neither, and a backslash is an ordinary character.
 */
#include "util/path_name.h"

#include <gtest/gtest.h>

namespace {

TEST(PathName, LastComponentAndFolderName) {
    const struct {
        const char* path;
        const char* last;
        const char* folder;
    } cases[] = {
        {"/srv/models/cube.stl", "cube.stl", "cube.stl"},
        {"cube.stl", "cube.stl", "cube.stl"},
        {"/mnt/Dropbox/x/", "", "x"},
        {"/mnt/Dropbox/x//", "", "x"},
        {"Models\\Shared", "Models\\Shared", "Models\\Shared"},
        {"/", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::last_path_component(c.path), c.last) << c.path;
        EXPECT_EQ(util::folder_name(c.path), c.folder) << c.path;
    }
}

}  // namespace
