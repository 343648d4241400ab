/*
 * Reads title, author and description from a model document in one forward pass that also checks
 * whether the XML is well-formed. MetadataReader moves one position through the text, handing
 * markup and character data to separate methods; DoctypeReader takes over that same position for a
 * document type and leaves its entities for later references. A false return rejects the whole
 * document, and results reach the caller only after the last byte has passed. Names and values are
 * views into the input, so that text must outlive the pass.
 */
#include "scanner/threemf/xml_metadata.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "util/unicode_class.h"

namespace scanner::threemf {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The colon counts as a name character here; MetadataReader::name limits where it may stand, while
// DoctypeReader takes it anywhere in a name. The gaps between the ranges leave out signs such as
// U+00D7 and U+00F7, the multiplication and division signs.
constexpr bool is_name_start(char32_t cp) {
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_' || cp == ':';
    return (cp >= 0xC0 && cp <= 0xD6) || (cp >= 0xD8 && cp <= 0xF6) ||
           (cp >= 0xF8 && cp <= 0x2FF) || (cp >= 0x370 && cp <= 0x37D) ||
           (cp >= 0x37F && cp <= 0x1FFF) || (cp >= 0x200C && cp <= 0x200D) ||
           (cp >= 0x2070 && cp <= 0x218F) || (cp >= 0x2C00 && cp <= 0x2FEF) ||
           (cp >= 0x3001 && cp <= 0xD7FF) || (cp >= 0xF900 && cp <= 0xFDCF) ||
           (cp >= 0xFDF0 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0xEFFFF);
}

// Digits, "-" and "." may continue a name but not begin it, so "a-1" is a name and "1a" is not.
constexpr bool is_name_char(char32_t cp) {
    return is_name_start(cp) || (cp >= '0' && cp <= '9') || cp == '-' || cp == '.' || cp == 0xB7 ||
           (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x203F && cp <= 0x2040);
}

enum : std::uint8_t { kNameStart = 1, kNameChar = 2 };

// Built from the two functions above, so the table cannot disagree with them. A letter holds both
// bits (3), a digit just kNameChar (2), a blank 0.
constexpr std::array<std::uint8_t, 128> make_ascii_name_classes() {
    std::array<std::uint8_t, 128> classes{};
    for (char32_t c = 0; c < 128; ++c) {
        if (is_name_start(c)) classes[c] |= kNameStart | kNameChar;
        if (is_name_char(c)) classes[c] |= kNameChar;
    }
    return classes;
}
constexpr auto kAsciiName = make_ascii_name_classes();

// Leaves out the surrogates, U+FFFE, U+FFFF and the control characters below U+0020 other than
// tab, line feed and carriage return. It judges numeric references, which can name any number;
// bytes in the text itself are judged through kByteKind.
bool is_xml_char(char32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Bytes that text scanning must look at; every other byte is a character
// that may stand anywhere (the text is valid UTF-8).
enum ByteKind : std::uint8_t {
    // Must stay first, and so 0: make_byte_kinds leaves the bytes it does not name at that value.
    kOrdinary,
    kLess,
    kAmpersand,
    kControl,
    kReturn,
    kBracket,
    kHighEf,
    kBlank
};

constexpr std::array<std::uint8_t, 256> make_byte_kinds() {
    std::array<std::uint8_t, 256> kinds{};
    // Runs before the lines below, which take tab, line feed and carriage return out of the
    // control range again.
    for (int c = 0; c < 0x20; ++c) kinds[c] = kControl;
    kinds['\t'] = kBlank;
    kinds['\n'] = kBlank;
    kinds['\r'] = kReturn;
    kinds['<'] = kLess;
    kinds['&'] = kAmpersand;
    kinds[']'] = kBracket;
    kinds[0xEF] = kHighEf;  // U+FFFE and U+FFFF are no XML characters
    return kinds;
}
constexpr auto kByteKind = make_byte_kinds();

// U+FFFE is EF BF BE and U+FFFF is EF BF BF; clearing the lowest bit of the third byte makes both
// BE. Other characters that begin with EF, such as U+FF01 (EF BC 81), do not match.
bool is_noncharacter_at(std::string_view text, std::size_t pos) {
    return text.substr(pos, 2) == "\xEF\xBF" && pos + 2 < text.size() &&
           (static_cast<unsigned char>(text[pos + 2]) & 0xFE) == 0xBE;
}

std::string_view local_name(std::string_view qualified) {
    const std::size_t colon = qualified.find(':');
    return colon == npos ? qualified : qualified.substr(colon + 1);
}

// The end of the XML name that begins at pos (pos when none does).
std::size_t skip_name(std::string_view text, std::size_t pos) {
    const std::size_t start = pos;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {  // the common case, without decoding
            // The first character is held to the stricter class. Since pos equals start until
            // something is accepted, a bad first character returns pos unchanged, which callers
            // take as no name.
            if ((kAsciiName[byte] & (pos == start ? kNameStart : kNameChar)) == 0) break;
            ++pos;
            continue;
        }
        const util::CodePoint step = util::code_point_at(text, pos);
        if (!(pos == start ? is_name_start(step.cp) : is_name_char(step.cp))) break;
        pos += step.length;
    }
    return pos;
}

bool is_name_text(std::string_view text) {
    return !text.empty() && skip_name(text, 0) == text.size();
}

// Decodes what stands between "&#" and ";": "x41" goes through 4 to 65 and gives "A", as does
// "65". Only a small "x" marks hex. A null decoded asks for the check alone.
bool character_reference(std::string_view digits, std::string* decoded) {
    const bool hex = digits.starts_with('x');
    if (hex) digits.remove_prefix(1);
    if (digits.empty()) return false;
    char32_t value = 0;
    for (const char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return false;
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
        // Tested after each digit, so the value is at most 0x10FFFF before the next step, and
        // times 16 plus 15 still fits 32 bits; a long run of digits cannot wrap round to a valid
        // character.
        if (value > 0x10FFFF) return false;
    }
    if (!is_xml_char(value)) return false;
    if (decoded != nullptr) util::append_utf8(*decoded, value);
    return true;
}

// The general entities of a document type's internal subset: name ->
// replacement text, none for an external entity (first declaration wins).
// As in an expat-based parser, a reference to an undeclared or external
// entity is an error, except that an attribute value may refer to an
// undeclared one (standing for nothing) where the document type reads
// declarations from elsewhere; an entity whose text holds markup is an
// error too (there, it would be parsed as markup).
struct Entities {
    std::map<std::string, std::optional<std::string>, std::less<>> values;
    // Set by an external subset or a parameter entity reference, whose declarations are not read
    // here; cleared again by standalone="yes".
    bool declared_elsewhere = false;
};

constexpr int kMaxEntityDepth = 16;
constexpr std::size_t kMaxExpansion = 1 << 20;

// Declared ahead because it and expand_entity call each other. The depth starts at 0 for a
// reference in the document.
bool reference(std::string_view text, std::size_t& pos, const Entities& entities,
               std::string* decoded, bool in_attribute, int depth = 0);

// The replacement text of an entity, its own references resolved in turn.
bool expand_entity(std::string_view value, const Entities& entities, std::string* decoded,
                   bool in_attribute, int depth) {
    // Stops entities that refer to themselves: with a declared as "&a;", each round adds 1 to
    // depth until 17 is refused and the document fails.
    if (depth > kMaxEntityDepth) return false;
    for (std::size_t pos = 0; pos < value.size();) {
        if (value[pos] == '&') {
            if (!reference(value, pos, entities, decoded, in_attribute, depth + 1)) return false;
            continue;
        }
        if (decoded != nullptr) decoded->push_back(value[pos]);
        ++pos;
    }
    return decoded == nullptr || decoded->size() <= kMaxExpansion;
}

// The reference "&...;" at text[pos]; pos moves past it and what it stands
// for is appended to decoded.
bool reference(std::string_view text, std::size_t& pos, const Entities& entities,
               std::string* decoded, bool in_attribute, int depth) {
    const std::size_t semicolon = text.find(';', pos + 1);
    if (semicolon == npos) return false;
    const std::string_view body = text.substr(pos + 1, semicolon - pos - 1);
    pos = semicolon + 1;
    if (body.starts_with('#')) return character_reference(body.substr(1), decoded);
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    // Looked up before the declared ones, so a document that declares "lt" itself does not change
    // its meaning.
    for (const auto& [entity, character] : kPredefined) {
        if (body == entity) {
            if (decoded != nullptr) decoded->push_back(character);
            return true;
        }
    }
    const auto declared = entities.values.find(body);
    if (declared == entities.values.end()) {
        // The search may have met a semicolon far away, so the body can be any text; is_name_text
        // keeps something like "& b;" from passing as an undeclared entity.
        return in_attribute && entities.declared_elsewhere && is_name_text(body);
    }
    // Entity values have had their character references resolved, so one declared as "a&#60;b" is
    // held as "a<b" and refused here, while "a&lt;b" is held unchanged and expands to "a<b".
    if (!declared->second || declared->second->find('<') != npos) return false;
    return expand_entity(*declared->second, entities, decoded, in_attribute, depth);
}

// Checks an attribute value; decoded (when given) receives it with
// references resolved and each line end, tab or line feed as one blank.
bool attribute_value(std::string_view value, const Entities& entities, std::string* decoded) {
    for (std::size_t pos = 0; pos < value.size();) {
        const std::uint8_t kind = kByteKind[static_cast<unsigned char>(value[pos])];
        if (kind == kAmpersand) {
            // A line feed written as "&#10;" comes through here and stays a line feed; the change
            // to a blank applies to literal ones.
            if (!reference(value, pos, entities, decoded, true)) return false;
            continue;
        }
        if (kind == kLess || kind == kControl ||
            (kind == kHighEf && is_noncharacter_at(value, pos))) {
            return false;
        }
        if (decoded != nullptr) {
            const bool blank = kind == kBlank || kind == kReturn;
            decoded->push_back(blank ? ' ' : value[pos]);
            // Takes a carriage return and the line feed after it as one line end, giving a single
            // blank. Without decoded the line feed is simply checked on the next round.
            if (kind == kReturn && pos + 1 < value.size() && value[pos + 1] == '\n') ++pos;
        }
        ++pos;
    }
    return true;
}

// A document type declaration, checked against XML's grammar; the general
// entities of its internal subset are kept for the references that follow.
class DoctypeReader {
  public:
    // Holds the caller's position by reference, so after a successful read MetadataReader goes on
    // just behind the closing ">".
    DoctypeReader(std::string_view xml, std::size_t& pos, Entities& entities)
        : xml_(xml), pos_(pos), entities_(entities) {}

    // At "<!DOCTYPE": the whole declaration up to its closing ">".
    bool read() {
        pos_ += 9;
        if (!space() || !name()) return false;
        bool spaced = space();
        if (spaced && (looking_at("SYSTEM") || looking_at("PUBLIC"))) {
            if (!external_id()) return false;
            // An outside subset may declare entities this pass never sees, so undeclared names in
            // attribute values are let through from now on, unless the document is standalone.
            entities_.declared_elsewhere = true;
            spaced = space();
        }
        if (looking_at("[")) {
            ++pos_;
            if (!internal_subset()) return false;
            space();
        }
        return expect(">");
    }

  private:
    bool at_end() const { return pos_ >= xml_.size(); }
    // substr throws when pos_ lies beyond the end, so pos_ may be moved by a fixed length only
    // after that much text has been matched.
    bool looking_at(std::string_view token) const {
        return xml_.substr(pos_, token.size()) == token;
    }
    bool expect(std::string_view token) {
        if (!looking_at(token)) return false;
        pos_ += token.size();
        return true;
    }
    bool space() {
        const std::size_t start = pos_;
        while (!at_end() && is_xml_space(xml_[pos_])) ++pos_;
        return pos_ > start;
    }
    bool name(std::string_view* out = nullptr) {
        const std::size_t start = pos_;
        pos_ = skip_name(xml_, pos_);
        if (out != nullptr) *out = xml_.substr(start, pos_ - start);
        return pos_ > start;
    }
    // The closing quote must be the same kind as the opening one, so an apostrophe within double
    // quotes does not end the literal. Nothing inside is interpreted.
    bool literal(std::string_view* value = nullptr) {
        if (at_end() || (xml_[pos_] != '"' && xml_[pos_] != '\'')) return false;
        const std::size_t close = xml_.find(xml_[pos_], pos_ + 1);
        if (close == npos) return false;
        if (value != nullptr) *value = xml_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        return true;
    }

    bool external_id() {
        const bool is_public = looking_at("PUBLIC");
        pos_ += 6;
        std::string_view public_id;
        if (!space() || !literal(&public_id)) return false;
        // For SYSTEM the literal just read is the system identifier, which has no character limits
        // here; PUBLIC needs a second literal for it.
        if (!is_public) return true;
        static constexpr std::string_view kPublicIdCharacters =
            " \r\nabcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-'()+,./"
            ":=?;!*#@$_%";
        return public_id.find_first_not_of(kPublicIdCharacters) == npos && space() && literal();
    }

    bool internal_subset() {
        for (;;) {
            space();
            if (at_end()) return false;
            if (expect("]")) return true;
            if (looking_at("<!--")) {
                // The first "--" after the opening has to be the one that closes the comment, so
                // "<!-- a -- b -->" is refused.
                const std::size_t dashes = xml_.find("--", pos_ + 4);
                if (dashes == npos || xml_.substr(dashes, 3) != "-->") return false;
                pos_ = dashes + 3;
            } else if (looking_at("<?")) {
                const std::size_t end = xml_.find("?>", pos_ + 2);
                if (end == npos) return false;
                pos_ = end + 2;
            } else if (expect("%")) {
                // The parameter entity is not expanded; what it might have declared is covered by
                // declared_elsewhere.
                if (!name() || !expect(";")) return false;
                entities_.declared_elsewhere = true;
            } else if (looking_at("<!ENTITY")) {
                if (!entity_declaration()) return false;
            } else if (looking_at("<!ELEMENT") || looking_at("<!ATTLIST") ||
                       looking_at("<!NOTATION")) {
                if (!other_declaration()) return false;
            } else {
                return false;
            }
        }
    }

    bool entity_declaration() {
        pos_ += 8;
        if (!space()) return false;
        // A "%" here makes a parameter entity, which is checked like the others but not stored,
        // since references with "&" cannot reach it.
        const bool parameter = expect("%");
        if (parameter && !space()) return false;
        std::string_view entity;
        if (!name(&entity) || !space()) return false;
        std::optional<std::string> value;
        if (looking_at("\"") || looking_at("'")) {
            std::string_view literal_text;
            // An engaged value, even an empty one, marks an internal entity; an external one
            // leaves the optional empty, which reference refuses.
            value.emplace();
            if (!literal(&literal_text) || !entity_value(literal_text, *value)) return false;
        } else {
            if (!(looking_at("SYSTEM") || looking_at("PUBLIC")) || !external_id()) return false;
            const bool spaced = space();
            // NDATA is accepted for general entities alone and needs a blank before it. Otherwise
            // it is left unread and the ">" test below fails.
            if (!parameter && spaced && expect("NDATA") && (!space() || !name())) return false;
        }
        space();
        if (!expect(">")) return false;
        if (!parameter) entities_.values.emplace(std::string(entity), std::move(value));
        return true;
    }

    // The replacement text: character references resolved, entity
    // references kept for when the entity is used.
    bool entity_value(std::string_view literal_text, std::string& value) const {
        for (std::size_t pos = 0; pos < literal_text.size();) {
            const char c = literal_text[pos];
            if (c == '%') return false;  // no parameter entities inside the internal subset
            // Example: "&#38;lt;" is stored as "&lt;", and a later use of the entity turns that
            // into "<".
            if (c == '&' && literal_text.substr(pos, 2) == "&#") {
                const std::size_t semicolon = literal_text.find(';', pos);
                if (semicolon == npos ||
                    !character_reference(literal_text.substr(pos + 2, semicolon - pos - 2),
                                         &value)) {
                    return false;
                }
                pos = semicolon + 1;
                continue;
            }
            // Only the form of the reference is checked, then it is copied as it stands, so an
            // entity may name one that is declared later.
            if (c == '&') {
                const std::size_t semicolon = literal_text.find(';', pos);
                if (semicolon == npos ||
                    !is_name_text(literal_text.substr(pos + 1, semicolon - pos - 1))) {
                    return false;
                }
            }
            value.push_back(c);
            ++pos;
        }
        return true;
    }

    // ELEMENT, ATTLIST and NOTATION: names, literals and the punctuation of
    // content models, up to ">".
    bool other_declaration() {
        pos_ += 2;
        if (!name() || !space()) return false;
        while (!at_end()) {
            const char c = xml_[pos_];
            if (c == '>') {
                ++pos_;
                return true;
            }
            std::string_view keyword;
            // Quoted text is taken whole, which keeps a ">" in a default value from ending the
            // declaration.
            if (c == '"' || c == '\'') {
                if (!literal()) return false;
            } else if (c == '#') {
                ++pos_;
                if (!name(&keyword) || (keyword != "PCDATA" && keyword != "REQUIRED" &&
                                        keyword != "IMPLIED" && keyword != "FIXED")) {
                    return false;
                }
            } else if (is_xml_space(c) || std::string_view("()|,?*+%;").find(c) != npos) {
                ++pos_;
            } else if (!name()) {
                return false;
            }
        }
        return false;
    }

    std::string_view xml_;
    std::size_t& pos_;
    Entities& entities_;
};

// Both parts are views into the document; value is the raw text between the quotes, with
// references still unresolved.
struct Attribute {
    std::string_view name;
    std::string_view value;
};

// One pass over a document: decides whether it is well-formed XML with
// namespaces (as an expat-based parser does) and gathers the leading text of
// its <metadata> elements, which counts only when the whole document passes.
class MetadataReader {
  public:
    // Starts from the caller's values, so fields that are already filled are not overwritten by
    // this document.
    MetadataReader(std::string_view xml, const ModelMetadata& start) : xml_(xml), result_(start) {}

    bool read(ModelMetadata& metadata) {
        if (!document()) return false;
        metadata = std::move(result_);
        return true;
    }

  private:
    struct OpenElement {
        std::string_view name;
        std::size_t bindings;  // size of bindings_ before its declarations
    };

    bool at_end() const { return pos_ >= xml_.size(); }
    bool looking_at(std::string_view token) const {
        return xml_.substr(pos_, token.size()) == token;
    }

    bool skip_xml_space() {
        const std::size_t start = pos_;
        while (!at_end() && is_xml_space(xml_[pos_])) ++pos_;
        return pos_ > start;
    }

    bool document() {
        // The blank after "<?xml" tells the declaration from an instruction such as
        // "<?xml-stylesheet". It is accepted at the very start alone; later on,
        // processing_instruction refuses the target "xml".
        if (looking_at("<?xml") && pos_ + 5 < xml_.size() && is_xml_space(xml_[pos_ + 5])) {
            if (!xml_declaration()) return false;
        }
        while (!at_end()) {
            if (!(xml_[pos_] == '<' ? markup() : text())) return false;
        }
        return seen_root_ && open_.empty();
    }

    bool markup() {
        // A "<" as the last byte gives a null character and falls to start_tag, which fails for
        // lack of a name.
        const char next = pos_ + 1 < xml_.size() ? xml_[pos_ + 1] : '\0';
        if (next == '/') return end_tag();
        if (next == '?') return processing_instruction();
        if (next != '!') return start_tag();
        if (looking_at("<!--")) return comment();
        if (looking_at("<![CDATA[")) return cdata();
        if (looking_at("<!DOCTYPE")) return doctype();
        return false;
    }

    // A name at pos_, with at most one colon, neither first nor last.
    bool name(std::string_view& out) {
        const std::size_t start = pos_;
        pos_ = skip_name(xml_, pos_);
        out = xml_.substr(start, pos_ - start);
        const std::size_t colon = out.find(':');
        if (out.empty() || colon == 0) return false;
        return colon == npos || (colon + 1 < out.size() && out.find(':', colon + 1) == npos);
    }

    // Lets "<", "&" and "]" pass, as comments, instructions and CDATA sections may hold them;
    // callers have already found the end mark.
    bool characters_valid(std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i) {
            const std::uint8_t kind = kByteKind[static_cast<unsigned char>(xml_[i])];
            if (kind == kControl || (kind == kHighEf && is_noncharacter_at(xml_, i))) return false;
        }
        return true;
    }

    // Appends text with line ends normalised to "\n", as XML parsers pass them on.
    static void append_normalised(std::string& out, std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\r') {
                out.push_back(text[i]);
                continue;
            }
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }

    bool xml_declaration() {
        pos_ += 5;
        auto equals = [this] {
            skip_xml_space();
            if (at_end() || xml_[pos_] != '=') return false;
            ++pos_;
            skip_xml_space();
            return true;
        };
        auto quoted = [this](std::string_view& value) {
            if (at_end() || (xml_[pos_] != '"' && xml_[pos_] != '\'')) return false;
            const std::size_t close = xml_.find(xml_[pos_], pos_ + 1);
            if (close == npos) return false;
            value = xml_.substr(pos_ + 1, close - pos_ - 1);
            pos_ = close + 1;
            return true;
        };
        std::string_view value;
        skip_xml_space();
        if (!looking_at("version")) return false;
        pos_ += 7;
        if (!equals() || !quoted(value) || value.empty() ||
            value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789_.:-") != npos) {
            return false;
        }
        // The order is fixed: encoding at most once and before standalone, standalone at most
        // once. These flags close a part as soon as it or a later one has been read.
        bool encoding_allowed = true;
        bool standalone_allowed = true;
        for (;;) {
            const bool spaced = skip_xml_space();
            if (looking_at("?>")) {
                pos_ += 2;
                return true;
            }
            if (!spaced) return false;
            if (encoding_allowed && looking_at("encoding")) {
                pos_ += 8;
                if (!equals() || !quoted(value) || value.empty() ||
                    !std::isalpha(static_cast<unsigned char>(value.front())) ||
                    value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789._-") != npos) {
                    return false;
                }
                // The name of the encoding has no further effect: the text must reach this reader
                // as valid UTF-8.
                encoding_allowed = false;
            } else if (standalone_allowed && looking_at("standalone")) {
                pos_ += 10;
                if (!equals() || !quoted(value) || (value != "yes" && value != "no")) return false;
                standalone_ = value == "yes";
                encoding_allowed = standalone_allowed = false;
            } else {
                return false;
            }
        }
    }

    bool comment() {
        const std::size_t start = pos_ + 4;
        const std::size_t dashes = xml_.find("--", start);
        if (dashes == npos || dashes + 2 >= xml_.size() || xml_[dashes + 2] != '>') return false;
        if (!characters_valid(start, dashes)) return false;
        pos_ = dashes + 3;
        return true;
    }

    bool processing_instruction() {
        pos_ += 2;
        std::string_view target;
        if (!name(target) || util::ascii_lower(target) == "xml") return false;
        if (looking_at("?>")) {
            pos_ += 2;
            return true;
        }
        if (!skip_xml_space()) return false;
        const std::size_t end = xml_.find("?>", pos_);
        if (end == npos || !characters_valid(pos_, end)) return false;
        pos_ = end + 2;
        return true;
    }

    bool cdata() {
        if (open_.empty()) return false;
        const std::size_t start = pos_ + 9;
        const std::size_t end = xml_.find("]]>", start);
        if (end == npos || !characters_valid(start, end)) return false;
        // Goes in without resolving references: "&amp;" in a CDATA section stays five characters.
        if (collecting_) append_normalised(collected_, xml_.substr(start, end - start));
        pos_ = end + 3;
        return true;
    }

    bool doctype() {
        if (seen_root_ || has_doctype_) return false;
        has_doctype_ = true;
        if (!DoctypeReader(xml_, pos_, entities_).read()) return false;
        // standalone="yes" says that no outside declaration matters, so an undeclared entity is an
        // error again, in attribute values too.
        if (standalone_) entities_.declared_elsewhere = false;
        return true;
    }

    // Character data up to the next "<".
    bool text() {
        std::size_t end = pos_;
        while (end < xml_.size() && end - pos_ < 64 && xml_[end] != '<')
            ++end;  // short gaps are common
        // Beyond 64 bytes the library search takes over; with no "<" left, npos is cut to the size
        // of the text.
        if (end < xml_.size() && xml_[end] != '<') end = std::min(xml_.find('<', end), xml_.size());
        // Outside the root only blanks are allowed, so a reference fails here as well.
        if (open_.empty()) {
            for (; pos_ < end; ++pos_) {
                if (!is_xml_space(xml_[pos_])) return false;  // text outside the root element
            }
            return true;
        }
        std::string* decoded = collecting_ ? &collected_ : nullptr;
        // run marks the first plain byte not yet stored. For "a&amp;b", "a" is appended at the
        // ampersand, then "&" from the reference, then run moves to "b", which the append after
        // the loop adds.
        std::size_t run = pos_;
        while (pos_ < end) {
            const std::uint8_t kind = kByteKind[static_cast<unsigned char>(xml_[pos_])];
            if (kind == kOrdinary || kind == kBlank) {
                ++pos_;
                continue;
            }
            if (decoded != nullptr) decoded->append(xml_.substr(run, pos_ - run));
            if (kind == kAmpersand) {
                // The search for ";" may run past end, but a body holding "<" matches no entity
                // and fails, so on success pos_ is still within end.
                if (!reference(xml_, pos_, entities_, decoded, false)) return false;
            } else if (kind == kReturn) {
                if (decoded != nullptr) decoded->push_back('\n');
                ++pos_;
                if (pos_ < end && xml_[pos_] == '\n') ++pos_;
            } else if (kind == kBracket) {
                if (looking_at("]]>")) return false;
                if (decoded != nullptr) decoded->push_back(']');
                ++pos_;
            } else if (kind == kHighEf && !is_noncharacter_at(xml_, pos_)) {
                // The lead byte is added alone; its two following bytes are ordinary and come with
                // the next run.
                if (decoded != nullptr) decoded->push_back(xml_[pos_]);
                ++pos_;
            } else {
                return false;
            }
            run = pos_;
        }
        if (decoded != nullptr) decoded->append(xml_.substr(run, pos_ - run));
        return true;
    }

    bool attribute(Attribute& attribute) {
        if (!name(attribute.name)) return false;
        skip_xml_space();
        if (at_end() || xml_[pos_] != '=') return false;
        ++pos_;
        skip_xml_space();
        if (at_end() || (xml_[pos_] != '"' && xml_[pos_] != '\'')) return false;
        const std::size_t close = xml_.find(xml_[pos_], pos_ + 1);
        if (close == npos) return false;
        attribute.value = xml_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        // Checks without decoding; decoded text is needed later just for namespace declarations
        // and the name of a metadata element.
        return attribute_value(attribute.value, entities_, nullptr);
    }

    bool attributes_unique() const {
        // Up to 16 attributes are compared in pairs, at most 120 comparisons and no allocation;
        // beyond that, sorting brings equal names side by side and keeps the cost from growing
        // with the square.
        if (attributes_.size() <= 16) {
            for (std::size_t i = 0; i < attributes_.size(); ++i) {
                for (std::size_t j = i + 1; j < attributes_.size(); ++j) {
                    if (attributes_[i].name == attributes_[j].name) return false;
                }
            }
            return true;
        }
        std::vector<std::string_view> names;
        for (const auto& a : attributes_) names.push_back(a.name);
        std::sort(names.begin(), names.end());
        return std::adjacent_find(names.begin(), names.end()) == names.end();
    }

    static bool is_declaration(std::string_view attribute_name) {
        return attribute_name == "xmlns" || attribute_name.starts_with("xmlns:");
    }

    bool declare_namespaces() {
        for (const auto& a : attributes_) {
            // A plain "xmlns" is passed over because names without a prefix need no binding.
            if (!a.name.starts_with("xmlns:")) continue;
            const std::string_view prefix = a.name.substr(6);
            std::string uri;
            attribute_value(a.value, entities_, &uri);
            // A prefix cannot be bound to an empty name, and "xmlns" itself cannot be declared.
            if (uri.empty() || prefix == "xmlns") return false;
            bindings_.push_back(prefix);
        }
        return true;
    }

    bool prefix_bound(std::string_view qualified) const {
        const std::size_t colon = qualified.find(':');
        if (colon == npos) return true;
        const std::string_view prefix = qualified.substr(0, colon);
        if (prefix == "xml") return true;
        return std::find(bindings_.rbegin(), bindings_.rend(), prefix) != bindings_.rend();
    }

    bool start_tag() {
        if (root_closed_) return false;  // a second root element
        ++pos_;
        std::string_view tag;
        if (!name(tag)) return false;
        attributes_.clear();
        bool empty = false;
        for (;;) {
            const bool spaced = skip_xml_space();
            if (at_end()) return false;
            if (xml_[pos_] == '>') {
                ++pos_;
                break;
            }
            if (looking_at("/>")) {
                pos_ += 2;
                empty = true;
                break;
            }
            Attribute attribute;
            // Blanks are required before an attribute, so a="1"b="2" is refused.
            if (!spaced || !this->attribute(attribute)) return false;
            attributes_.push_back(attribute);
        }
        if (!attributes_unique()) return false;
        // Taken before this element's own declarations, so that element_ended can cut bindings_
        // back to this size.
        const std::size_t scope = bindings_.size();
        // declare_namespaces has to come first: in "<m:model xmlns:m='u'>" the tag uses a prefix
        // that the same tag declares.
        if (!declare_namespaces() || !prefix_bound(tag) || tag.starts_with("xmlns:")) return false;
        for (const auto& a : attributes_) {
            if (!is_declaration(a.name) && !prefix_bound(a.name)) return false;
        }
        seen_root_ = true;
        element_started(tag);
        if (empty) {
            // An empty element is never put on open_; as the root it finds open_ empty and closes
            // the document at once.
            element_ended(scope);
        } else {
            open_.push_back({tag, scope});
        }
        return true;
    }

    bool end_tag() {
        pos_ += 2;
        std::string_view tag;
        if (!name(tag)) return false;
        skip_xml_space();
        // Names are compared as written, prefix included, with the innermost open element.
        if (at_end() || xml_[pos_] != '>' || open_.empty() || open_.back().name != tag)
            return false;
        ++pos_;
        const std::size_t scope = open_.back().bindings;
        // Popped before element_ended, which takes an empty open_ to mean that the root has
        // closed.
        open_.pop_back();
        element_ended(scope);
        return true;
    }

    void element_started(std::string_view tag) {
        if (collecting_) metadata_done();  // the first child ends the leading text
        // Matches by local name at any depth, so a prefixed "m:metadata" counts as well.
        if (local_name(tag) != "metadata") return;
        collecting_ = true;
        collected_.clear();
        // Without a name attribute the key stays empty, and metadata_done then stores nothing.
        metadata_name_.clear();
        for (const auto& a : attributes_) {
            if (a.name == "name") {
                std::string decoded;
                attribute_value(a.value, entities_, &decoded);
                metadata_name_ = util::ascii_lower(decoded);
            }
        }
    }

    void element_ended(std::size_t scope) {
        // A child would have ended the collecting already, so an end met while collecting is that
        // of the metadata element itself.
        if (collecting_) metadata_done();
        bindings_.resize(scope);
        if (open_.empty()) root_closed_ = true;
    }

    // Applies one metadata element: the first non-empty value of each kind wins.
    // (Lower-casing ASCII letters alone suffices: no other character lowers
    // to one of the letters sought.)
    void metadata_done() {
        collecting_ = false;
        const std::string_view value = util::strip_unicode_space(collected_);
        // A blank value leaves the field open for a later element.
        if (value.empty()) return;
        const std::string& key = metadata_name_;
        auto has = [&key](std::string_view word) { return key.find(word) != npos; };
        // Example: the name "Title" with the text " Gear " stores "Gear". With a title already
        // set, the same key falls through to the tests below and, matching none, is dropped; a key
        // like "title author" would then fill an empty author.
        if (has("title") && result_.title.empty()) {
            result_.title = value;
        } else if ((has("designer") || has("author") || has("creator")) && result_.author.empty()) {
            result_.author = value;
        } else if (has("description") && result_.description.empty()) {
            result_.description = value;
        }
    }

    std::string_view xml_;
    ModelMetadata result_;
    std::size_t pos_ = 0;
    bool seen_root_ = false;
    bool root_closed_ = false;
    bool has_doctype_ = false;
    bool standalone_ = false;
    Entities entities_;
    std::vector<OpenElement> open_;
    std::vector<std::string_view> bindings_;  // declared prefixes, innermost last
    std::vector<Attribute> attributes_;       // of the current start tag
    bool collecting_ = false;
    std::string metadata_name_;
    std::string collected_;
};

}  // namespace

bool read_metadata(std::string_view xml, ModelMetadata& metadata) {
    // metadata is both the source of the starting values, copied on construction, and the target,
    // written on success alone.
    return MetadataReader(xml, metadata).read(metadata);
}

}  // namespace scanner::threemf
