/*
 * Adds a print record, G-code and a plate picture to a 3MF archive, and reads them back. A write
 * takes the archive's lock, copies the old members into a temporary sibling, adds the new ones and
 * then renames the sibling over the archive; the caller's record changes only after that. The
 * readers open the archive anew, pick a member by name and give nothing when the archive cannot be
 * opened. Both sides use the same member names and the same rule for the newest version, so the
 * two have to change together.
 */
#include "core/threemf_embed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/zip_archive.h"
#include "platform/file_ops.h"
#include "util/json_text.h"
#include "util/time_text.h"
#include "util/utf8.h"

namespace core::threemf_embed {

namespace {

using nlohmann::ordered_json;
using zip_archive::Failure;
using zip_archive::ZipError;
using zip_archive::ZipReader;
using zip_archive::ZipWriter;

// The member names below all begin with this prefix, which lets write_rewrite hold back the whole
// folder with one test.
constexpr std::string_view kFolder = "quillmoor-app/";
constexpr std::string_view kManifest = "quillmoor-app/manifest.json";
constexpr std::string_view kPrintLog = "quillmoor-app/print_log.json";
constexpr std::string_view kGcodePrefix = "quillmoor-app/gcode/v";
constexpr std::string_view kGcodeSuffix = ".gcode";
constexpr std::string_view kPlatePrefix = "quillmoor-app/plates/v";
constexpr std::string_view kPlateSuffix = ".png";
// The two legacy names are looked up but not written: a rewrite stores their data as version 1.
constexpr std::string_view kLegacyGcode = "quillmoor-app/latest.gcode";
constexpr std::string_view kLegacyPlate = "quillmoor-app/latest_plate.png";

constexpr std::uint64_t kMaxJson = kMaxJsonMember;
constexpr std::uint64_t kMaxGcode = kMaxGcodeMember;
constexpr std::uint64_t kMaxPicture = kMaxPictureMember;

std::string gcode_member(int version) {
    return std::string(kGcodePrefix) + std::to_string(version) + std::string(kGcodeSuffix);
}

std::string plate_member(int version) {
    return std::string(kPlatePrefix) + std::to_string(version) + std::string(kPlateSuffix);
}

bool is_gcode_member(std::string_view name) {
    return name.starts_with(kGcodePrefix) && name.ends_with(kGcodeSuffix);
}

// N of "quillmoor-app/gcode/vN.gcode" written the way the writer writes it
// (decimal, no leading zero, N >= 1); 0 for any other name.
int numbered_gcode_version(std::string_view name) {
    if (!is_gcode_member(name)) return 0;
    // The lengths cannot underflow: the prefix holds no dot and the suffix starts with one, so the
    // two cannot overlap in a name that passed the test above.
    const std::string_view digits =
        name.substr(kGcodePrefix.size(), name.size() - kGcodePrefix.size() - kGcodeSuffix.size());
    if (digits.empty() || digits.front() == '0') return 0;
    int version = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), version);
    // The number has to fill the whole gap: "v12a.gcode" stops at "a" and gives 0, as does a
    // number too large for int.
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return version;
}

int newest_numbered_version(const std::vector<std::string>& names) {
    int newest = 0;
    for (const auto& name : names) newest = std::max(newest, numbered_gcode_version(name));
    return newest;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Turns a ZipError on opening into "none", so the readers treat an unreadable archive like one
// without print data. Other exceptions pass through.
std::optional<ZipReader> open_for_reading(const std::filesystem::path& path) {
    try {
        return std::optional<ZipReader>(std::in_place, path);
    } catch (const ZipError&) {
        return std::nullopt;
    }
}

// A member for a reader: none when it is absent or the archive reports its
// data damaged; other failures reach the caller.
std::optional<std::string> read_member(const ZipReader& zip, std::string_view name,
                                       std::uint64_t max_size) {
    const auto index = zip.find(name);
    if (!index) return std::nullopt;
    try {
        return zip.read(*index, max_size);
    } catch (const ZipError& error) {
        if (error.failure() == Failure::damaged) return std::nullopt;
        throw;
    }
}

// Stored JSON text as Python's json.loads reads it (NaN and Infinity
// included): none when it is not JSON (a leading byte-order mark is refused); PrintDataError when
// it is not UTF-8.
std::optional<ordered_json> parse_stored_json(std::string_view text, std::string_view what) {
    // Checked before parsing, so that bad bytes throw instead of passing for "not JSON", which the
    // callers treat like a missing member.
    if (!util::is_valid_utf8(text)) throw PrintDataError(std::string(what) + " is not valid UTF-8");
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    ordered_json value = util::json_loads(text);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The records of the old print log; none there or not JSON: no records.
ordered_json old_print_records(const ZipReader& zip) {
    if (!zip.contains(kPrintLog)) return ordered_json::array();
    // Read directly and not through read_member: a damaged log must end the rewrite, not count as
    // absent and be replaced by an empty one.
    const auto log = parse_stored_json(zip.read(kPrintLog, kMaxJson), "print_log.json");
    if (!log) return ordered_json::array();
    if (!log->is_object()) throw PrintDataError("print_log.json is not a JSON object");
    if (!log->contains("prints")) return ordered_json::array();
    const ordered_json& prints = (*log)["prints"];
    if (!prints.is_array()) throw PrintDataError("\"prints\" of print_log.json is not a list");
    return prints;
}

// Starts from the stored manifest, so keys that update_manifest does not set survive a rewrite. A
// manifest that is absent or not JSON gives the defaults below; one of the wrong shape throws.
ordered_json old_manifest(const ZipReader& zip) {
    if (zip.contains(kManifest)) {
        auto manifest = parse_stored_json(zip.read(kManifest, kMaxJson), "manifest.json");
        if (manifest) {
            if (!manifest->is_object()) throw PrintDataError("manifest.json is not a JSON object");
            return *manifest;
        }
    }
    return ordered_json{{"format_version", 2}, {"source_type", "3mf"}};
}

// Here version_count is the highest version number, not a tally: after v1, v3 and a new v4 it is
// 4.
void update_manifest(ordered_json& manifest, std::string_view app_version, int version_count) {
    const std::string now = util::local_iso_now_seconds();
    manifest["app_version"] = app_version;
    manifest["format_version"] = 2;
    manifest["updated_at"] = now;
    manifest["gcode_version_count"] = version_count;
    // Set just once, so later rewrites keep the time of the first; on that first write both times
    // are equal.
    if (!manifest.contains("created_at")) manifest["created_at"] = now;
}

// The members of the folder that a rewrite carries over, in directory order:
// the versions and their pictures, or a legacy G-code turned into version 1.
void copy_version_members(const ZipReader& zip, ZipWriter& out, bool has_legacy,
                          const std::string& new_plate) {
    const auto& names = zip.names();
    if (has_legacy) {
        // The caller sets has_legacy only when this member exists, so the result of find can be
        // dereferenced.
        out.copy_member_as(zip, *zip.find(kLegacyGcode), gcode_member(1));
        const auto legacy_plate = zip.find(kLegacyPlate);
        // With no new G-code the record belongs to version 1, and a new picture then takes this
        // very name. Copying the old one as well would put two members of one name into the
        // archive.
        if (legacy_plate && plate_member(1) != new_plate) {
            out.copy_member_as(zip, *legacy_plate, plate_member(1));
        }
        return;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const bool version_member =
            name.starts_with(kGcodePrefix) || name.starts_with(kPlatePrefix);
        // The picture about to be added replaces a stored one of the same name. Without a new
        // picture new_plate is empty and matches no member, so all versions are copied.
        if (version_member && name != new_plate) out.copy_member(zip, i);
    }
}

// Builds the rewritten archive at tmp_path; returns the record's version.
int write_rewrite(const std::filesystem::path& threemf_path, const std::filesystem::path& tmp_path,
                  std::optional<std::string_view> gcode_bytes,
                  std::optional<std::string_view> plate_png, ordered_json& record,
                  std::string_view app_version) {
    const ZipReader zip(threemf_path);
    const auto& names = zip.names();
    // Log and manifest are parsed before the writer is created, so unusable data throws before a
    // temporary file is begun.
    ordered_json records = old_print_records(zip);
    ordered_json manifest = old_manifest(zip);
    // With v1 and v3 stored newest is 3: new G-code becomes version 4, and a print without G-code
    // is recorded under 3. With nothing stored and no G-code the record gets 0.
    const int newest = _get_gcode_version_count(names);
    const bool has_legacy = zip.contains(kLegacyGcode) &&
                            std::none_of(names.begin(), names.end(),
                                         [](const auto& n) { return n.starts_with(kGcodePrefix); });
    // A new version is numbered after the highest stored one, so it can
    // never take the name of a version already there.
    const int new_version = gcode_bytes ? newest + 1 : newest;
    record["gcode_version"] = new_version;
    // Version 0 means that there is no G-code to attach the picture to, so it is not stored.
    const bool store_plate = plate_png && !plate_png->empty() && new_version > 0;
    const std::string new_plate = store_plate ? plate_member(new_version) : std::string();

    ZipWriter out(tmp_path);
    // Members outside the folder are carried over as they are. Those inside need a decision each,
    // since the manifest and the log are written anew below.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!names[i].starts_with(kFolder)) out.copy_member(zip, i);
    }
    copy_version_members(zip, out, has_legacy, new_plate);
    update_manifest(manifest, app_version, new_version);
    out.add_owned(kManifest, util::json_dumps_indent(manifest, 2, false));
    // Appended after the version was set on the record, so the stored log entry carries it too.
    records.push_back(record);
    out.add_owned(kPrintLog, util::json_dumps_indent(ordered_json{{"prints", records}}, 2, false));
    if (gcode_bytes) out.add_view(gcode_member(new_version), *gcode_bytes);
    if (store_plate) out.add_view(new_plate, *plate_png);
    // The archive has to be complete before embed_print_data passes tmp_path on to
    // replace_archive.
    out.close();
    return new_version;
}

// Reads errno, so call it right after the failed system call, before anything else can change the
// value.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Failures that leave the call with (false, 0): the archive's format and
// the operating system. Everything else reaches the caller.
bool is_handled_failure(const std::exception& error) {
    if (const auto* zip_error = dynamic_cast<const ZipError*>(&error)) {
        return zip_error->failure() == Failure::file || zip_error->failure() == Failure::damaged;
    }
    // Covers std::filesystem::filesystem_error, which derives from it. PrintDataError does not, so
    // it goes on to the caller.
    return dynamic_cast<const std::system_error*>(&error) != nullptr;
}

}  // namespace

void replace_archive(const std::filesystem::path& tmp_path,
                     const std::filesystem::path& threemf_path) {
    platform::UniqueFd fd(::open(tmp_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_errno(tmp_path.string());
    struct stat archive_stat {};
    // The mode is set on the temporary file before the rename, so the archive does not appear with
    // other permissions in between. The mask drops the file type bits: 0100640 becomes 0640. When
    // stat fails, the temporary file keeps its own mode.
    if (::stat(threemf_path.c_str(), &archive_stat) == 0 &&
        ::fchmod(fd.get(), archive_stat.st_mode & 07777) != 0) {
        throw_errno(tmp_path.string());
    }
    platform::replace_with_sibling(std::move(fd), tmp_path, threemf_path);
}

// The sibling lies in the archive's own folder, so the rename stays within one file system. The
// name is the same for each rewrite of an archive, so hold its ArchiveLock while using it.
std::filesystem::path temporary_sibling(const std::filesystem::path& threemf_path) {
    std::filesystem::path tmp = threemf_path;
    return tmp.replace_extension(".3mf.tmp");
}

EmbedResult embed_print_data(const std::filesystem::path& threemf_path,
                             std::optional<std::string_view> gcode_bytes,
                             std::optional<std::string_view> plate_png,
                             nlohmann::ordered_json& print_meta, std::string_view app_version) {
    if (!print_meta.is_object()) throw std::invalid_argument("print_meta must be a JSON object");
    // Taken before the temporary file is touched and held until the return, so the cleanup below
    // cannot remove the file of another rewrite that holds the same lock.
    const ArchiveLock lock(threemf_path);
    const std::filesystem::path tmp_path = temporary_sibling(threemf_path);
    // The version goes into a copy, which is moved back only once the archive has been replaced; a
    // failure therefore leaves print_meta as it was.
    ordered_json record = print_meta;
    try {
        const int version =
            write_rewrite(threemf_path, tmp_path, gcode_bytes, plate_png, record, app_version);
        replace_archive(tmp_path, threemf_path);
        print_meta = std::move(record);
        return {true, version};
    } catch (const std::exception& error) {
        std::error_code ignored;
        // Takes an error code so that a failed cleanup does not throw over the error being
        // handled.
        std::filesystem::remove(tmp_path, ignored);
        if (!is_handled_failure(error)) throw;
        std::cerr << "  embed_print_data Fehler: " << error.what() << std::endl;
        return {false, 0};
    }
}

// A legacy G-code counts as 1 because a rewrite stores it as v1, so the number stays the same
// afterwards. Beside a numbered version it adds nothing: v2 and the legacy member give 2.
int _get_gcode_version_count(const std::vector<std::string>& namelist) {
    const int newest = newest_numbered_version(namelist);
    if (newest == 0 && contains(namelist, kLegacyGcode)) return 1;
    return newest;
}

bool has_gcode(const std::vector<std::string>& namelist) {
    // Only what extract_gcode can give counts: a numbered version or the
    // legacy member.
    return contains(namelist, kLegacyGcode) ||
           std::any_of(namelist.begin(), namelist.end(),
                       [](const auto& name) { return numbered_gcode_version(name) > 0; });
}

// The two added keys exist only in the returned object; the archive is not changed. A log whose
// data is damaged counts as absent here, unlike in a rewrite.
std::optional<nlohmann::ordered_json> read_print_data(const std::filesystem::path& threemf_path) {
    const auto zip = open_for_reading(threemf_path);
    if (!zip) return std::nullopt;
    const auto text = read_member(*zip, kPrintLog, kMaxJson);
    if (!text) return std::nullopt;
    auto log = parse_stored_json(*text, "print_log.json");
    if (!log) return std::nullopt;
    if (!log->is_object()) throw PrintDataError("print_log.json is not a JSON object");
    (*log)["_has_gcode"] = has_gcode(zip->names());
    (*log)["_gcode_version_count"] = _get_gcode_version_count(zip->names());
    return log;
}

std::int64_t record_version(const nlohmann::ordered_json& record) {
    if (!record.is_object()) return 0;
    const auto version = record.find("gcode_version");
    // Only a JSON integer counts: 2 gives 2, while 2.0, "2" and a missing key give 0.
    if (version == record.end() || !version->is_number_integer()) return 0;
    const auto value = version->get<std::int64_t>();
    return value > 0 ? value : 0;
}

namespace {

// The naming and size cap of one kind of version member, so that G-code and pictures share one
// lookup. The views do not own their text, which has to outlive the struct.
struct VersionNames {
    std::string_view prefix;
    std::string_view suffix;
    std::string_view legacy;
    std::uint64_t max_size;
};

// The member of a version by the extractors' rule: the version asked for
// when it is stored; otherwise (also for version < 1) the newest G-code
// version's member, else the legacy member. A version that is not stored is
// served with the newest, so a print whose G-code brought no picture shows the
// newest plate.
std::optional<std::string> version_member(const std::vector<std::string>& names, int version,
                                          const VersionNames& kind) {
    const auto numbered = [&kind](int n) {
        return std::string(kind.prefix) + std::to_string(n) + std::string(kind.suffix);
    };
    if (version >= 1 && contains(names, numbered(version))) return numbered(version);
    // The newest version is judged by G-code names for pictures too. With G-code v1 to v3 and
    // plates v1 and v2, asking for plate 3 goes to the legacy picture or to none, not to plate 2.
    const int newest = _get_gcode_version_count(names);
    // An archive with just the legacy G-code reports 1 without holding a v1 member, so the name is
    // checked before use and the legacy line below answers.
    if (newest >= 1 && contains(names, numbered(newest))) return numbered(newest);
    if (contains(names, kind.legacy)) return std::string(kind.legacy);
    return std::nullopt;
}

std::optional<std::string> extract_version(const std::filesystem::path& threemf_path, int version,
                                           const VersionNames& kind) {
    const auto zip = open_for_reading(threemf_path);
    if (!zip) return std::nullopt;
    const auto member = version_member(zip->names(), version, kind);
    if (!member) return std::nullopt;
    return read_member(*zip, *member, kind.max_size);
}

// Shared by extract_plate_preview and PlatePictures::has, so both choose a picture by the same
// rule.
constexpr VersionNames kPlateNames{kPlatePrefix, kPlateSuffix, kLegacyPlate, kMaxPicture};

}  // namespace

std::optional<std::string> extract_gcode(const std::filesystem::path& threemf_path, int version) {
    return extract_version(threemf_path, version,
                           {kGcodePrefix, kGcodeSuffix, kLegacyGcode, kMaxGcode});
}

std::optional<std::string> extract_plate_preview(const std::filesystem::path& threemf_path,
                                                 int version) {
    return extract_version(threemf_path, version, kPlateNames);
}

// Keeps a copy of the names and lets the archive go. A later rewrite is not noticed, so build a
// new object after one. When the archive cannot be opened the list stays empty and has() answers
// false.
PlatePictures::PlatePictures(const std::filesystem::path& threemf_path) {
    if (const auto zip = open_for_reading(threemf_path)) names_ = zip->names();
}

// Judges by the names alone and does not read the picture's data.
bool PlatePictures::has(int version) const {
    return version_member(names_, version, kPlateNames).has_value();
}

// A manifest or a print log alone is enough for true; no G-code is needed.
bool has_print_data(const std::filesystem::path& threemf_path) {
    const auto zip = open_for_reading(threemf_path);
    if (!zip) return false;
    const auto& names = zip->names();
    return std::any_of(names.begin(), names.end(),
                       [](const auto& name) { return name.starts_with(kFolder); });
}

}  // namespace core::threemf_embed
