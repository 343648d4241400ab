#include "scanner/threemf/xml_namespaces.h"

#include <array>
#include <cstdint>

#include "util/unicode_class.h"
#include "util/utf8.h"

namespace scanner::threemf {

namespace {

enum AsciiClass : std::uint8_t { kPlain = 0, kSpace = 1, kWord = 2, kOpen = 4 };

constexpr std::array<std::uint8_t, 256> make_ascii_classes() {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0; c < 128; ++c) {
        if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) classes[c] = kSpace;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_') {
            classes[c] = kWord;
        }
    }
    classes['<'] = kOpen;
    for (int c = 128; c < 256; ++c) classes[c] = kSpace | kWord | kOpen;  // decide by code point
    return classes;
}
constexpr auto kAscii = make_ascii_classes();

inline bool is_space(char32_t cp) {
    return cp < 0x80 ? kAscii[cp] == kSpace : util::is_unicode_space(cp);
}
inline bool is_word(char32_t cp) {
    return cp < 0x80 ? kAscii[cp] == kWord : util::is_word_char(cp);
}

template <typename Test>
std::size_t skip_while(std::string_view text, std::size_t pos, Test test) {
    while (pos < text.size()) {
        const util::CodePoint step = util::code_point_at(text, pos);
        if (!test(step.cp)) break;
        pos += step.length;
    }
    return pos;
}

std::size_t skip_words(std::string_view text, std::size_t pos) {
    return skip_while(text, pos, is_word);
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
    return skip_while(text, pos, is_space);
}

// Bytes that can start none of the three patterns: ASCII other than white
// space and "<".
std::size_t skip_plain(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const std::uint8_t cls = kAscii[static_cast<unsigned char>(text[pos])];
        if (cls != kPlain && cls != kWord) break;
        ++pos;
    }
    return pos;
}

// The next double quote at or after a position; positions asked for only
// grow, so the whole text is searched at most once.
class QuoteFinder {
  public:
    explicit QuoteFinder(std::string_view text) : text_(text) {}
    std::size_t next(std::size_t from) {
        if (!searched_ || (found_ != std::string_view::npos && found_ < from)) {
            found_ = text_.find('"', from);
            searched_ = true;
        }
        return found_;
    }

  private:
    std::string_view text_;
    std::size_t found_ = std::string_view::npos;
    bool searched_ = false;
};

// The end of xmlns="..." or xmlns:name="..." at pos, 0 when there is none.
std::size_t declaration_end(std::string_view text, std::size_t pos, QuoteFinder& quotes) {
    if (text.substr(pos, 5) != "xmlns") return 0;
    pos += 5;
    if (pos < text.size() && text[pos] == ':') {
        const std::size_t name_end = skip_words(text, pos + 1);
        if (name_end == pos + 1) return 0;
        pos = name_end;
    }
    if (text.substr(pos, 2) != "=\"") return 0;
    const std::size_t close = quotes.next(pos + 2);
    return close == std::string_view::npos ? 0 : close + 1;
}

std::size_t skip_ascii_words(std::string_view text, std::size_t pos) {
    while (pos < text.size() && kAscii[static_cast<unsigned char>(text[pos])] == kWord) ++pos;
    return pos;
}

std::size_t skip_ascii_spaces(std::string_view text, std::size_t pos) {
    while (pos < text.size() && kAscii[static_cast<unsigned char>(text[pos])] == kSpace) ++pos;
    return pos;
}

// Whether ASCII white space from pos on certainly stays: no non-ASCII
// character (perhaps white space) and no namespace declaration follows it.
bool ascii_space_stays(std::string_view text, std::size_t pos, QuoteFinder& quotes) {
    const std::size_t run_end = skip_ascii_spaces(text, pos);
    return (run_end == text.size() || static_cast<unsigned char>(text[run_end]) < 0x80) &&
           declaration_end(text, run_end, quotes) == 0;
}

// The common case without decoding: at "<" or white space, the end of an
// ASCII tag name or attribute name that no prefix can follow, which the
// patterns therefore leave alone; pos when the slow path must decide.
std::size_t unprefixed_end(std::string_view text, std::size_t pos, QuoteFinder& quotes) {
    std::size_t word_start = pos + 1;
    if (text[pos] == '<') {
        if (word_start < text.size() && text[word_start] == '/') ++word_start;
    } else {
        if (kAscii[static_cast<unsigned char>(text[pos])] != kSpace ||
            !ascii_space_stays(text, pos, quotes)) {
            return pos;
        }
        word_start = skip_ascii_spaces(text, pos);
    }
    const std::size_t word_end = skip_ascii_words(text, word_start);
    if (word_end == text.size()) return word_end;
    const auto next = static_cast<unsigned char>(text[word_end]);
    if (next == ':' || next >= 0x80) return pos;
    // White space after the name could vanish with a declaration and join
    // the name to what follows.
    if (kAscii[next] == kSpace && !ascii_space_stays(text, word_end, quotes)) return pos;
    return word_end;
}

// Removes tag prefixes ("<p:", "</p:") and attribute prefixes (" p:name=")
// from a stream of code points. A candidate is written out as it grows and
// rewritten in place once it completes; one that fails stays as written.
class PrefixStripper {
  public:
    explicit PrefixStripper(std::string& out) : out_(out) {}
    bool idle() const { return state_ == State::idle; }
    void put(char32_t cp, std::string_view bytes);

  private:
    enum class State {
        idle,
        tag_open,
        tag_slash,
        tag_prefix,
        spaces,
        attr_prefix,
        attr_colon,
        attr_name
    };

    bool advance(char32_t cp, std::string_view bytes);
    void keep(State next, std::string_view bytes) {
        state_ = next;
        out_.append(bytes);
    }

    std::string& out_;
    State state_ = State::idle;
    std::size_t start_ = 0;  // where the candidate begins in out_
    std::size_t name_ = 0;   // where the attribute's local name begins in out_
    bool slash_ = false;
};

void PrefixStripper::put(char32_t cp, std::string_view bytes) {
    // A character that ends a candidate without a match may begin the next.
    while (!advance(cp, bytes)) state_ = State::idle;
}

bool PrefixStripper::advance(char32_t cp, std::string_view bytes) {
    switch (state_) {
        case State::idle:
            start_ = out_.size();
            slash_ = false;
            keep(cp == '<' ? State::tag_open : is_space(cp) ? State::spaces : State::idle, bytes);
            return true;
        case State::tag_open:
            if (cp == '/') {
                slash_ = true;
                keep(State::tag_slash, bytes);
                return true;
            }
            [[fallthrough]];
        case State::tag_slash:
            if (!is_word(cp)) return false;
            keep(State::tag_prefix, bytes);
            return true;
        case State::tag_prefix:
            if (is_word(cp)) {
                out_.append(bytes);
            } else if (cp == ':') {
                out_.resize(start_ + (slash_ ? 2 : 1));
                state_ = State::idle;
            } else {
                return false;
            }
            return true;
        case State::spaces:
            if (is_space(cp)) {
                out_.append(bytes);
                return true;
            }
            if (!is_word(cp)) return false;
            keep(State::attr_prefix, bytes);
            return true;
        case State::attr_prefix:
            if (is_word(cp)) {
                out_.append(bytes);
            } else if (cp == ':') {
                keep(State::attr_colon, bytes);
            } else {
                return false;
            }
            return true;
        case State::attr_colon:
            if (!is_word(cp)) return false;
            name_ = out_.size();
            keep(State::attr_name, bytes);
            return true;
        case State::attr_name:
            if (is_word(cp)) {
                out_.append(bytes);
                return true;
            }
            if (cp != '=') return false;
            out_[start_] = ' ';
            out_.erase(start_ + 1, name_ - start_ - 1);
            out_.push_back('=');
            state_ = State::idle;
            return true;
    }
    return false;
}

}  // namespace

std::string strip_namespaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    PrefixStripper prefixes(out);
    QuoteFinder quotes(text);
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (prefixes.idle()) {
            const std::size_t plain_end = skip_plain(text, pos);
            out.append(text.substr(pos, plain_end - pos));
            pos = plain_end;
            if (pos == text.size()) break;
            const std::size_t unprefixed = unprefixed_end(text, pos, quotes);
            if (unprefixed > pos) {
                out.append(text.substr(pos, unprefixed - pos));
                pos = unprefixed;
                continue;
            }
        }
        const util::CodePoint step = util::code_point_at(text, pos);
        if (!is_space(step.cp)) {
            prefixes.put(step.cp, text.substr(pos, step.length));
            pos += step.length;
            continue;
        }
        // A namespace declaration takes the whole run of white space before it.
        const std::size_t run_end = skip_spaces(text, pos);
        if (const std::size_t end = declaration_end(text, run_end, quotes)) {
            pos = end;
            continue;
        }
        while (pos < run_end) {
            const util::CodePoint space = util::code_point_at(text, pos);
            prefixes.put(space.cp, text.substr(pos, space.length));
            pos += space.length;
        }
    }
    return out;
}

std::string stripped_model_text(std::string_view bytes) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
    return strip_namespaces(util::decode_utf8_replace(bytes));
}

}  // namespace scanner::threemf
