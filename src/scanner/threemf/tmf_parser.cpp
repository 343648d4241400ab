/*
 * Picks members of a 3MF archive by name and turns them into one tmf_metadata record. The steps
 * choose candidates as indices into the reader's name list, cap their number or size, and then
 * read them. Pictures come first because the previews depend on them, and the print log comes
 * last. A step may skip one unreadable member and go on, while an exception that leaves a step
 * ends the parse with a log line and keeps what was stored before.
 */
#include "scanner/threemf/tmf_parser.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/threemf_embed.h"
#include "core/zip_archive.h"
#include "scanner/logging.h"
#include "scanner/threemf/xml_metadata.h"
#include "scanner/threemf/xml_namespaces.h"
#include "util/json_text.h"
#include "util/unicode_class.h"
#include "util/utf8.h"

namespace scanner::threemf {

namespace {

using core::zip_archive::Failure;
using core::zip_archive::ZipError;
using core::zip_archive::ZipReader;
using nlohmann::ordered_json;

constexpr std::size_t kMaxModelPictures = 5;
constexpr std::uint64_t kMaxModelPictureSize = 2'097'152;
constexpr std::size_t kMaxProfileFiles = 3;
constexpr std::size_t kMaxSettingValueLength = 100;
// Caps on what an archive may make us hold in memory, checked against a
// member's recorded size before it is read.
constexpr std::uint64_t kMaxPreviewSize = 32ull << 20;
constexpr std::uint64_t kMaxTextSize = 16ull << 20;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kPrintLog = "quillmoor-app/print_log.json";

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

template <std::size_t N>
bool ends_with_any(std::string_view text, const std::array<std::string_view, N>& endings) {
    return std::any_of(endings.begin(), endings.end(),
                       [text](std::string_view ending) { return text.ends_with(ending); });
}

// Indices of the members whose lower-cased names pass the test, in archive order.
template <typename Test>
std::vector<std::size_t> members_where(const ZipReader& zip, Test test) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < zip.names().size(); ++i) {
        if (test(util::ascii_lower(zip.names()[i]))) found.push_back(i);
    }
    return found;
}

// Compares names byte by byte, so "10.png" comes before "2.png" and capitals before small letters.
// Members with equal names keep their archive order, as the sort is stable.
void sort_by_name(const ZipReader& zip, std::vector<std::size_t>& members) {
    std::stable_sort(members.begin(), members.end(), [&zip](std::size_t a, std::size_t b) {
        return zip.names()[a] < zip.names()[b];
    });
}

std::optional<std::string> try_read(const ZipReader& zip, std::size_t index,
                                    std::uint64_t max_size) {
    try {
        return zip.read(index, max_size);
    } catch (const ZipError&) {
        return std::nullopt;
    }
}

void read_model_pictures(const ZipReader& zip, tmf_metadata& meta) {
    static constexpr std::array<std::string_view, 5> kEndings = {".png", ".jpg", ".jpeg", ".webp",
                                                                 ".gif"};
    auto candidates = members_where(zip, [](const std::string& lower) {
        return contains(lower, "model pictures") && ends_with_any(lower, kEndings);
    });
    sort_by_name(zip, candidates);
    // The cap falls on the sorted candidates before they are read, so a picture that is too big or
    // broken uses up its place and a sixth does not step in.
    candidates.resize(std::min(candidates.size(), kMaxModelPictures));
    for (const std::size_t index : candidates) {
        auto data = try_read(zip, index, kMaxModelPictureSize);
        if (!data) continue;
        const std::string& name = zip.names()[index];
        // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
        meta.model_pictures.push_back({name.substr(name.rfind('/') + 1), std::move(*data)});
    }
}

void read_previews(const ZipReader& zip, tmf_metadata& meta) {
    static constexpr std::array<std::string_view, 3> kEndings = {".png", ".jpg", ".jpeg"};
    auto candidates = members_where(zip, [](const std::string& lower) {
        return contains(lower, "thumbnail") && ends_with_any(lower, kEndings);
    });
    // This name lacks "thumbnail", so the search above cannot have found it already; in front it
    // beats the other candidates.
    if (const auto plate = zip.find("Metadata/plate_1.png"))
        candidates.insert(candidates.begin(), *plate);
    if (!candidates.empty())
        meta.slicer_thumbnail = try_read(zip, candidates.front(), kMaxPreviewSize);
    // A model picture wins over the slicer's preview, which is why read_model_pictures has to run
    // first. Without either, thumbnail_data stays empty.
    if (!meta.model_pictures.empty()) {
        meta.thumbnail_data = meta.model_pictures.front().data;
    } else {
        meta.thumbnail_data = meta.slicer_thumbnail;
    }
}

bool is_ascii(std::string_view bytes) {
    return std::none_of(bytes.begin(), bytes.end(), [](char c) { return c & 0x80; });
}

// Bytes as valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_text(std::string bytes) {
    if (is_ascii(bytes) || util::is_valid_utf8(bytes)) return bytes;
    return util::decode_utf8_replace(bytes);
}

// Finds tags by their opening text, without parsing, so "<component" also covers "<components". It
// expects text after strip_namespaces, where a prefixed "<m:vertex" has become "<vertex".
bool feeds_renderer(std::string_view stripped) {
    return contains(stripped, "<vertex") || contains(stripped, "<component") ||
           contains(stripped, "<build");
}

// A document that is not well-formed gives no metadata and no log line.
void read_document_metadata(std::string_view stripped, tmf_metadata& meta) {
    // Seeding the reader with the present values keeps those already set, since it fills empty
    // ones only.
    ModelMetadata metadata{meta.title, meta.author, meta.description};
    if (!read_metadata(stripped, metadata)) return;
    meta.title = std::move(metadata.title);
    meta.author = std::move(metadata.author);
    meta.description = std::move(metadata.description);
}

void read_model_documents(const ZipReader& zip, tmf_metadata& meta, bool xml_only) {
    auto documents =
        members_where(zip, [](const std::string& lower) { return lower.ends_with(".model"); });
    sort_by_name(zip, documents);
    std::uint64_t budget = kMaxModelXmlTotal;
    for (const std::size_t index : documents) {
        std::string text;
        try {
            text = utf8_text(zip.read(index, budget));
        } catch (const ZipError& error) {
            if (error.failure() == Failure::too_large) {
                // Too much text is the one ZipError that ends the whole parse here; documents
                // stored before it stay in xml_chunks.
                throw ZipError(Failure::too_large, "model documents larger than " +
                                                       std::to_string(kMaxModelXmlTotal) +
                                                       " bytes in all");
            }
            continue;  // an unreadable document gives no chunk and no metadata
        }
        budget -= text.size();
        std::string_view body = text;
        if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
        std::string stripped = strip_namespaces(body);
        // Lets go of the raw text before the next steps, so a large document is not held twice.
        // The view in body points into it and must not be used from here on.
        text = std::string();
        if (!xml_only && util::ascii_lower(zip.names()[index]) == "3d/3dmodel.model") {
            read_document_metadata(stripped, meta);
        }
        if (feeds_renderer(stripped)) meta.xml_chunks.push_back(std::move(stripped));
    }
}

// Profile files: configuration files and anything a slicer named after
// itself, then other configuration members of "Metadata/".
std::vector<std::size_t> profile_files(const ZipReader& zip) {
    auto files = members_where(zip, [](const std::string& lower) {
        return lower.ends_with(".config") || contains(lower, "slicer") || contains(lower, "bambu");
    });
    for (std::size_t i = 0; i < zip.names().size(); ++i) {
        const std::string& name = zip.names()[i];
        const bool listed = std::any_of(files.begin(), files.end(),
                                        [&](std::size_t f) { return zip.names()[f] == name; });
        // Catches names with ".config" before their end, such as "Metadata/model.config.xml". The
        // comparison above is by name, so a second member with a listed name is left out.
        if (!listed && name.starts_with("Metadata/") && contains(name, ".config"))
            files.push_back(i);
    }
    return files;
}

// A substring test against lower-case markers. The first is a backslash followed by n, the written
// form of a line break; the blank in "g1 " keeps "g10" from matching it.
bool is_gcode_value(std::string_view lower_value) {
    static constexpr std::string_view kMarkers[] = {"\\n",  "g1 ", "g0 ", "m104", "m109",
                                                    "m190", "g28", "g29", "{if"};
    return std::any_of(
        std::begin(kMarkers), std::end(kMarkers),
        [lower_value](std::string_view marker) { return contains(lower_value, marker); });
}

bool is_print_setting(std::string_view lower_key) {
    static constexpr std::string_view kWords[] = {
        "layer_height", "infill",  "temperature", "speed",  "support", "material",
        "filament",     "nozzle",  "bed_temp",    "brim",   "raft",    "wall",
        "perimeter",    "retract", "print_time",  "weight", "cost"};
    return std::any_of(std::begin(kWords), std::end(kWords),
                       [lower_key](std::string_view word) { return contains(lower_key, word); });
}

// Splits at the first "=": "layer_height = 0.2" gives the key "layer_height" and the value "0.2",
// while in "a=b=c" the value would be "b=c". The caller strips the line first, so an indented ";"
// or "#" still marks a comment.
void take_setting(std::string_view line, std::vector<profile_setting>& profiles) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || line.starts_with(';') || line.starts_with('#')) return;
    const std::string_view key = util::strip_unicode_space(line.substr(0, equals));
    const std::string_view value = util::strip_unicode_space(line.substr(equals + 1));
    if (util::utf8_length(value) > kMaxSettingValueLength) return;
    if (is_gcode_value(util::ascii_lower(value))) return;
    if (is_print_setting(util::ascii_lower(key)))
        profiles.push_back({std::string(key), std::string(value)});
}

void read_profiles(const ZipReader& zip, tmf_metadata& meta) {
    auto files = profile_files(zip);
    // Members found by the first search lead the list, so the cap drops the later additions first.
    // An unreadable file still takes one of the three places.
    files.resize(std::min(files.size(), kMaxProfileFiles));
    for (const std::size_t index : files) {
        const auto bytes = try_read(zip, index, kMaxTextSize);
        if (!bytes) continue;
        const std::string text = util::decode_utf8_replace(*bytes);
        std::string_view rest = text;
        for (;;) {
            // With no line feed left, substr takes the rest up to its end, so a last line without
            // one is still read before the loop stops.
            const std::size_t line_end = rest.find('\n');
            take_setting(util::strip_unicode_space(rest.substr(0, line_end)), meta.profiles);
            if (line_end == std::string_view::npos) break;
            rest.remove_prefix(line_end + 1);
        }
    }
}

// The embedded print log; text that is not UTF-8 or not JSON gives none.
void read_print_data(const ZipReader& zip, tmf_metadata& meta) {
    const auto index = zip.find(kPrintLog);
    if (!index) return;
    const std::string text = zip.read(*index, kMaxTextSize);
    if (!util::is_valid_utf8(text) || text.starts_with(kByteOrderMark)) return;
    ordered_json log = util::json_loads(text);
    if (log.is_discarded()) return;
    if (!log.is_object()) throw std::runtime_error("print_log.json is not a JSON object");
    // Setting a key needs an object, hence the check above. The flag comes from the archive's
    // member names and replaces a "_has_gcode" the log may hold.
    log["_has_gcode"] = core::threemf_embed::has_gcode(zip.names());
    meta.print_data = std::move(log);
}

}  // namespace

tmf_metadata _parse_3mf_metadata_only(const std::filesystem::path& filepath, bool xml_only,
                                      bool images_only) {
    tmf_metadata meta;
    try {
        const ZipReader zip(filepath);
        if (!xml_only) {
            read_model_pictures(zip, meta);
            read_previews(zip, meta);
        }
        // With both flags set, neither pictures nor documents are read and the record keeps its
        // defaults.
        if (images_only) return meta;
        read_model_documents(zip, meta, xml_only);
        if (xml_only) return meta;
        read_profiles(zip, meta);
        read_print_data(zip, meta);
    } catch (const std::exception& error) {
        logging::_print("    3MF metadata error: " + filepath.filename().string() + ": " +
                        error.what());
    }
    return meta;
}

}  // namespace scanner::threemf
