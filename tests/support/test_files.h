// Where a test finds the real model files of tests/data/real and the
// programs of the build.
#pragma once

#include <string>

namespace test_support {

inline std::string real_file(const std::string& name) {
    return std::string(BRIMLOW_TEST_DATA) + "/real/" + name;
}

inline std::string built_program(const std::string& name) {
    return std::string(BRIMLOW_APP_DIR) + "/" + name;
}

}  // namespace test_support
