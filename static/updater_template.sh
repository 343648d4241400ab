#!/bin/sh
# Brimlow updater: runs once the system has been asked to end. The API has
# already unpacked the verified package into app.new beside app/ (either the
# app folder's content or an app/ folder inside it); this script waits for the
# old programs to end, swaps the new app folder in, carries the trash folders
# over, starts the launcher again and keeps the old app/ as app.old until the
# new one has started. A failed step puts the old app/ back with the trash and
# starts it. The data folder, with the database and the logs, is never touched.
# Braces are doubled: the API fills in the two folders below and the
# launcher's options.
set -u
umask 022
root={root_dir}
data={data_dir}
app="$root/app"
new="$root/app.new"
old="$root/app.old"
launcher="$root/brimlow"
log="$data/updater.log"
# Seconds to wait for the old programs to end and for the new one to start.
stop_wait=$(printenv BRIMLOW_UPDATER_STOP_WAIT || echo 60)
start_wait=$(printenv BRIMLOW_UPDATER_START_WAIT || echo 5)
# What lives inside app/ but belongs to the user: the trash, the duplicate
# folder and app/data, where older versions kept the programs' logs.
carried="_trash _duplicates data"

say() {{ printf '%s %s\n' "$(date '+%Y-%m-%dT%H:%M:%S')" "$1" >>"$log"; }}

# True while a program of this installation runs (one listing of every
# process's program, so a busy machine does not slow the wait down).
brimlow_running() {{
    ls -l /proc/[0-9]*/exe 2>/dev/null | grep -q -F -e " -> $app/" -e " -> $launcher"
}}

# Seconds since the script started.
elapsed() {{ echo $(($(date +%s) - started_at)); }}

# Moves the user's folders from one app folder into another.
carry() {{
    for name in $carried; do
        if [ -e "$1/$name" ] && [ ! -e "$2/$name" ]; then
            mv "$1/$name" "$2/$name" || say "$name nicht verschiebbar von $1 nach $2"
        fi
    done
}}

# Starts the launcher detached, without the API's variables and with the
# options the old one was started with (filled in as quoted words); its exit
# status goes to the file named by $1 when it ends.
start_brimlow() {{
    (
        cd "$root" || exit 1
        unset BRIMLOW_IPC_CHILD BRIMLOW_RESTARTED
        "$launcher"{launcher_args} </dev/null >>"$log" 2>&1
        echo $? >"$1"
    ) </dev/null >/dev/null 2>&1 &
}}

restore_old() {{
    say "Update fehlgeschlagen: $1; alte Version wird wiederhergestellt"
    if [ -d "$old" ]; then
        rm -rf "$root/app.failed"
        if [ -d "$app" ]; then
            carry "$app" "$old"
            mv "$app" "$root/app.failed"
        fi
        mv "$old" "$app" || say "alte Version nicht zurückzuholen"
    fi
    start_brimlow /dev/null
    exit 1
}}

started_at=$(date +%s)
while brimlow_running; do
    if [ "$(elapsed)" -ge "$stop_wait" ]; then
        say "Brimlow hat sich nicht beendet; Update abgebrochen"
        exit 1
    fi
    sleep 0.1
done

source="$new"
[ -f "$new/app/brimlow-core" ] && source="$new/app"
if [ ! -x "$source/brimlow-core" ]; then
    say "Neue Version unvollständig; Update abgebrochen"
    rm -rf "$new"
    start_brimlow /dev/null
    exit 1
fi

rm -rf "$old"
mv "$app" "$old" || {{
    say "app/ nicht verschiebbar; Update abgebrochen"
    start_brimlow /dev/null
    exit 1
}}
mv "$source" "$app" || restore_old "neue Version nicht verschiebbar"
carry "$old" "$app"
rm -rf "$new"
say "Neue Version eingesetzt, Brimlow startet"

# The new version has started when its launcher still runs after the start
# wait, or has ended with status 0.
status_file="$data/updater.status"
rm -f "$status_file"
start_brimlow "$status_file"
started_at=$(date +%s)
while [ "$(elapsed)" -lt "$start_wait" ] && [ ! -s "$status_file" ]; do
    sleep 0.1
done
status=$(cat "$status_file" 2>/dev/null || echo 0)
rm -f "$status_file"
[ "$status" = 0 ] || restore_old "neue Version startet nicht (Status $status)"
rm -rf "$old"
say "Update abgeschlossen"
