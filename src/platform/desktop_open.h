// Handing a file or folder to the desktop (xdg-open from the search path).
// xdg-open fails at once where nothing can open the place (no desktop
// session, no program for the type); a program that stays open keeps it
// running. So its status is waited for a short time, and only a failure it
// reports within that time is one.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace platform {

// Long enough for xdg-open to find out that nothing can open the place.
inline constexpr std::chrono::milliseconds kDesktopOpenWait{2500};

// xdg-open ended with an error; what(): its reason, e.g. "xdg-open: kein
// Programm zum Öffnen gefunden oder keine Desktop-Sitzung (Status 4)".
struct DesktopOpenError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Starts xdg-open with the path, detached, and waits up to `wait`: status 0,
// or still running after the wait, is success. Throws DesktopOpenError for
// any other end, ProcessStartError when xdg-open cannot be started.
void open_with_desktop(const std::string& path, std::chrono::milliseconds wait = kDesktopOpenWait);

}  // namespace platform
