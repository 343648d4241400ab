// Sources compile in batches of eight (unity build), so the file-local names
// of two files of one library (anonymous namespace, `static`, namespace-scope
// constants) meet as soon as a file added elsewhere shifts both into one
// batch. This check fails on such a name defined in two files of one library
// or program, whatever the batches are today.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A name a file defines for itself; an alias (`using X = T;`) carries its
// target, since two aliases of one name to the same type may meet.
struct LocalName {
    // Unqualified when Declaration returns it; local_names_of stores it with the enclosing
    // namespaces in front.
    std::string name;
    // Empty for a name that is not an alias; clashes() relies on this to tell the two kinds apart.
    std::string alias_target;
    // Both members count, so one name with two different targets makes two entries in a set.
    bool operator<(const LocalName& other) const {
        return std::tie(name, alias_target) < std::tie(other.name, other.alias_target);
    }
};

// The cast keeps bytes above 127, as in UTF-8 text, from reaching isalnum as negative values,
// which is undefined.
bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Skips a literal opening at `i` (quote at text[i]); returns the index after it.
std::size_t skip_literal(const std::string& text, std::size_t i) {
    // An R directly before the quote makes a raw literal unless it ends a longer identifier. The
    // characters u, 8, L and U may stand before it, for prefixes such as u8R.
    const bool raw = text[i] == '"' && i > 0 && text[i - 1] == 'R' &&
                     (i < 2 || !is_identifier_char(text[i - 2]) || text[i - 2] == 'u' ||
                      text[i - 2] == '8' || text[i - 2] == 'L' || text[i - 2] == 'U');
    if (raw) {
        const std::size_t open = text.find('(', i);
        // For R"sql(x)sql" the closing text is )sql" and any quote, backslash or line end before
        // it belongs to the literal.
        const std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
        const std::size_t end = text.find(close, open);
        return end == std::string::npos ? text.size() : end + close.size();
    }
    const char quote = text[i];
    for (std::size_t j = i + 1; j < text.size(); ++j) {
        if (text[j] == '\\') {
            ++j;
        } else if (text[j] == quote || text[j] == '\n') {
            // A line end closes the literal too, so a stray quote costs no more than the rest of
            // its line. An escaped line end was already stepped over above.
            return j + 1;
        }
    }
    return text.size();
}

// The text without comments, literals and preprocessor lines.
std::string code_only(const std::string& text) {
    std::string out;
    // Stays true over leading white space, so an indented # still starts a directive.
    bool line_start = true;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (line_start && c == '#') {
            while (i < text.size() && (text[i] != '\n' || text[i - 1] == '\\')) ++i;
            // The line end that stopped the skip is left for the next round, which sets line_start
            // again. A backslash before a line end continues the directive, so a macro of several
            // lines is dropped as a whole.
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            i = text.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 2;
            out += ' ';
            continue;
        }
        // In 1'000 the quote follows a digit and separates digits; taken as the start of a
        // literal, it would swallow the code up to the next quote or line end.
        const bool digit_separator = c == '\'' && i > 0 && std::isxdigit(text[i - 1]);
        if ((c == '"' || c == '\'') && !digit_separator) {
            i = skip_literal(text, i);
            // With a 0 in place of the literal, a brace in a string such as "}{" cannot upset the
            // brace counting in local_names_of. The spaces keep the 0 from joining its neighbours.
            out += " 0 ";
            line_start = false;
            continue;
        }
        if (c == '\n')
            line_start = true;
        else if (!std::isspace(static_cast<unsigned char>(c)))
            line_start = false;
        out += c;
        ++i;
    }
    return out;
}

std::vector<std::string> tokens_of(const std::string& code) {
    // Words and numbers stay whole, and each other character is a token of its own. So :: arrives
    // as two colons, >> as two closing angles and [[ as two brackets, which the checks in
    // Declaration count on.
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < code.size();) {
        if (std::isspace(static_cast<unsigned char>(code[i]))) {
            ++i;
        } else if (is_identifier_char(code[i])) {
            std::size_t end = i;
            while (end < code.size() && is_identifier_char(code[end])) ++end;
            tokens.push_back(code.substr(i, end - i));
            i = end;
        } else {
            tokens.emplace_back(1, code[i++]);
        }
    }
    return tokens;
}

// A word token can also be a number such as 16; its first character tells the two apart.
bool is_identifier(const std::string& token) {
    return !token.empty() &&
           (std::isalpha(static_cast<unsigned char>(token[0])) || token[0] == '_');
}

// A macro's invocation (`TEST(...) {`) looks like a definition; its name is
// all capitals. GoogleTest's `PrintTo` is overloaded per type by design.
bool is_exempt(const std::string& name) {
    // Judged by the name alone: TEST and TEST_F contain no lowercase letter, and neither does a
    // constant called MAX_ROWS, which is therefore exempt as well.
    const bool capitals = std::none_of(name.begin(), name.end(), [](char c) {
        return std::islower(static_cast<unsigned char>(c));
    });
    return capitals || name == "PrintTo";
}

// One declaration at namespace scope, from its first token to the `;` or the
// `{` of its body.
class Declaration {
  public:
    explicit Declaration(std::vector<std::string> head) : tokens_(std::move(head)) {
        // Must come first: is_type() and local_name() look at tokens_[0], which could otherwise be
        // "template" or a bracket.
        drop_attributes_and_template_header();
    }

    bool is_function_definition() const {
        // The first terminator decides. In int f() it is the parenthesis, but in int values[] = it
        // is the bracket and in const auto lambda = [](int v) the equals sign. A prototype passes
        // as well, which lets is_constant_variable() rule out const Row& row_of(int i).
        return !is_type() && !tokens_.empty() && terminator() < tokens_.size() &&
               tokens_[terminator()] == "(";
    }

    // The name it defines, if it is file-local.
    std::optional<LocalName> local_name(bool in_anonymous_namespace) const {
        if (tokens_.empty()) return std::nullopt;
        const std::string& first = tokens_[0];
        if (first == "using" || first == "typedef") return alias(in_anonymous_namespace);
        if (first == "static_assert" || first == "friend") return std::nullopt;
        // A const or constexpr variable at namespace scope has internal linkage in C++ unless it
        // is inline or extern. So inline constexpr int kShared = 2 is shared between files and
        // left out.
        const bool local =
            in_anonymous_namespace || has_specifier("static") ||
            (is_constant_variable() && !has_specifier("inline") && !has_specifier("extern"));
        if (!local) return std::nullopt;
        if (is_type()) return type_name();
        const std::size_t end = terminator();
        // The name is the last identifier before the terminator. In std::string text_of(const Row&
        // r) the parenthesis is token 5, since :: makes two tokens, and the search finds text_of
        // at index 4.
        for (std::size_t i = end; i-- > 0;) {
            if (is_identifier(tokens_[i])) {
                // A colon in front means a qualified name such as Store::count, which defines a
                // member declared in its class and adds no name here. An operator gives none
                // either.
                if (tokens_[i] == "operator" || (i > 0 && tokens_[i - 1] == ":")) break;
                return LocalName{tokens_[i], ""};
            }
            if (tokens_[i] != "*" && tokens_[i] != "&") break;
        }
        return std::nullopt;
    }

  private:
    std::vector<std::string> tokens_;

    void drop_attributes_and_template_header() {
        std::vector<std::string> kept;
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            // The skip stops on the second of two closing brackets, and the loop's increment then
            // steps past it.
            if (tokens_[i] == "[" && i + 1 < tokens_.size() && tokens_[i + 1] == "[") {
                while (i < tokens_.size() && !(tokens_[i] == "]" && tokens_[i - 1] == "]")) ++i;
                continue;
            }
            // Left in, these would hide the name: alias() takes the last token, which must be
            // Float4 in typedef float Float4 __attribute__((vector_size(16))), and struct
            // alignas(16) Row would yield alignas.
            if (tokens_[i] == "__attribute__" || tokens_[i] == "alignas") {
                int depth = 0;
                while (++i < tokens_.size()) {
                    if (tokens_[i] == "(") ++depth;
                    if (tokens_[i] == ")" && --depth == 0) break;
                }
                continue;
            }
            kept.push_back(tokens_[i]);
        }
        tokens_ = std::move(kept);
        // A loop, since a member template defined outside its class template has one header after
        // another. Counting the angles lets template <typename T = std::vector<int>> end at its
        // last bracket.
        while (!tokens_.empty() && tokens_[0] == "template") {
            std::size_t i = 1;
            int depth = 0;
            for (; i < tokens_.size(); ++i) {
                if (tokens_[i] == "<") ++depth;
                if (tokens_[i] == ">" && --depth == 0) break;
            }
            tokens_.erase(tokens_.begin(), tokens_.begin() + std::min(i + 1, tokens_.size()));
        }
    }

    // The index of the first `=`, `(`, `[`, `{` outside angle brackets.
    std::size_t terminator() const {
        // In std::function<void(int)> callback = run the parenthesis lies inside the angles and is
        // passed over, so the index of the equals sign is returned. With no terminator, as in int
        // counter, the result is tokens_.size().
        int angles = 0;
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            const std::string& t = tokens_[i];
            if (t == "<")
                ++angles;
            else if (t == ">" && angles > 0)
                --angles;
            else if (angles == 0 && (t == "=" || t == "(" || t == "[" || t == "{"))
                return i;
        }
        return tokens_.size();
    }

    bool has_specifier(const std::string& word) const {
        // Stops at the terminator and ignores template arguments, so neither the const of a
        // parameter nor the one in std::vector<const char*> names makes the declaration itself
        // const.
        const std::size_t end = terminator();
        int angles = 0;
        for (std::size_t i = 0; i < end; ++i) {
            if (tokens_[i] == "<")
                ++angles;
            else if (tokens_[i] == ">" && angles > 0)
                --angles;
            else if (angles == 0 && tokens_[i] == word)
                return true;
        }
        return false;
    }

    bool is_constant_variable() const {
        return (has_specifier("const") || has_specifier("constexpr")) &&
               !is_function_definition() &&
               (terminator() == tokens_.size() || tokens_[terminator()] != "(");
    }

    bool is_type() const {
        for (const char* word : {"struct", "class", "union", "enum"})
            if (tokens_[0] == word) return true;
        return false;
    }

    std::optional<LocalName> type_name() const {
        // Passing over "class" and "struct" finds Kind in enum class Kind. For an unnamed struct {
        // int x; } table; there is no name yet at the brace, but the later call at the semicolon
        // finds table.
        for (std::size_t i = 1; i < tokens_.size(); ++i)
            if (is_identifier(tokens_[i]) && tokens_[i] != "class" && tokens_[i] != "struct")
                return LocalName{tokens_[i], ""};
        return std::nullopt;
    }

    // `using Name = target;` or `typedef target Name;`
    std::optional<LocalName> alias(bool in_anonymous_namespace) const {
        if (!in_anonymous_namespace || tokens_.size() < 3) return std::nullopt;
        std::string target;
        if (tokens_[0] == "typedef") {
            for (std::size_t i = 1; i + 1 < tokens_.size(); ++i) target += tokens_[i] + " ";
            return LocalName{tokens_.back(), target};
        }
        // Drops using std::string, whose third token is a colon, and using namespace std, which
        // has just three tokens; neither is an alias.
        if (tokens_.size() < 4 || tokens_[2] != "=") return std::nullopt;
        // Joined from tokens, so the spacing in the source does not matter, but the comparison
        // stays textual: json and nlohmann::json are different targets.
        for (std::size_t i = 3; i < tokens_.size(); ++i) target += tokens_[i] + " ";
        return LocalName{tokens_[1], target};
    }
};

// The file-local names one source file defines, each with the namespaces
// around it ("a::b::{}::name"): names of different namespaces never meet.
std::set<LocalName> local_names_of(const std::string& text) {
    const std::vector<std::string> tokens = tokens_of(code_only(text));
    std::set<LocalName> names;
    std::vector<std::string> scopes;  // the open namespaces, "{}" for an anonymous one
    // The tokens of the declaration being read, empty between declarations; the branches below use
    // that to recognise where a namespace opens or closes.
    std::vector<std::string> head;
    const auto in_anonymous = [&] {
        // A named namespace inside an anonymous one counts as well, as its contents are just as
        // local to the file.
        return std::find(scopes.begin(), scopes.end(), "{}") != scopes.end();
    };
    const auto record = [&](const Declaration& declaration) {
        const auto name = declaration.local_name(in_anonymous());
        if (!name || is_exempt(name->name)) return;
        std::string qualified;
        for (const std::string& scope : scopes) qualified += scope + "::";
        names.insert(LocalName{qualified + name->name, name->alias_target});
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        // Asking for an empty head keeps using namespace x from opening a scope.
        if (head.empty() && (t == "namespace" || (t == "inline" && i + 1 < tokens.size() &&
                                                  tokens[i + 1] == "namespace"))) {
            std::size_t j = t == "inline" ? i + 2 : i + 1;
            std::string name;
            while (j < tokens.size() && tokens[j] != "{" && tokens[j] != "=" && tokens[j] != ";") {
                // For namespace a::b this joins a, two colons and b into one scope, which matches
                // its single closing brace.
                name += tokens[j];
                ++j;
            }
            if (j < tokens.size() && tokens[j] == "{") {
                scopes.push_back(name.empty() ? "{}" : name);
            } else {
                while (j < tokens.size() && tokens[j] != ";") ++j;  // a namespace alias
            }
            // j is at the brace or the semicolon, and the loop's increment goes on behind it.
            i = j;
        } else if (t == "{" && head.size() == 1 && head[0] == "extern") {
            scopes.push_back("extern");
            head.clear();
        } else if (t == "}" && head.empty()) {
            // Bodies of classes and functions are skipped as a whole below, so a closing brace met
            // between declarations ends an open scope.
            if (!scopes.empty()) scopes.pop_back();
        } else if (t == ";") {
            record(Declaration(head));
            head.clear();
        } else if (t == "{") {
            const Declaration declaration(head);
            record(declaration);
            // Skipping to the matching brace keeps members and locals out: static int calls inside
            // run() is not taken for a declaration at namespace scope.
            int depth = 1;
            while (depth > 0 && ++i < tokens.size()) {
                if (tokens[i] == "{") ++depth;
                if (tokens[i] == "}") --depth;
            }
            // A function's body ends it; a class or an initialiser runs to its `;`.
            if (declaration.is_function_definition()) {
                head.clear();
            } else {
                // An empty pair replaces the skipped body, and the head lives on to its semicolon,
                // where it is recorded again. For const auto lambda = [](int v) { return v; };
                // both calls give lambda, and the set keeps one.
                head.push_back("{");
                head.push_back("}");
            }
        } else {
            head.push_back(t);
        }
    }
    return names;
}

// A library or program whose sources may share a batch.
struct SourceSet {
    std::string folder;  // below the repository root
    bool recursive;
};

const std::vector<SourceSet>& source_sets() {
    // src/renderers is not recursive because src/renderers/lumrender is a set of its own;
    // otherwise names in the two folders would be compared with each other.
    static const std::vector<SourceSet> sets{
        {"src/platform", false},     {"src/util", false},
        {"src/renderers", false},    {"src/renderers/lumrender", false},
        {"src/core", true},          {"src/scanner", true},
        {"src/http", true},          {"src/routes", true},
        {"src/supervisor", true},    {"src/api", false},
        {"src/launcher", false},     {"tests/platform", false},
        {"tests/util", false},       {"tests/core", true},
        {"tests/scanner", true},     {"tests/http", true},
        {"tests/routes", true},      {"tests/api", false},
        {"tests/supervisor", false}, {"tests/structure", false},
        {"tests/renderers", true},   {"tests/e2e", false},
        {"tests/launcher", false},
    };
    return sets;
}

// The sources of one set (the programs' mains live in src/programs/).
std::vector<fs::path> cpp_files(const fs::path& folder, bool recursive) {
    std::vector<fs::path> files;
    const auto take = [&](const fs::directory_entry& entry) {
        // Headers are left out, so a name defined in a header and included by two sources is not
        // counted for either.
        if (entry.is_regular_file() && entry.path().extension() == ".cpp")
            files.push_back(entry.path());
    };
    if (recursive) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) take(entry);
    } else {
        for (const auto& entry : fs::directory_iterator(folder)) take(entry);
    }
    return files;
}

std::string file_text(const fs::path& path) {
    // A file that cannot be opened yields an empty text and so no names.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names of `files` that more than one file defines, with those files.
std::map<std::string, std::set<std::string>> clashes(
    const std::map<std::string, std::set<LocalName>>& names_by_file) {
    // Keyed by name, then by alias target; a definition that is not an alias sits under the empty
    // target.
    std::map<std::string, std::map<std::string, std::set<std::string>>> files_by_name;
    for (const auto& [file, names] : names_by_file)
        for (const LocalName& name : names)
            files_by_name[name.name][name.alias_target].insert(file);
    std::map<std::string, std::set<std::string>> found;
    for (const auto& [name, by_target] : files_by_name) {
        std::set<std::string> files;
        for (const auto& [target, defining] : by_target)
            files.insert(defining.begin(), defining.end());
        // Json as nlohmann::json in two files has one target and passes. Value as int and as long
        // has two, and the single target of text_of is empty, so both are reported. A name that is
        // an alias in one file and a function in another also has two targets.
        const bool one_alias_target = by_target.size() == 1 && !by_target.begin()->first.empty();
        if (files.size() > 1 && !one_alias_target) found[name] = files;
    }
    return found;
}

std::vector<std::string> sorted(const std::set<LocalName>& names) {
    std::vector<std::string> out;
    for (const LocalName& name : names) out.push_back(name.name);
    // Strings compare by character code, so capitals come before lowercase letters; the expected
    // lists in the test below must keep to that order.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FileLocalNames, TheNamesAFileDefinesForItselfAreFound) {
    struct Case {
        std::string what, text;
        std::vector<std::string> names;
    };
    // The sample code sits in string literals, which code_only() removes, so the scan of this file
    // in the last test does not pick up the names in it.
    const std::vector<Case> cases{
        {"anonymous namespace: function, constant, type, alias",
         "namespace a::b {\nnamespace {\nconstexpr int kLimit = 3;\n"
         "struct Row { int x; };\nusing Json = nlohmann::json;\n"
         "std::string text_of(const Row& r) { return \"}{\"; }\n}  // namespace\n"
         "void visible() {}\n}\n",
         {"a::b::{}::Json", "a::b::{}::Row", "a::b::{}::kLimit", "a::b::{}::text_of"}},
        {"static and namespace-scope constants outside it",
         "namespace a {\nstatic int counter = 0;\nconst std::string kName = \"x\";\n"
         "static const char* label(int) { return \"{\"; }\nint shared() { return 1; }\n"
         "inline constexpr int kShared = 2;\nconst Row& row_of(int i);\n}\n",
         {"a::counter", "a::kName", "a::label"}},
        {"templates, attributes, initialisers, tables",
         "namespace {\ntemplate <typename T>\n[[nodiscard]] T twice(T v) { return v + v; }\n"
         "const std::map<std::string, int> kTable{{\"a\", 1}};\nint values[] = {1, 2};\n"
         "// int commented_out() {}\n/* int hidden; */\n#define MACRO(x) x\n"
         "const auto lambda = [](int v) { return v; };\nclass Worker;\nTEST(A, B) {}\n}\n",
         {"{}::Worker", "{}::kTable", "{}::lambda", "{}::twice", "{}::values"}},
        {"one name in two namespaces, attributes of a type",
         "namespace a { namespace { int f() { return 1; } } }\n"
         "namespace b { namespace { int f() { return 2; } } }\n"
         "namespace { typedef float Float4 __attribute__((vector_size(16))); }\n",
         {"a::{}::f", "b::{}::f", "{}::Float4"}},
        {"class members, locals and namespace aliases are not file-local",
         "namespace fs = std::filesystem;\nnamespace a {\nclass Store {\n"
         "  static int count;\n  static Store& get() { static Store s; return s; }\n};\n"
         "int Store::count = 0;\nvoid run() { static int calls = 0; const int k = 1; }\n}\n",
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(sorted(local_names_of(c.text)), c.names) << c.what;
}

TEST(FileLocalNames, ANameDefinedInTwoFilesIsAClashUnlessBothAliasOneType) {
    const std::map<std::string, std::set<LocalName>> names{
        {"a.cpp", {{"text_of", ""}, {"Json", "nlohmann::json"}, {"Value", "int"}}},
        {"b.cpp", {{"text_of", ""}, {"Json", "nlohmann::json"}, {"Value", "long"}}},
        {"c.cpp", {{"only_here", ""}}},
    };
    const auto found = clashes(names);
    // A fatal check, because at() below would throw on a missing name.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at("text_of"), (std::set<std::string>{"a.cpp", "b.cpp"}));
    EXPECT_EQ(found.at("Value"), (std::set<std::string>{"a.cpp", "b.cpp"}));
}

TEST(FileLocalNames, NoLibraryOrTestProgramDefinesOneTwice) {
    const fs::path root = fs::path(BRIMLOW_TEST_DATA) / ".." / "..";
    std::size_t files = 0;
    for (const SourceSet& set : source_sets()) {
        const fs::path folder = root / set.folder;
        if (!fs::is_directory(folder)) continue;
        // Starts empty for a new set, so the same name in two libraries is no clash.
        std::map<std::string, std::set<LocalName>> names_by_file;
        for (const fs::path& file : cpp_files(folder, set.recursive)) {
            // The path relative to the root keeps files of the same name in different subfolders
            // apart.
            names_by_file[fs::relative(file, root).string()] = local_names_of(file_text(file));
            ++files;
        }
        for (const auto& [name, defining] : clashes(names_by_file)) {
            std::string list;
            for (const std::string& file : defining) list += " " + file;
            // Does not end the test, so one run reports the clashes of all sets.
            ADD_FAILURE() << set.folder << ": \"" << name << "\" is defined in" << list;
        }
    }
    // Missing folders are skipped above, so with a wrong root the test would pass without reading
    // a file; the count makes it fail instead.
    EXPECT_GT(files, 400u);
}

}  // namespace
