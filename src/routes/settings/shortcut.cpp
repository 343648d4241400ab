/*
 * Creates the desktop entry in steps: find the desktop folder, find the installation prefix,
 * obtain an icon if possible, compose the text and write the file. The icon is optional, so its
 * failures are swallowed and merely drop the Icon line, while a failure in another step becomes an
 * HTTP 500 with a message for the user. The text helpers do the escaping, and paths pass through
 * them before they reach the entry.
 */
#include "routes/settings/shortcut.h"

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/tee.h"
#include "http/response.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "routes/browse/known_folders.h"

namespace routes::settings {

namespace {

namespace fs = std::filesystem;

constexpr auto kIconTimeout = std::chrono::seconds(5);
constexpr std::size_t kIconSize = 256;

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";

// The converter is given no output file, so the image is taken from its standard output. A
// non-zero exit status or empty output counts as failure.
std::optional<std::string> render_icon_png(const fs::path& svg) {
    try {
        const std::string size = std::to_string(kIconSize);
        platform::ProcessOptions options;
        options.argv = {"rsvg-convert", "-w", size, "-h", size, svg.string()};
        options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kIconTimeout);
        platform::ProcessResult result = platform::run_process(options);
        if (result.exit_code == 0 && !result.out.empty()) return std::move(result.out);
    } catch (const std::exception&) {
        // Not installed or too slow: the entry goes without an icon.
    }
    return std::nullopt;
}

}  // namespace

// Escapes in two layers, quoting first. "/opt/my app/x" only gains quotes; /a$b becomes "/a\$b" by
// quoting and "/a\\$b" as a string value; 50% needs no quotes and becomes 50%%. An empty argument
// turns into a pair of quotes, as it would otherwise vanish from the command line.
std::string desktop_exec_argument(std::string_view argument) {
    std::string quoted;
    const bool needs_quotes =
        argument.empty() || argument.find_first_of(kReservedInExec) != std::string_view::npos;
    if (needs_quotes) quoted += '"';
    for (char c : argument) {
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (needs_quotes) quoted += '"';
    // The string-value escapes apply on top of the quoting; "%" starts a field code.
    std::string value;
    for (char c : desktop_string_value(quoted)) {
        value += c;
        if (c == '%') value += '%';
    }
    return value;
}

// Works in one pass over the input, so a backslash it adds is not escaped again: a tab becomes the
// two characters \t.
std::string desktop_string_value(std::string_view value) {
    std::string escaped;
    for (char c : value) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\t':
                escaped += "\\t";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// Only Exec is split into arguments, so only it gets quotes. With the prefix /opt/my app, Exec
// holds "/opt/my app/brimlow" in quotes, while Path holds /opt/my app without them.
std::string desktop_entry_text(const fs::path& prefix, const std::optional<fs::path>& icon) {
    std::string text = "[Desktop Entry]\nType=Application\nName=Brimlow\n";
    text += "Comment=3D Model Library Manager\n";
    text += "Exec=" + desktop_exec_argument((prefix / "brimlow").string()) + "\n";
    text += "Path=" + desktop_string_value(prefix.string()) + "\n";
    if (icon) text += "Icon=" + desktop_string_value(icon->string()) + "\n";
    text += "Terminal=false\nCategories=Graphics;3DGraphics;\n";
    return text;
}

std::optional<fs::path> _ensure_icon_png() {
    try {
        const fs::path png = core::config::STATIC_DIR() / "icon.png";
        if (platform::is_present(png)) return png;
        const fs::path svg = core::config::STATIC_DIR() / "favicon.svg";
        if (!platform::is_present(svg)) return std::nullopt;
        std::optional<std::string> bytes = render_icon_png(svg);
        if (!bytes) return std::nullopt;
        platform::write_file_atomic(png, *bytes);
        return png;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string _create_shortcut_linux(const fs::path& desktop, const fs::path& prefix) {
    const fs::path entry = desktop / "brimlow.desktop";
    try {
        // The execute bits matter because common desktop environments start an entry lying on the
        // desktop only when it is executable.
        platform::write_file_atomic(entry, desktop_entry_text(prefix, _ensure_icon_png()),
                                    fs::perms(0755));
    } catch (const std::exception& e) {
        throw http::HttpError(500, std::string("Fehler beim Erstellen: ") + e.what());
    }
    return entry.string();
}

// Symbolic links are resolved before the parent is taken, so the result is the real folder even
// when the program is reached through a link. Resolving can throw, which is why
// api_create_shortcut calls this inside its try block.
fs::path installation_prefix() {
    return fs::weakly_canonical(platform::program_dir()).parent_path();
}

nlohmann::ordered_json api_create_shortcut() {
    fs::path desktop;
    try {
        desktop = routes::browse::get_real_desktop_path();
    } catch (const std::exception& e) {
        throw http::HttpError(
            500, std::string("Desktop-Pfad konnte nicht ermittelt werden: ") + e.what());
    }
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as no directory instead
    // of throwing.
    if (!fs::is_directory(desktop, ec)) {
        throw http::HttpError(500, "Desktop-Ordner nicht gefunden: " + desktop.string());
    }
    std::string path;
    try {
        path = _create_shortcut_linux(desktop, installation_prefix());
    } catch (const http::HttpError&) {
        // This error already carries its status and message, so it passes on unchanged, without
        // another prefix.
        throw;
    } catch (const std::exception& e) {
        core::tee::print_line(std::string("  Shortcut-Fehler: ") + e.what());
        throw http::HttpError(500, std::string("Fehler beim Erstellen: ") + e.what());
    }
    core::tee::print_line("  Desktop-Verknüpfung erstellt: " + path);
    return nlohmann::ordered_json{{"created", true}, {"path", path}};
}

}  // namespace routes::settings
