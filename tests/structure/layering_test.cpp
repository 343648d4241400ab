// The layers of src/ include only themselves and the layers below them:
// platform and util at the bottom, core on them, scanner and http on core,
// routes on scanner and http, the API process on top of them all, supervisor
// and launcher beside them, the renderers on nothing of ours; the programs'
// mains include the layer of their program. Every layer's headers sit on one include
// path, so only this check keeps an upward include from building.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::set<std::string>>& allowed_layers() {
    static const std::map<std::string, std::set<std::string>> layers{
        {"platform", {"platform"}},
        {"util", {"util"}},
        {"renderers", {"renderers"}},
        {"core", {"core", "util", "platform"}},
        {"scanner", {"scanner", "core", "util", "platform"}},
        {"http", {"http", "core", "util", "platform"}},
        {"routes", {"routes", "http", "scanner", "core", "util", "platform"}},
        {"supervisor", {"supervisor", "core", "util", "platform"}},
        {"launcher", {"launcher", "util", "platform"}},
        {"api", {"api", "routes", "http", "scanner", "core", "util", "platform"}},
        {"programs",
         {"api", "scanner", "supervisor", "launcher", "renderers", "core", "util", "platform"}},
    };
    return layers;
}

// The layer an `#include "layer/..."` line names, if it names one of ours.
std::optional<std::string> included_layer(const std::string& line) {
    const std::string prefix = "#include \"";
    if (line.rfind(prefix, 0) != 0) return std::nullopt;
    const std::size_t slash = line.find('/', prefix.size());
    if (slash == std::string::npos) return std::nullopt;
    std::string layer = line.substr(prefix.size(), slash - prefix.size());
    if (!allowed_layers().contains(layer)) return std::nullopt;
    return layer;
}

// The lines of one file of `layer` that include a layer it may not use.
std::vector<std::string> upward_includes(const std::string& layer, std::istream& text) {
    std::vector<std::string> found;
    const auto& allowed = allowed_layers().at(layer);
    std::string line;
    while (std::getline(text, line)) {
        const auto included = included_layer(line);
        if (included && !allowed.contains(*included)) found.push_back(line);
    }
    return found;
}

bool is_source(const fs::path& path) {
    const std::string ext = path.extension().string();
    return ext == ".cpp" || ext == ".h" || ext == ".c";
}

TEST(Layering, AnIncludeOfAHigherLayerIsFound) {
    struct Case {
        std::string layer, text;
        std::size_t found;
    };
    const std::vector<Case> cases{
        {"core", "#include \"core/config.h\"\n#include \"util/json_text.h\"\n", 0},
        {"core", "#include \"routes/files.h\"\n", 1},
        {"scanner", "#include \"http/router.h\"\n#include <string>\n", 1},
        {"http", "#include \"scanner/facade.h\"\n#include \"routes/files.h\"\n", 2},
        {"renderers", "#include \"core/config.h\"\n#include \"renderers/mesh.h\"\n", 1},
        {"routes", "#include \"supervisor/supervisor.h\"\n#include \"http/router.h\"\n", 1},
        {"platform", "#include \"nlohmann/json.hpp\"\n#include \"support/x.h\"\n", 0},
        {"routes", "#include \"api/server.h\"\n", 1},
        {"api", "#include \"routes/files.h\"\n#include \"supervisor/outbox.h\"\n", 1},
    };
    for (const Case& c : cases) {
        std::istringstream text(c.text);
        EXPECT_EQ(upward_includes(c.layer, text).size(), c.found) << c.layer << ": " << c.text;
    }
}

TEST(Layering, NoLayerOfTheSourceTreeIncludesAHigherOne) {
    const fs::path src = fs::path(BRIMLOW_TEST_DATA) / ".." / ".." / "src";
    std::size_t files = 0;
    for (const auto& [layer, allowed] : allowed_layers()) {
        ASSERT_TRUE(fs::is_directory(src / layer)) << layer;
        for (const auto& entry : fs::recursive_directory_iterator(src / layer)) {
            if (!entry.is_regular_file() || !is_source(entry.path())) continue;
            std::ifstream text(entry.path());
            ++files;
            for (const std::string& line : upward_includes(layer, text))
                ADD_FAILURE() << entry.path().string() << ": " << line;
        }
    }
    EXPECT_GT(files, 300u);
}

}  // namespace
