/*
 * Cuts a name or title into lower-case lookup words, working on code points so that no multi-byte
 * character is split. _extract_words runs the steps in a fixed order: the extension goes while its
 * dot is still there, and camel case is split before lower-casing erases the capitals it depends
 * on. The folder helper works apart from this, on plain bytes, and none of the functions share
 * state.
 */
#include "scanner/auto_tagger/words.h"

#include <algorithm>

#include "util/unicode_case.h"
#include "util/unicode_class.h"
#include "util/utf8.h"

namespace scanner::auto_tagger {

namespace {

// A letter of the model extensions, matched regardless of case as the
// pattern engine does it: "s" also matches the long s.
bool extension_letter_matches(char32_t pattern, char32_t cp) {
    if (pattern == U's' && cp == U'\u017F') return true;
    // Only cp is folded, so the patterns must be passed in lower case.
    if (cp >= U'A' && cp <= U'Z') cp += 32;
    return cp == pattern;
}

bool ends_with_extension(std::u32string_view text, std::u32string_view extension) {
    // For a shorter text the subtraction below would wrap round and substr would throw.
    if (text.size() < extension.size()) return false;
    std::u32string_view tail = text.substr(text.size() - extension.size());
    return std::equal(extension.begin(), extension.end(), tail.begin(), extension_letter_matches);
}

}  // namespace

// The end anchor also holds just before one final line feed, which stays.
void remove_model_extension(std::u32string& text) {
    const bool final_line_feed = !text.empty() && text.back() == U'\n';
    std::u32string_view body(text.data(), text.size() - (final_line_feed ? 1 : 0));
    for (std::u32string_view extension : {U".stl", U".3mf", U".obj"}) {
        if (ends_with_extension(body, extension)) {
            // Offsets in body are also offsets in text, so "a.stl" plus a line feed keeps the line
            // feed. The return limits the removal to one extension ("a.stl.obj" becomes "a.stl")
            // and is needed because body still has the old length.
            text.erase(body.size() - extension.size(), extension.size());
            return;
        }
    }
}

namespace {

bool is_ascii_lower(char32_t cp) { return cp >= U'a' && cp <= U'z'; }
bool is_ascii_upper(char32_t cp) { return cp >= U'A' && cp <= U'Z'; }

}  // namespace

std::u32string split_camel_case(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size() + text.size() / 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "DragonHead" becomes "Dragon Head", but "STLFile" stays whole because a capital precedes
        // the F.
        if (i > 0 && is_ascii_lower(text[i - 1]) && is_ascii_upper(text[i])) out.push_back(U' ');
        out.push_back(text[i]);
    }
    return out;
}

bool is_word_separator(char32_t cp) {
    static constexpr std::u32string_view kPunctuation = U"_-()[].,;:!?/\\+~=#@";
    return util::is_unicode_space(cp) || kPunctuation.find(cp) != std::u32string_view::npos;
}

namespace {

bool is_version(std::u32string_view word) {
    // Expects a lower-cased word. The size test keeps a lone "v" out, for which all_of would hold
    // on an empty range.
    return word.size() >= 2 && word[0] == U'v' &&
           std::all_of(word.begin() + 1, word.end(), util::is_unicode_decimal);
}

bool keeps_word(std::u32string_view word) {
    if (word.size() < 2) return false;
    if (std::all_of(word.begin(), word.end(), util::is_unicode_digit)) return false;
    return !is_version(word);
}

}  // namespace

std::vector<std::string> _extract_words(std::string_view text) {
    std::vector<std::string> words;
    if (text.empty()) return words;
    std::u32string code_points = util::to_code_points(text);
    remove_model_extension(code_points);
    const std::u32string spaced = split_camel_case(code_points);
    std::size_t start = 0;
    // "Dragon_v2-Head.stl" yields "dragon" and "head". Separators at the end of the text leave an
    // empty last piece, which keeps_word drops.
    while (start < spaced.size()) {
        while (start < spaced.size() && is_word_separator(spaced[start])) ++start;
        std::size_t end = start;
        while (end < spaced.size() && !is_word_separator(spaced[end])) ++end;
        // A piece holds no white space, so there is nothing left to trim.
        const std::u32string word = util::to_lower({spaced.data() + start, end - start});
        if (keeps_word(word)) words.push_back(util::to_utf8(word));
        start = end;
    }
    return words;
}

std::vector<std::string> last_two_folder_names(std::string_view directory) {
    std::string path(directory);
    std::replace(path.begin(), path.end(), '\\', '/');
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::vector<std::string> names;
    const std::size_t last = path.rfind('/');
    if (last != std::string::npos) {
        // With last at 0, last - 1 would wrap round and rfind would search the whole path.
        // "/models" therefore gives an empty parent name and "models", while "a/b/c/" gives "b"
        // and "c".
        const std::size_t before = last == 0 ? std::string::npos : path.rfind('/', last - 1);
        const std::size_t start = before == std::string::npos ? 0 : before + 1;
        names.push_back(path.substr(start, last - start));
    }
    names.push_back(last == std::string::npos ? path : path.substr(last + 1));
    return names;
}

}  // namespace scanner::auto_tagger
