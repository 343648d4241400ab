/*
 * Drives the child-process runner with small shell scripts in place of a renderer and checks what
 * comes back as a RunResult or an exception. The first tests call the runner directly with exit
 * codes, a signal, piped input, flooding output, a deadline and an absent program. The later ones
 * go through the render functions, where the configured memory limit reaches the child as an
 * address-space limit. Each configuration change is a write_config followed by reload_config
 * before the next run.
 */
#include "scanner/renderer/process_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "platform/process.h"
#include "scanner/renderer/batch_run.h"
#include "scanner/renderer/renderer_fixture.h"
#include "scanner/renderer/tmf_run.h"
#include "support/data_dir.h"

namespace {

using namespace scanner::renderer;
using namespace renderer_test;
using testing::ElementsAre;

TEST_F(RendererTest, RunnerReturnsStatusAndBothOutputs) {
    struct Case {
        std::string script;
        std::optional<std::string> input;
        int code;
        std::string out, err;
    };
    // Death by a signal comes back as the negated signal number, so SIGSEGV, which is 11, gives
    // -11. The case with 1 MiB of input exits without reading it: the pipe breaks while the runner
    // is still writing, and status 2 and the stderr text must come back all the same.
    const std::vector<Case> cases = {
        {"exit 0", std::nullopt, 0, "", ""},
        {"echo out; echo err >&2; exit 3", std::nullopt, 3, "out\n", "err\n"},
        {"cat; echo done >&2", "piped bytes", 0, "piped bytes", "done\n"},
        {"wc -c", std::nullopt, 0, "0\n", ""},  // no input: end of input at once
        {"echo rejected >&2; exit 2", std::string(1 << 20, 'x'), 2, "", "rejected\n"},
        {"kill -SEGV $$", std::nullopt, -11, "", ""},
    };
    for (const Case& c : cases) {
        fake("child", c.script);
        const RunResult run =
            _run_subprocess_interruptible({(programs() / "child").string()}, c.input, 10.0);
        EXPECT_EQ(run.returncode, c.code) << c.script;
        EXPECT_EQ(run.out, c.out) << c.script;
        EXPECT_EQ(run.err, c.err) << c.script;
    }
}

TEST_F(RendererTest, RunnerFeedsAChildThatFloodsItsOutputBeforeReadingInput) {
    // Writes 4 MiB before it reads anything: input and output must flow at once.
    fake("child", "head -c 4194304 /dev/zero; cat > \"$FAKE_DIR/input\"");
    // 2 MiB in and 4 MiB out both exceed a pipe's buffer, so a runner that wrote all its input
    // first would block against a child that is itself blocked on its output.
    const std::string input(2 << 20, 'i');
    const RunResult run =
        _run_subprocess_interruptible({(programs() / "child").string()}, input, 20.0);
    EXPECT_EQ(run.returncode, 0);
    EXPECT_EQ(run.out.size(), 4194304u);
    EXPECT_EQ(read_file(path("input")), input);
}

TEST_F(RendererTest, RunnerKillsTheWholeChildTreeAtTheDeadline) {
    fake("child", kHang);
    EXPECT_THROW(
        _run_subprocess_interruptible({(programs() / "child").string()}, std::nullopt, 0.3),
        platform::ProcessTimeout);
    EXPECT_TRUE(process_ended(read_file(path("child.pid")).substr(0, 20)));
}

TEST_F(RendererTest, RunnerLetsAStartFailureThrough) {
    EXPECT_THROW(_run_subprocess_interruptible({path("absent").string()}),
                 platform::ProcessStartError);
}

#if !defined(__SANITIZE_ADDRESS__)  // sanitized renderers need terabytes of address space

TEST_F(RendererTest, EveryRunGetsTheConfiguredAddressSpaceLimit) {
    test_support::TempDataDir data;
    LogCapture log;  // the failed runs' lines
    for (const char* program : {"trirender", "polyrender", "lumrender"}) {
        // Each fake drains its input, appends its own limit to one shared file and fails, so no
        // thumbnail is needed.
        fake(program, "cat > /dev/null; ulimit -v >> \"$FAKE_DIR/limits\"; exit 1");
    }
    write_file(path("m.stl"), std::string(200, 'x'));
    write_file(path("m.obj"), "v 0 0 0\n");
    // MiB in the configuration become the KiB that ulimit prints: 512 * 1024 = 524288. The default
    // is 4096 MiB, 0 lifts the limit, and a number given as a string counts as the default.
    const struct {
        const char* config;
        const char* limit_kib;
    } cases[] = {
        {"{}", "4194304"},
        {R"({"renderer_memory_limit_mb": 512})", "524288"},
        {R"({"renderer_memory_limit_mb": 0})", "unlimited"},
        {R"({"renderer_memory_limit_mb": "512"})", "4194304"},
    };
    for (const auto& c : cases) {
        data.write_config(c.config);
        core::config::reload_config();
        fs::remove(path("limits"));
        _native_parse_and_render(path("m.stl"), path("o.png"));
        _native_parse_and_render_obj(path("m.obj"), path("o.png"));
        _native_render_3mf(kChunks, path("o.png"));
        _native_batch_render_stl({{path("m.stl"), path("o.png")}});
        _native_render_triangles(kTetrahedron, path("o.png"));
        std::string expected;
        // Five render functions ran, one child each, so five equal lines are due.
        for (int run = 0; run < 5; ++run) expected += std::string(c.limit_kib) + "\n";
        EXPECT_EQ(read_file(path("limits")), expected) << c.config;
    }
}

// A model of 400,000 triangles in 24 MB of XML: lumrender needs about 96 MiB.
std::string hungry_model() {
    const int vertices = 200000;
    std::string xml = "<model><resources><object id=\"1\"><mesh><vertices>";
    // Lays the points on a 100 x 100 x 20 grid: i = 12345 gives x 45, y 23, z 1.
    for (int i = 0; i < vertices; ++i) {
        xml += "<vertex x=\"" + std::to_string(i % 100) + "\" y=\"" +
               std::to_string(i / 100 % 100) + "\" z=\"" + std::to_string(i / 10000) + "\"/>";
    }
    xml += "</vertices><triangles>";
    // Every triangle joins three consecutive vertices, and the modulo keeps the indices valid on
    // the second round: i = 199999 gives 199999, 0, 1.
    for (int i = 0; i < 2 * vertices - 2; ++i) {
        xml += "<triangle v1=\"" + std::to_string(i % vertices) + "\" v2=\"" +
               std::to_string((i + 1) % vertices) + "\" v3=\"" +
               std::to_string((i + 2) % vertices) + "\"/>";
    }
    return xml +
           "</triangles></mesh></object></resources><build><item objectid=\"1\"/></build></model>";
}

TEST_F(RendererTest, ARenderBeyondItsMemoryLimitFailsAloneWithAMessage) {
    test_support::TempDataDir data;
    use_real_renderers();
    const std::vector<std::string> model = {hungry_model()};
    LogCapture log;
    data.write_config(R"({"renderer_memory_limit_mb": 64})");
    core::config::reload_config();
    EXPECT_FALSE(_native_render_3mf(model, path("small.png")).thumb_ok);
    EXPECT_THAT(log.lines(), ElementsAre("  │ Renderer --render-3mf exit=2: ERROR: Out of memory "
                                         "reading model data"));
    data.write_config("{}");
    core::config::reload_config();
    EXPECT_TRUE(_native_render_3mf(model, path("default.png")).thumb_ok);
}

#endif

}  // namespace
