// A write that failed because of the drive, told in words the user can act
// on: the drive is full, read-only, or the folder may not be written. Read
// from the failure itself (SQLite's result code, errno of a file-system
// error); the data folder is named as such. The HTTP layer's error answers,
// the scan's end and the update's install share these texts.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace core::storage_failure {

enum class Kind { full, read_only, no_permission };

struct StorageFailure {
    Kind kind;
    std::filesystem::path place;  // the folder concerned; empty when not known
    bool data_folder = false;     // place is the data folder (or lies in it)
};

// The storage failure behind an exception: core::sqlite::Error with
// SQLITE_FULL or SQLITE_READONLY (the database of the data folder), a
// std::system_error (std::filesystem::filesystem_error among them) with
// ENOSPC, EDQUOT, EROFS, EACCES or EPERM. None for anything else.
std::optional<StorageFailure> storage_failure_of(const std::exception_ptr& failure);

// The German text for the user ("Das Laufwerk des Datenordners ist voll ...").
std::string storage_failure_text(const StorageFailure& failure);

// The HTTP status of the answer: 507 for a full drive, 500 otherwise.
int storage_failure_status(const StorageFailure& failure);

}  // namespace core::storage_failure
