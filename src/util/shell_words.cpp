/*
 * Splits a command line in one forward pass, where the quote and backslash branches advance the
 * same pos as the outer loop and leave it on the last character they used. The optional word tells
 * "between words" from "in a word that is still empty", so a pair of quotes alone yields an empty
 * word.
 */
#include "util/shell_words.h"

#include <optional>

namespace util {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> shell_split(std::string_view text) {
    std::vector<std::string> words;
    std::optional<std::string> word;  // none between words
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (is_separator(c)) {
            if (word) words.push_back(std::move(*word));
            // A moved-from optional still holds a value, so without the reset a second blank would
            // push another word.
            word.reset();
            continue;
        }
        if (!word) word.emplace();
        if (c == '\\') {
            if (++pos == text.size()) throw ShellSplitError("No escaped character");
            *word += text[pos];
        } else if (c == '\'') {
            const std::size_t close = text.find('\'', pos + 1);
            if (close == std::string_view::npos) throw ShellSplitError("No closing quotation");
            *word += text.substr(pos + 1, close - pos - 1);
            pos = close;
        } else if (c == '"') {
            for (++pos;; ++pos) {
                if (pos == text.size()) throw ShellSplitError("No closing quotation");
                if (text[pos] == '"') break;
                if (text[pos] == '\\') {
                    if (++pos == text.size()) throw ShellSplitError("No escaped character");
                    // Inside double quotes \" gives a bare quote, while \n keeps both characters.
                    if (text[pos] != '"' && text[pos] != '\\') *word += '\\';
                }
                *word += text[pos];
            }
        } else {
            *word += c;
        }
    }
    if (word) words.push_back(std::move(*word));
    return words;
}

}  // namespace util
