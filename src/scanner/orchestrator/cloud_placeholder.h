// The test whether a model file is a cloud-only placeholder, whose content a
// synchronisation provider fetches only when it is read, and the timed read
// probe it relies on. Linux file systems keep no such attribute bits, so the
// attribute source of a real scan answers nothing and every file is local.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace scanner::orchestrator {

// Attribute bits of a cloud placeholder: recall on open (0x40000) or on data
// access (0x400000); pinned (always local); unpinned (held only remotely).
inline constexpr std::uint32_t _CLOUD_RECALL = 0x440000;
inline constexpr std::uint32_t _CLOUD_PINNED = 0x80000;
inline constexpr std::uint32_t _CLOUD_UNPINNED = 0x100000;

using AttributeSource = std::function<std::optional<std::uint32_t>(const std::string& path)>;
using ReadProbe = std::function<bool(const std::string& path, double timeout)>;

// True when the first (up to 4) bytes of the file were read within timeout
// seconds. The read runs on a thread of its own that is never waited for, so
// a read that blocks costs the caller no more than the timeout.
bool _probe_file_readable(const std::string& fp, double timeout = 0.5);

// Decides by the file's attribute bits; only a recall bit without pinned or
// unpinned asks the read probe (0.5 s). No bits: false. Never fails.
bool _is_cloud_placeholder(const std::string& fp, const AttributeSource& attributes,
                           const ReadProbe& probe = _probe_file_readable);

}  // namespace scanner::orchestrator
