// The update package and the updater script: the detached Ed25519 signature
// checked against the configured public key, the package unpacked with
// member names that cannot leave the target folder and bounded sizes, and
// the updater template rendered with its two folders and the launcher's
// arguments as quoted shell words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace routes::transfer {

struct PackageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws PackageError unless signature (64 raw bytes or their Base64 text)
// is the Ed25519 signature of the file's bytes under the PEM public key.
void verify_package_signature(const std::filesystem::path& package, std::string_view signature,
                              const std::string& public_key_pem);

struct UnpackLimits {
    std::uint64_t max_total_bytes = std::uint64_t{2} << 30;
    std::size_t max_members = 20000;
};

// Unpacks every member into target (made afresh); executable bits are kept.
// Throws PackageError for an absolute or escaping name, a symbolic link, too
// many members or bytes; a partly unpacked target is removed.
void unpack_package(const std::filesystem::path& package, const std::filesystem::path& target,
                    const UnpackLimits& limits = {});

// The text as one single-quoted POSIX shell word.
std::string shell_quote(std::string_view text);

// The path text without trailing "/" ("/" stays "/").
std::string path_without_trailing_slash(const std::filesystem::path& path);

// The words as single-quoted shell words, each after one blank: what a
// command line in the script passes on literally ("" for none).
std::string shell_words(const std::vector<std::string>& words);

// Replaces {root_dir} and {data_dir} (as quoted shell words),
// {launcher_args} (shell_words of the arguments the running launcher was
// started with) and "{{"/"}}"; throws PackageError for any other field or a
// single brace.
std::string render_updater_template(std::string_view text, const std::string& root_dir,
                                    const std::string& data_dir,
                                    const std::vector<std::string>& launcher_args = {});

}  // namespace routes::transfer
