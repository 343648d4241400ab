/*
 * Turns a caught exception into a drive problem the user can act on. storage_failure_of rethrows
 * the exception, sorts it by type and maps its code to a kind, while the helpers above it choose
 * the folder to name, giving the data folder precedence. The resulting struct is all that the text
 * and status functions need, so they can run long after the exception is gone.
 */
#include "core/storage_failure.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/config.h"
#include "core/sqlite.h"

namespace core::storage_failure {

namespace fs = std::filesystem;

namespace {

// The default condition maps a system error to its portable errno value, so codes of the system
// and the generic category both match. A code that stays in another category is turned away, as
// its numbers need not be errno values.
std::optional<Kind> kind_of_errno(const std::error_code& code) {
    const std::error_condition condition = code.default_error_condition();
    if (condition.category() != std::generic_category()) return std::nullopt;
    switch (condition.value()) {
        case ENOSPC:
        case EDQUOT:
            return Kind::full;
        case EROFS:
            return Kind::read_only;
        case EACCES:
        case EPERM:
            return Kind::no_permission;
        default:
            return std::nullopt;
    }
}

// Compares whole components, not characters: "/srv/data2/x" does not lie in "/srv/data", but
// "/srv/data" itself and "/srv/data/a/../b" do. The test is purely lexical, so symbolic links are
// not followed.
bool lies_in(const fs::path& path, const fs::path& folder) {
    if (folder.empty() || !path.is_absolute()) return false;
    fs::path outer = folder.lexically_normal();
    // A trailing slash iterates as an empty last component, which would match no name inside the
    // folder.
    if (!outer.has_filename()) outer = outer.parent_path();  // "data/" as "data"
    const fs::path inner = path.lexically_normal();
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first ==
           outer.end();
}

// The folder a failed path names: itself when it is one, else its parent.
fs::path folder_named_by(const fs::path& path) {
    std::error_code ec;
    // The error code overload reports a missing path as no directory, so such a path yields its
    // parent.
    return fs::is_directory(path, ec) ? path : path.parent_path();
}

StorageFailure in_data_folder(Kind kind) { return {kind, config::DATA_DIR(), true}; }

StorageFailure failure_at(Kind kind, const fs::path& path) {
    if (path.empty()) return {kind, {}, false};
    // Asked first, so a failure deep inside the data folder names the data folder itself, not the
    // subfolder.
    if (lies_in(path, config::DATA_DIR())) return in_data_folder(kind);
    return {kind, folder_named_by(path), false};
}

// For a full drive the path written to (a move's target), else the first.
fs::path path_concerned(const fs::filesystem_error& error, Kind kind) {
    if (kind == Kind::full && !error.path2().empty()) return error.path2();
    return error.path1();
}

}  // namespace

// The filesystem_error handler has to stand before the system_error one, its base class, or the
// paths would be lost. A recognised type with an unlisted code falls through to the final return.
std::optional<StorageFailure> storage_failure_of(const std::exception_ptr& failure) {
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const sqlite::Error& error) {
        if (error.code() == SQLITE_FULL) return in_data_folder(Kind::full);
        if (error.code() == SQLITE_READONLY) return in_data_folder(Kind::read_only);
    } catch (const fs::filesystem_error& error) {
        if (const auto kind = kind_of_errno(error.code()))
            return failure_at(*kind, path_concerned(error, *kind));
    } catch (const std::system_error& error) {
        // A plain system_error carries no path, so the place stays empty and the text names no
        // folder.
        if (const auto kind = kind_of_errno(error.code())) return failure_at(*kind, {});
    } catch (...) {
    }
    return std::nullopt;
}

std::string storage_failure_text(const StorageFailure& failure) {
    const std::string place = failure.place.string();
    switch (failure.kind) {
        case Kind::full:
            if (failure.data_folder)
                return "Das Laufwerk des Datenordners ist voll (" + place +
                       "). Bitte Platz schaffen und erneut versuchen.";
            if (!place.empty())
                return "Das Laufwerk von " + place +
                       " ist voll. Bitte Platz schaffen und erneut versuchen.";
            return "Das Laufwerk ist voll. Bitte Platz schaffen und erneut versuchen.";
        case Kind::read_only:
            if (failure.data_folder)
                return "Das Laufwerk des Datenordners ist schreibgeschützt (" + place + ").";
            if (!place.empty()) return "Der Ordner " + place + " ist schreibgeschützt.";
            return "Das Laufwerk ist schreibgeschützt.";
        case Kind::no_permission:
            if (failure.data_folder)
                return "Keine Berechtigung im Datenordner (" + place +
                       "). Bitte seine Rechte prüfen.";
            if (!place.empty())
                return "Keine Berechtigung für den Ordner " + place +
                       ". Bitte seine Rechte prüfen.";
            return "Keine Berechtigung für einen Ordner. Bitte die Rechte prüfen.";
    }
    return {};
}

int storage_failure_status(const StorageFailure& failure) {
    return failure.kind == Kind::full ? 507 : 500;
}

}  // namespace core::storage_failure
