/*
 * Walks model XML once from left to right and separates the numbers of the mesh lists from the
 * text around them. run() jumps from one "<" to the next and hands each to markup(), which skips
 * it or passes it to start_tag() or end_tag(); the start tag of a list leads on into read_list().
 * They share the cursor pos_, the stack open_ for checking the nesting, and copied_, which marks
 * how far the text has been dealt with for the skeleton. A false from markup() ends the run with
 * nullopt, so a half-filled result is dropped as a whole.
 */
#include "renderers/lumrender/model_stream.h"

#include <charconv>
#include <utility>

namespace renderers::lumrender {

namespace {

// from_chars takes neither leading space nor a "+", so both are stripped first; it also ignores
// the locale. The whole text must be used up and the value must fit: as uint32_t, "+7" gives 7,
// while "1.5", "-1" and "4294967296" fail. On failure out may still have been changed, as to 1 by
// "1.5".
template <typename Number>
bool parse_number(std::string_view text, Number& out) {
    text = trim_xml_space(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Names inside the lists are held to ASCII; a list element or attribute with other letters makes
// the split give up.
bool is_plain_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '.' || c == '-';
}

bool is_plain_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

// Ends a tag or element name outside the lists; everything else counts as
// part of the name, as the DOM parser takes it.
bool ends_name(char c) {
    return is_xml_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' ||
           c == '\'' || c == '\0';
}

// Both are views into the text being split and hold only as long as it does; value is still raw,
// with its character references not yet replaced.
struct Attribute {
    std::string_view name;
    std::string_view value;
};

// One pass over the text: markup outside the lists is followed only far
// enough to know where elements open and close, and copied as it is.
class Splitter {
  public:
    Splitter(std::string_view text, std::size_t max_triangles)
        : text_(text), triangles_left_(max_triangles) {}

    // A mesh with the single vertex x="1" y="2" z="3" leaves {1, 2, 3} in its list, while the
    // skeleton keeps the list's start tag directly followed by its end tag. Several top-level
    // elements in a row are accepted.
    std::optional<SplitModel> run() {
        while (pos_ < text_.size()) {
            std::size_t open = text_.find('<', pos_);
            if (open == std::string_view::npos) {
                break;
            }
            pos_ = open;
            if (!markup()) {
                return std::nullopt;
            }
        }
        // An element still open here means the text was cut short.
        if (!open_.empty()) {
            return std::nullopt;
        }
        // The text after the last list, or all of it when there was no list, has not been copied
        // yet.
        copy_until(text_.size());
        // out_ is a member, so without the move the skeleton and the lists would be copied.
        return std::move(out_);
    }

  private:
    // pos_ may equal the size of the text but must not pass it, as substr() throws beyond that.
    bool at(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }

    bool skip_past(std::string_view terminator) {
        std::size_t end = text_.find(terminator, pos_);
        if (end == std::string_view::npos) {
            return false;
        }
        pos_ = end + terminator.size();
        return true;
    }

    // Moves copied_ along with the copy; start_tag() sets it by hand to leave a list's content
    // out.
    void copy_until(std::size_t end) {
        out_.skeleton.append(text_.substr(copied_, end - copied_));
        copied_ = end;
    }

    void skip_space() {
        while (pos_ < text_.size() && is_xml_space(text_[pos_])) {
            ++pos_;
        }
    }

    std::string_view name(bool plain) {
        std::size_t start = pos_;
        while (pos_ < text_.size() &&
               (plain ? is_plain_name_char(text_[pos_]) : !ends_name(text_[pos_]))) {
            ++pos_;
        }
        std::string_view found = text_.substr(start, pos_ - start);
        if (plain && !found.empty() && !is_plain_name_start(found.front())) {
            return {};
        }
        return found;
    }

    // The order matters: comments and CDATA also begin with "<!", so they are tested before it.
    // What is left for that test, such as a DOCTYPE, gives up the split, since it can define
    // entities that decode_references() does not know.
    bool markup() {
        if (at("<!--")) {
            return skip_past("-->");
        }
        if (at("<![CDATA[")) {
            return skip_past("]]>");
        }
        if (at("<?")) {
            return skip_past("?>");
        }
        if (at("<!")) {
            return false;
        }
        if (at("</")) {
            return end_tag();
        }
        return start_tag();
    }

    bool end_tag() {
        pos_ += 2;
        std::string_view closed = name(false);
        skip_space();
        // The full names are compared, prefix included, so "m:mesh" is not closed by "mesh".
        if (open_.empty() || closed != open_.back() || !at(">")) {
            return false;
        }
        open_.pop_back();
        ++pos_;
        return true;
    }

    bool start_tag() {
        ++pos_;
        std::string_view element = name(false);
        if (element.empty()) {
            return false;
        }
        bool self_closing = false;
        if (!tag_rest(false, self_closing)) {
            return false;
        }
        std::string_view kind = local_name(element);
        // The parent is open_.back() because the element itself is pushed only further down.
        // Elements with these names outside a mesh stay in the skeleton like the rest.
        bool is_list = (kind == "vertices" || kind == "triangles") && !open_.empty() &&
                       local_name(open_.back()) == "mesh";
        // Also done for a self-closing list, which stays empty: the n-th list tag in the skeleton
        // must match the n-th entry of lists.
        if (is_list) {
            out_.lists.emplace_back();
        }
        if (self_closing) {
            return true;
        }
        open_.push_back(element);
        if (is_list) {
            // Has to come before read_list() moves pos_, so that the copy ends right behind the
            // start tag.
            copy_until(pos_);
            if (!read_list(kind == "vertices", out_.lists.back())) {
                return false;
            }
            copied_ = pos_;  // the list's content stays out of the skeleton
        }
        return true;
    }

    // After the element name: attributes up to "/>" or ">". Values in the
    // lists must be plain text; elsewhere they are copied and left to the DOM.
    bool tag_rest(bool plain, bool& self_closing, std::vector<Attribute>* attributes = nullptr) {
        while (true) {
            std::size_t before = pos_;
            skip_space();
            if (at("/>") || at(">")) {
                self_closing = at("/>");
                pos_ += self_closing ? 2 : 1;
                return true;
            }
            if (pos_ == before) {
                return false;  // attributes are set apart by white space
            }
            std::string_view attribute = name(plain);
            if (attribute.empty() || !at("=")) {
                return false;
            }
            ++pos_;
            if (!at("\"") && !at("'")) {
                return false;
            }
            char quote = text_[pos_++];
            std::size_t end = text_.find(quote, pos_);
            if (end == std::string_view::npos) {
                return false;
            }
            std::string_view value = text_.substr(pos_, end - pos_);
            if (plain && !is_plain_value(value)) {
                return false;
            }
            if (attributes != nullptr) {
                attributes->push_back({attribute, value});
            }
            pos_ = end + 1;
        }
    }

    static bool is_plain_value(std::string_view value) {
        for (char c : value) {
            // char may be signed, which would make bytes from 0x80 up negative and hide them from
            // the comparison.
            auto byte = static_cast<unsigned char>(c);
            bool control = byte < 0x20 && !is_xml_space(c);
            if (control || byte >= 0x80 || c == '<') {
                return false;
            }
        }
        return true;
    }

    // A comment or processing instruction between list children, which the
    // DOM drops too; a declaration there is an error the DOM reading words.
    bool skip_ignored() {
        if (at("<!--")) {
            return skip_past("-->");
        }
        // Setting bit 0x20 makes the letters lower case, so "XML" matches too. Only three
        // characters are looked at, so a target that merely begins with them, such as
        // "xml-stylesheet", also counts as a declaration.
        std::string_view target = text_.substr(pos_ + 2, 3);
        bool declaration = target.size() == 3 && (target[0] | 0x20) == 'x' &&
                           (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l';
        return !declaration && skip_past("?>");
    }

    // The children of a list up to its end tag, which is left for end_tag().
    bool read_list(bool vertices, MeshList& list) {
        const std::string_view child = vertices ? "vertex" : "triangle";
        std::vector<Attribute> attributes;
        while (true) {
            skip_space();
            if (at("</")) {
                return true;
            }
            if (at("<!--") || at("<?")) {
                if (!skip_ignored()) {
                    return false;
                }
                continue;
            }
            // Text between the children, or the end of the input before the list is closed. CDATA
            // passes this test but fails below, as its name comes out empty.
            if (!at("<")) {
                return false;
            }
            ++pos_;
            std::string_view element = name(true);
            attributes.clear();
            bool self_closing = false;
            // Children must be self-closing; one written with a separate end tag sends the whole
            // text back to the caller.
            if (local_name(element) != child || !tag_rest(true, self_closing, &attributes) ||
                !self_closing) {
                return false;
            }
            bool read = vertices ? read_numbers(attributes, {"x", "y", "z"}, list.vertices)
                                 : read_numbers(attributes, {"v1", "v2", "v3"}, list.triangles);
            if (!read) {
                return false;
            }
            // The allowance is shared by all lists of the text. With a limit of 2, the first two
            // triangles see 2 and 1, and the third sees 0 and fails; the wrap-around after that
            // does not matter, as the run is over.
            if (!vertices && triangles_left_-- == 0) {
                return false;
            }
        }
    }

    // Each name's first attribute, by local name, as a number.
    template <typename Number>
    static bool read_numbers(const std::vector<Attribute>& attributes,
                             std::initializer_list<std::string_view> names,
                             std::vector<Number>& out) {
        // The order of the names fixes the order in out, whatever the order in the tag. Numbers
        // pushed before a later name fails stay in the list, which is harmless only because the
        // caller then drops everything.
        for (std::string_view wanted : names) {
            const Attribute* found = nullptr;
            for (const Attribute& attribute : attributes) {
                if (local_name(attribute.name) == wanted) {
                    found = &attribute;
                    break;
                }
            }
            Number value = 0;
            std::string decoded;
            if (found == nullptr || !decode_references(found->value, decoded) ||
                !parse_number(decoded, value)) {
                return false;
            }
            out.push_back(value);
        }
        return true;
    }

    // The value with its character references replaced, as the DOM gives
    // it; false for a reference to anything but an ASCII character other
    // than NUL, which the DOM reading is left to handle.
    static bool decode_references(std::string_view value, std::string& out) {
        // Each round copies the text up to the next "&" and then the character it stands for:
        // "1&#48;" becomes "10". Replaced text is not scanned again.
        while (true) {
            std::size_t amp = value.find('&');
            out.append(value.substr(0, amp));
            if (amp == std::string_view::npos) {
                return true;
            }
            std::size_t semicolon = value.find(';', amp);
            if (semicolon == std::string_view::npos) {
                return false;
            }
            char c = referenced_char(value.substr(amp + 1, semicolon - amp - 1));
            if (c == 0) {
                return false;
            }
            out.push_back(c);
            value.remove_prefix(semicolon + 1);
        }
    }

    // The character `&reference;` stands for, or 0.
    static char referenced_char(std::string_view reference) {
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
        for (const auto& [name, c] : kNamed) {
            if (reference == name) {
                return c;
            }
        }
        if (!reference.starts_with('#')) {
            return 0;
        }
        // XML allows only the small "x" here; with "#X31" the digits would begin with "X" and fail
        // to parse.
        bool hex = reference.starts_with("#x");
        std::string_view digits = reference.substr(hex ? 2 : 1);
        unsigned code = 0;
        auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
        // "#x31" and "#49" both give '1', while "#4z" fails because a character is left over. "#0"
        // parses but yields 0, which the caller takes as a failure.
        bool whole = !digits.empty() && digits.size() <= 6 && error == std::errc() &&
                     end == digits.data() + digits.size();
        return whole && code < 0x80 ? static_cast<char>(code) : 0;
    }

    std::string_view text_;
    std::size_t triangles_left_;
    std::size_t pos_ = 0;
    std::size_t copied_ = 0;
    std::vector<std::string_view> open_;  // names of the elements open at pos_
    SplitModel out_;
};

}  // namespace

std::optional<SplitModel> split_model_text(std::string_view text, std::size_t max_triangles) {
    return Splitter(text, max_triangles).run();
}

// These go through the same template as the lists, so a number reads the same in either path.
bool parse_model_number(std::string_view text, float& out) { return parse_number(text, out); }
bool parse_model_number(std::string_view text, double& out) { return parse_number(text, out); }
bool parse_model_number(std::string_view text, uint32_t& out) { return parse_number(text, out); }

// Exactly the four characters XML counts as white space; std::isspace would also take form feeds
// and vertical tabs.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_xml_space(std::string_view text) {
    while (!text.empty() && is_xml_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_xml_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view local_name(std::string_view name) {
    std::size_t colon = name.rfind(':');
    return colon != std::string_view::npos ? name.substr(colon + 1) : name;
}

}  // namespace renderers::lumrender
