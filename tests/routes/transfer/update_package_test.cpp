/*
 * Tests the steps between a downloaded package and a ready updater: checking the signature over
 * the file's bytes, unpacking the members below a target folder, and filling the script template
 * with shell-quoted values. The functions are called directly on temporary folders, without server
 * or configuration. Refusals are expected as PackageError, and a refused name must leave neither a
 * target folder nor a file outside it. The shipped template is also given to a real shell, to
 * prove the quoting where it counts.
 */
#include "routes/transfer/update_package.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <string>

#include "core/zip_archive.h"
#include "platform/process.h"
#include "routes/transfer/update_keys.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using routes::transfer::PackageError;

TEST(UpdaterTemplate, FillsTheTwoFoldersAsQuotedWordsAndUndoublesBraces) {
    EXPECT_EQ(routes::transfer::render_updater_template("r={root_dir} d={data_dir} f() {{ x; }}",
                                                        "/opt/b", "/opt/b/data"),
              "r='/opt/b' d='/opt/b/data' f() { x; }");
    // A single brace is allowed only around a known field. The rows are an unknown name, a closing
    // brace alone, an opening brace alone and a field that is never closed; a literal brace has to
    // be doubled.
    for (const char* bad : {"{other}", "a } b", "a { b", "{root_dir"})
        EXPECT_THROW(routes::transfer::render_updater_template(bad, "/", "/d"), PackageError)
            << bad;
}

TEST(UpdaterTemplate, FillsTheLauncherArgumentsAsQuotedWordsEachAfterABlank) {
    // Each argument brings its own leading blank, so an empty list leaves no gap before " <x". An
    // empty argument still becomes '' and keeps its place in the list.
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{}, "\"$l\" <x"},
        {{"--port", "9000"}, "\"$l\" '--port' '9000' <x"},
        {{"--host", "a b", ""}, "\"$l\" '--host' 'a b' '' <x"},
        {{"--host=x'; rm -rf ~; '"}, "\"$l\" '--host=x'\\''; rm -rf ~; '\\''' <x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(routes::transfer::render_updater_template("\"$l\"{launcher_args} <x", "/", "/d",
                                                            c.args),
                  c.expected)
            << testing::PrintToString(c.args);
    }
}

TEST(UpdaterTemplate, QuotesEveryCharacterLiterally) {
    using routes::transfer::shell_quote;
    EXPECT_EQ(shell_quote("/a b"), "'/a b'");
    // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
    // added and the word opened again: it's becomes 'it'\''s'.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote("$(rm -rf ~)"), "'$(rm -rf ~)'");
    // The root keeps its slash, as nothing would be left without it, while any number of slashes
    // behind another path is removed.
    EXPECT_EQ(routes::transfer::path_without_trailing_slash("/"), "/");
    EXPECT_EQ(routes::transfer::path_without_trailing_slash("/opt/b//"), "/opt/b");
}

TEST(UpdaterTemplate, TheShippedScriptParsesAndKeepsHostileFolderNamesLiteral) {
    test_support::TempFolder folder;
    // The name joins what could break out of a shell word: blanks, a single quote, a command
    // substitution and double quotes.
    const std::string tricky = (folder.path() / "in st'all $(touch pwned) \"x\"").string();
    const std::string script = routes::transfer::render_updater_template(
        test_support::read_file(fs::path(BRIMLOW_TEST_DATA) / "../../static/updater_template.sh"),
        tricky, tricky + "/data");
    test_support::write_file(folder.path() / "updater.sh", script);
    // With -n the shell only parses the script and runs none of it.
    const auto syntax =
        platform::run_process({.argv = {"/bin/sh", "-n", (folder.path() / "updater.sh").string()}});
    EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
    // The assignments alone, run: the folders arrive unchanged and nothing runs.
    const std::string head = script.substr(0, script.find("app=\"$root/app\""));
    // The working folder is the temporary one, so a command substitution that did run would create
    // "pwned" exactly where the last check looks.
    const auto run = platform::run_process(
        {.argv = {"/bin/sh", "-c", head + "printf '%s|%s' \"$root\" \"$data\""},
         .cwd = folder.path()});
    EXPECT_EQ(run.out, tricky + "|" + tricky + "/data");
    EXPECT_FALSE(fs::exists(folder.path() / "pwned"));
}

fs::path make_zip(const fs::path& path,
                  const std::vector<std::pair<std::string, std::string>>& members) {
    core::zip_archive::ZipWriter writer(path);
    for (const auto& [name, bytes] : members) writer.add_owned(name, bytes);
    writer.close();
    return path;
}

TEST(UpdatePackage, UnpacksItsMembersBelowTheTarget) {
    test_support::TempFolder folder;
    const fs::path zip = make_zip(folder.path() / "u.zip",
                                  {{"brimlow-core", "#!"}, {"static/index.html", "<html>"}});
    routes::transfer::unpack_package(zip, folder.path() / "app.new");
    EXPECT_EQ(test_support::read_file(folder.path() / "app.new/static/index.html"), "<html>");
    EXPECT_EQ(test_support::read_file(folder.path() / "app.new/brimlow-core"), "#!");
}

TEST(UpdatePackage, RefusesNamesThatLeaveTheTargetAndOversizedPackages) {
    test_support::TempFolder folder;
    // The names climb directly, start at the root, climb after a harmless first part, or use
    // backslashes. In "a/../../evil" the first ".." only returns to the target and the second
    // leaves it.
    for (const char* name : {"../evil", "/etc/evil", "a/../../evil", "a\\..\\evil"}) {
        // A harmless member stands before the bad one, so the missing target folder shows that
        // nothing of a refused package stays unpacked.
        const fs::path zip = make_zip(folder.path() / "bad.zip", {{"ok", "1"}, {name, "x"}});
        EXPECT_THROW(routes::transfer::unpack_package(zip, folder.path() / "app.new"), PackageError)
            << name;
        EXPECT_FALSE(fs::exists(folder.path() / "app.new")) << name;
        EXPECT_FALSE(fs::exists(folder.path() / "evil")) << name;
    }
    // Both limits are exceeded by one: 1000 bytes against 999 here, three members against two
    // below. The field that is not named keeps its default.
    const fs::path big = make_zip(folder.path() / "big.zip", {{"a", std::string(1000, 'a')}});
    EXPECT_THROW(
        routes::transfer::unpack_package(big, folder.path() / "app.new", {.max_total_bytes = 999}),
        PackageError);
    const fs::path many = make_zip(folder.path() / "many.zip", {{"a", ""}, {"b", ""}, {"c", ""}});
    EXPECT_THROW(
        routes::transfer::unpack_package(many, folder.path() / "app.new", {.max_members = 2}),
        PackageError);
    test_support::write_file(folder.path() / "nozip", "not a zip");
    EXPECT_THROW(
        routes::transfer::unpack_package(folder.path() / "nozip", folder.path() / "app.new"),
        PackageError);
}

TEST(UpdatePackage, AcceptsOnlyTheSignatureOfTheseBytesUnderTheKey) {
    test_support::TempFolder folder;
    const update_keys::KeyPair keys = update_keys::make_key_pair();
    const update_keys::KeyPair other = update_keys::make_key_pair();
    test_support::write_file(folder.path() / "p.zip", "package bytes");
    const std::string signature = update_keys::sign(keys, "package bytes");
    const fs::path package = folder.path() / "p.zip";
    EXPECT_NO_THROW(
        routes::transfer::verify_package_signature(package, signature, keys.public_pem));
    // The signature may come as its 64 raw bytes or as base64 text, which makes 88 characters.
    EXPECT_NO_THROW(routes::transfer::verify_package_signature(
        package, update_keys::base64(signature), keys.public_pem));
    EXPECT_THROW(routes::transfer::verify_package_signature(package, signature, other.public_pem),
                 PackageError);
    EXPECT_THROW(routes::transfer::verify_package_signature(
                     package, update_keys::sign(keys, "other"), keys.public_pem),
                 PackageError);
    EXPECT_THROW(routes::transfer::verify_package_signature(package, "", keys.public_pem),
                 PackageError);
    // A key that cannot be read raises the same exception as a wrong signature, so a caller has
    // one type to handle.
    EXPECT_THROW(routes::transfer::verify_package_signature(package, signature, "no key"),
                 PackageError);
}

}  // namespace
