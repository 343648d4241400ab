/*
 * Checks how command-line words become a number, a picture size, a triangle budget and the info
 * flag. Tables pair input words with expected results; the option tests build an argv and tell the
 * parser at which index the options start.
 */
#include "renderers/program.h"

#include <gtest/gtest.h>

namespace {

using namespace renderers;

TEST(ProgramOptionsTest, LeadingInt) {
    struct Case {
        const char* word;
        int32_t value;
    };
    // Leading spaces and a sign are accepted, reading stops at the first non-digit, and text
    // without leading digits gives 0. Values beyond 32 bits stop at the nearest limit; "0x40"
    // gives 0 because x ends the decimal number.
    const Case cases[] = {
        {"128", 128}, {"64px", 64},  {" 77", 77},
        {"+40", 40},  {"-5", -5},    {"abc", 0},
        {"", 0},      {"--info", 0}, {"99999999999", INT32_MAX},
        {"12.5", 12}, {"0x40", 0},   {"-99999999999", -INT32_MAX - 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(leading_int(c.word), c.value) << c.word;
    }
}

TEST(ProgramOptionsTest, SizeBudgetAndInfo) {
    struct Case {
        std::vector<std::string> words;
        int32_t size;
        int32_t max_tris;
        bool info;
    };
    // Sizes count only from 32 to 2048, and the last valid one wins. A budget below 1000 is raised
    // to 1000, including "none", which reads as 0; --max-tris as the last word changes nothing.
    const Case cases[] = {
        {{}, 256, 500000, false},
        {{"4096"}, 256, 500000, false},
        {{"64", "128"}, 128, 500000, false},
        {{"31"}, 256, 500000, false},
        {{"32"}, 32, 500000, false},
        {{"2048"}, 2048, 500000, false},
        {{"2049"}, 256, 500000, false},
        {{"big"}, 256, 500000, false},
        {{"--info"}, 256, 500000, true},
        {{"--INFO"}, 256, 500000, false},
        {{"--max-tris", "10"}, 256, 1000, false},
        {{"--max-tris", "none"}, 256, 1000, false},
        {{"--max-tris", "1500", "512"}, 512, 1500, false},
        {{"512", "--max-tris"}, 512, 500000, false},
        {{"--max-tris", "64"}, 256, 1000, false},  // the number is the budget, not a size
        {{"--max-tris", "2000", "--max-tris", "3000"}, 256, 3000, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("prog"), const_cast<char*>("in"),
                                   const_cast<char*>("out")};
        for (const std::string& word : c.words) {
            // argv borrows these pointers from c.words, which outlives the call.
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        RenderSettings settings =
            parse_render_options(static_cast<int>(argv.size()), argv.data(), 3);
        std::string name = c.words.empty() ? "(none)" : c.words[0];
        EXPECT_EQ(settings.size, c.size) << name;
        EXPECT_EQ(settings.max_tris, c.max_tris) << name;
        EXPECT_EQ(settings.info, c.info) << name;
    }
}

TEST(ProgramOptionsTest, InfoIsAnOrdinaryWordWhereItIsNotAccepted) {
    char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("--batch"),
                    const_cast<char*>("--info"), const_cast<char*>("100")};
    // Options start at index 2 here. With info not accepted, "--info" reads as the number 0, which
    // is no valid size, and parsing goes on to 100.
    RenderSettings settings = parse_render_options(4, argv, 2, false);
    EXPECT_FALSE(settings.info);
    EXPECT_EQ(settings.size, 100);
}

}  // namespace
