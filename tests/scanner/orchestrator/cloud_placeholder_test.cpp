/*
 * Pins down how a file whose content still lies with a cloud provider is told from a local one.
 * The decision tests pass the attribute source and the read probe in as lambdas, so they need no
 * provider and can count how often the probe is asked. The probe tests then run the real probe on
 * files in a temporary folder and on a FIFO without a writer.
 */
#include "scanner/orchestrator/cloud_placeholder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.h"
#include "scanner/orchestrator/scan_fixture.h"
#include "support/temp_folder.h"

namespace {

using namespace scanner::orchestrator;

constexpr std::uint32_t kRecallOnOpen = 0x40000;
constexpr std::uint32_t kRecallOnDataAccess = 0x400000;

struct AttributeCase {
    const char* name;
    std::optional<std::uint32_t> bits;
    bool readable;  // what the read probe answers
    bool expected;
    bool probes;  // whether the probe must be asked
};

TEST(CloudPlaceholderTest, DecidesByTheAttributeBitsAndProbesOnlyWhenTheyLeaveItOpen) {
    // A recall bit is needed before a file can count as a placeholder. With it, pinned means local
    // and wins over unpinned, while unpinned alone means placeholder. With neither, the probe
    // decides and its answer is inverted: a readable file is local.
    const std::vector<AttributeCase> cases = {
        {"no attributes (Linux)", std::nullopt, false, false, false},
        {"local file", 0x20, false, false, false},
        {"recall on data access, pinned", kRecallOnDataAccess | _CLOUD_PINNED, false, false, false},
        {"recall on open, unpinned", kRecallOnOpen | _CLOUD_UNPINNED, true, true, false},
        {"recall, pinned and unpinned", kRecallOnOpen | _CLOUD_PINNED | _CLOUD_UNPINNED, false,
         false, false},
        {"unpinned without recall", _CLOUD_UNPINNED, false, false, false},
        {"recall alone, readable", kRecallOnDataAccess, true, false, true},
        {"recall alone, read blocks", kRecallOnOpen, false, true, true},
    };
    for (const AttributeCase& c : cases) {
        int probes = 0;
        auto attributes = [&](const std::string&) { return c.bits; };
        auto probe = [&](const std::string&, double timeout) {
            ++probes;
            EXPECT_EQ(timeout, 0.5);
            return c.readable;
        };
        EXPECT_EQ(_is_cloud_placeholder("/lib/a.stl", attributes, probe), c.expected) << c.name;
        EXPECT_EQ(probes, c.probes ? 1 : 0) << c.name;
    }
}

TEST(CloudPlaceholderTest, AnAttributeSourceThatFailsMeansLocal) {
    auto failing = [](const std::string&) -> std::optional<std::uint32_t> {
        throw std::runtime_error("gone");
    };
    // The probe argument is left out here, and the exception must end inside the call and not
    // reach the caller.
    EXPECT_FALSE(_is_cloud_placeholder("/lib/a.stl", failing));
}

TEST(ReadProbeTest, AnswersWhetherTheFirstBytesCameInTime) {
    test_support::TempFolder folder;
    scan_test::write_bytes(folder / "model.stl", 684);
    // Two bytes and none at all still count as readable: reaching the end of the file early is an
    // answer too. A missing file is not.
    scan_test::write_bytes(folder / "short.stl", 2);
    scan_test::write_bytes(folder / "empty.stl", 0);
    EXPECT_TRUE(_probe_file_readable((folder / "model.stl").string()));
    EXPECT_TRUE(_probe_file_readable((folder / "short.stl").string()));
    EXPECT_TRUE(_probe_file_readable((folder / "empty.stl").string()));
    EXPECT_FALSE(_probe_file_readable((folder / "gone.stl").string(), 0.05));
}

TEST(ReadProbeTest, AReadThatBlocksAnswersFalseAfterTheTimeout) {
    test_support::TempFolder folder;
    const std::string fifo = (folder / "remote.stl").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Opening a FIFO for reading blocks until a writer comes, like a file
    // whose content a provider still has to fetch.
    EXPECT_FALSE(_probe_file_readable(fifo, 0.05));

    // The writer lets the probe thread finish its read and end.
    platform::UniqueFd writer(::open(fifo.c_str(), O_WRONLY));
    // A FIFO opened for writing waits for a reader, so getting here means the probe's late open
    // has met this one.
    ASSERT_TRUE(writer);
    ASSERT_EQ(::write(writer.get(), "solid", 5), 5);
}

}  // namespace
