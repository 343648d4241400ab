/*
 * Changes one print record inside a 3MF archive by building a new archive beside it and swapping
 * the two. update_archive_record takes the lock, reads the print data, edits the record in memory
 * and hands the whole list to rewrite_print_log. That function takes no lock itself, so reading,
 * editing and swapping form one unit only while the caller holds it.
 */
#include "routes/prints/archive_print_log.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/threemf_embed.h"
#include "core/zip_archive.h"
#include "platform/file_ops.h"
#include "routes/prints/print_pairing.h"
#include "util/json_text.h"

namespace routes::prints {

namespace {

using Json = nlohmann::ordered_json;
using core::zip_archive::Failure;
using core::zip_archive::ZipError;

constexpr std::string_view kPrintLog = "quillmoor-app/print_log.json";

std::optional<std::size_t> find_record(const Json& prints, const RecordKey& key) {
    // The version is tried on the whole list before any date is compared. Without a version, or
    // when no record carries it, the printed_at text decides.
    if (key.gcode_version > 0) {
        for (std::size_t i = 0; i < prints.size(); ++i) {
            if (record_version(prints[i]) == key.gcode_version) return i;
        }
    }
    for (std::size_t i = 0; i < prints.size(); ++i) {
        const Json& record = prints[i];
        if (!record.is_object()) continue;
        const auto printed_at = record.find("printed_at");
        if (printed_at != record.end() && *printed_at == key.printed_at) return i;
    }
    return std::nullopt;
}

bool is_archive_or_file_failure(const ZipError& error) {
    return error.failure() == Failure::file || error.failure() == Failure::damaged;
}

}  // namespace

bool rewrite_print_log(const std::filesystem::path& threemf_path, const Json& prints) {
    // Removes the temporary file unless the rewrite took the archive's place.
    const platform::RemovedAtEnd tmp(core::threemf_embed::temporary_sibling(threemf_path));
    // Reader and writer live inside this block and tmp outside it, so both are destroyed before
    // the temporary file is removed.
    try {
        const core::zip_archive::ZipReader zip(threemf_path);
        core::zip_archive::ZipWriter out(tmp.path());
        const auto& names = zip.names();
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The old log is left out because the new one is added below; copying it would give
            // two members of the same name.
            if (names[i] != kPrintLog) out.copy_member(zip, i);
        }
        out.add_owned(kPrintLog, util::json_dumps_indent(Json{{"prints", prints}}, 2, false));
        // A zip's directory stands at its end, so the new archive must be closed before it takes
        // the old one's place.
        out.close();
        core::threemf_embed::replace_archive(tmp.path(), threemf_path);
        return true;
    } catch (const ZipError& error) {
        if (!is_archive_or_file_failure(error)) throw;
    } catch (const std::system_error&) {
        // std::filesystem::filesystem_error included: the archive stays as it was
    }
    return false;
}

bool update_archive_record(const std::filesystem::path& threemf_path, const RecordKey& key,
                           const std::string& notes, const std::string& status) {
    // Locked before reading: a change written between the read and the swap would otherwise be
    // lost.
    const core::threemf_embed::ArchiveLock lock(threemf_path);
    auto data = core::threemf_embed::read_print_data(threemf_path);
    if (!data || !data->contains("prints")) return false;
    Json& prints = (*data)["prints"];
    if (!prints.is_array()) throw std::runtime_error("\"prints\" of the print log is not a list");
    const auto index = find_record(prints, key);
    if (!index || !prints[*index].is_object()) return false;
    Json& record = prints[*index];
    // A missing member reads as null, which equals no text, so even empty notes are written once.
    if (record.value("notes", Json()) == notes && record.value("status", Json()) == status) {
        return true;
    }
    record["notes"] = notes;
    record["status"] = status;
    return rewrite_print_log(threemf_path, prints);
}

}  // namespace routes::prints
