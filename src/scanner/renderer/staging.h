// Staging of the paths renderers cannot take: an input whose path is not
// renderer-safe is read through a temporary link or copy, and outputs are
// written under fresh temporary names and put in place only when non-empty.
// Temporary names live in the process's private folder and begin with
// brml_in_, brml_out_ or brml_prefix_.
#pragma once

#include <filesystem>
#include <string_view>

namespace scanner::renderer {

// True when the renderers can take the path unchanged: non-empty, valid
// UTF-8, no control characters (below 0x20, 0x7F) and not starting with "-"
// (which a renderer would read as an option).
bool _is_renderer_safe_path(std::string_view path);

// An input file as a renderer is to read it: the path itself when it is safe,
// else a temporary hard link (or copy) that is deleted with this object.
class StagedInput {
  public:
    explicit StagedInput(std::filesystem::path path, bool temporary = false);
    StagedInput(StagedInput&& other) noexcept;
    StagedInput& operator=(StagedInput&&) = delete;
    ~StagedInput();

    const std::filesystem::path& path() const { return path_; }
    bool is_temporary() const { return temporary_; }

  private:
    std::filesystem::path path_;
    bool temporary_;
};

// Stages the input when its path is not renderer-safe. Link and copy failing
// both log the copy line and give the path unchanged. Throws only when no
// temporary name can be made.
StagedInput _ensure_ascii_input_path(const std::filesystem::path& input_path);

// A renderer's output file: the renderer writes a fresh temporary name, and
// commit() puts a non-empty result in place, so a failed run never replaces a
// good thumbnail. Whatever is not committed is deleted with this object.
class StagedOutput {
  public:
    explicit StagedOutput(std::filesystem::path final_path);  // throws when no name can be made
    StagedOutput(StagedOutput&& other) noexcept;
    StagedOutput& operator=(StagedOutput&&) = delete;
    ~StagedOutput();

    const std::filesystem::path& path() const { return staged_; }  // for the renderer
    const std::filesystem::path& final_path() const { return final_; }
    // Moves the staged file over the final path (its folder made as needed).
    // False when the renderer wrote nothing or an empty file; throws
    // std::filesystem::filesystem_error when the move fails.
    bool commit();

  private:
    std::filesystem::path final_;
    std::filesystem::path staged_;
};

// A per-object picture prefix: the renderer writes <staged>0.png, ... into a
// private folder; commit() moves each non-empty picture to <final>N.png.
class StagedPrefix {
  public:
    explicit StagedPrefix(std::filesystem::path final_prefix);  // throws when no folder
    StagedPrefix(StagedPrefix&&) = delete;
    ~StagedPrefix();

    const std::filesystem::path& path() const { return staged_; }
    // Moves the pictures; a failed move logs the prefix move line and the
    // others still go. Returns the number moved.
    int commit();

  private:
    std::filesystem::path final_;
    std::filesystem::path folder_;
    std::filesystem::path staged_;
};

// Stages the input whatever its path: a temporary hard link, else a copy.
// A failed copy logs its line and gives the path unchanged.
StagedInput stage_input(const std::filesystem::path& input_path);

// Makes the folder of the path (and its parents) when it is missing.
void make_parent_folder(const std::filesystem::path& path);

}  // namespace scanner::renderer
