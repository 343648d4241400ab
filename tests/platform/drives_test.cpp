/*
 * Feeds a made-up mount table to the parser and checks which mount points it picks, then swaps the
 * source of the drive list and puts the system's own back. The source is shared by the whole
 * process, so a test that sets it has to reset it.
 */
#include "platform/drives.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(DriveMountPoints, TakesMountPointsDirectlyBelowTheBases) {
    const std::string mountinfo =
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "30 27 8:17 / /media/anna/USB\\040STICK rw - vfat /dev/sdb1 rw\n"
        "31 27 8:18 / /mnt/data rw - ext4 /dev/sdc1 rw\n"
        "32 27 8:19 / /mnt/data/inner rw - ext4 /dev/sdd1 rw\n"
        "33 27 8:20 / /run/media/anna/Backup rw - ext4 /dev/sde1 rw\n"
        "34 27 8:21 / /media/bert/Other rw - ext4 /dev/sdf1 rw\n"
        "35 27 8:17 / /media/anna/Alpha rw - vfat /dev/sdb1 rw\n"
        "broken line\n";
    // Results follow the order of the bases and are sorted within each, so Alpha precedes USB
    // STICK although its line comes later. \040 becomes a space, and /mnt/data/inner is dropped as
    // two levels deep.
    EXPECT_EQ(platform::mount_points_below(mountinfo, {"/media/anna", "/run/media/anna", "/mnt"}),
              (std::vector<fs::path>{"/media/anna/Alpha", "/media/anna/USB STICK",
                                     "/run/media/anna/Backup", "/mnt/data"}));
}

TEST(DriveMountPoints, AStandInListReplacesTheSystems) {
    platform::set_drive_mount_points_source([] { return std::vector<fs::path>{"/x/y"}; });
    EXPECT_EQ(platform::drive_mount_points(), std::vector<fs::path>{"/x/y"});
    platform::set_drive_mount_points_source({});
    for (const fs::path& point : platform::drive_mount_points()) {
        EXPECT_NE(point, "/x/y");
        EXPECT_TRUE(point.parent_path() == "/mnt" || point.string().starts_with("/media/") ||
                    point.string().starts_with("/run/media/"))
            << point;
    }
}

}  // namespace
