/*
 * Runs xdg-open on a path and turns an exit status other than 0, seen within the wait, into a
 * German message thrown as DesktopOpenError.
 */
#include "platform/desktop_open.h"

#include <optional>

#include "platform/process.h"

namespace platform {

namespace {

// The meaning of xdg-open's documented exit statuses.
std::string opener_failure(int status) {
    const std::string code = " (Status " + std::to_string(status) + ")";
    switch (status) {
        // The one text without the status number, since -1 marks an end by signal and is no exit
        // status.
        case -1:
            return "xdg-open wurde durch ein Signal beendet";
        case 1:
            return "xdg-open: Fehler in der Befehlszeile" + code;
        case 2:
            return "xdg-open: Datei nicht gefunden" + code;
        case 3:
            return "xdg-open: ein benötigtes Programm fehlt" + code;
        case 4:
            return "xdg-open: kein Programm zum Öffnen gefunden oder keine Desktop-Sitzung" + code;
        default:
            return "xdg-open endete mit einem Fehler" + code;
    }
}

}  // namespace

void open_with_desktop(const std::string& path, std::chrono::milliseconds wait) {
    const std::optional<int> status = start_detached_for_status({"xdg-open", path}, wait);
    // An empty status passes as success, just as 0 does.
    if (status && *status != 0) throw DesktopOpenError(opener_failure(*status));
}

}  // namespace platform
