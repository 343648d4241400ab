#include "util/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include "util/utf8.h"

namespace util {

namespace {

// The simple mappings of glibc's C.UTF-8 tables are Unicode's; the locale
// object is made once and never freed.
locale_t utf8_ctype() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

bool is_cased(char32_t cp) {
    const locale_t locale = utf8_ctype();
    const auto wc = static_cast<wint_t>(cp);
    return locale != static_cast<locale_t>(0) && (iswupper_l(wc, locale) || iswlower_l(wc, locale));
}

char32_t simple_lower(char32_t cp) {
    if (cp < 0x80) return cp >= U'A' && cp <= U'Z' ? cp + 32 : cp;
    const locale_t locale = utf8_ctype();
    if (locale == static_cast<locale_t>(0)) return cp;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

}  // namespace

std::u32string to_lower(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t cp = text[i];
        if (cp == U'\u0130') {
            out += U"i\u0307";
        } else if (cp == U'\u03A3') {
            const bool after_cased = i > 0 && is_cased(text[i - 1]);
            const bool before_cased = i + 1 < text.size() && is_cased(text[i + 1]);
            out.push_back(after_cased && !before_cased ? U'\u03C2' : U'\u03C3');
        } else {
            out.push_back(simple_lower(cp));
        }
    }
    return out;
}

std::string to_lower_utf8(std::string_view text) { return to_utf8(to_lower(to_code_points(text))); }

// Each valid run is lowered as a whole (the final sigma looks at its
// neighbours); an invalid byte is no cased letter, so runs lower alone.
std::string to_lower_utf8_keeping_invalid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t run_start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const CodePoint step = next_code_point(text, pos);
        if (!step.valid) {
            out += to_lower_utf8(text.substr(run_start, pos - run_start));
            out.append(text.substr(pos, step.length));
            run_start = pos + step.length;
        }
        pos += step.length;
    }
    out += to_lower_utf8(text.substr(run_start));
    return out;
}

}  // namespace util
