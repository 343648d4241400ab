#!/bin/sh
# Brimlow updater: runs once the system has been asked to end. The API has
# already unpacked the verified package into app.new beside app/; this script
# waits for the old programs to end, swaps app.new in (keeping the old app/ as
# app.old until the new one has started), starts the launcher again and puts
# the old app/ back when a step fails. The data folder is never touched.
# Braces are doubled: the API fills in the two folders below.
root={root_dir}
data={data_dir}
app="$root/app"
new="$root/app.new"
old="$root/app.old"
log="$data/updater.log"

say() {{ printf '%s %s\n' "$(date '+%Y-%m-%dT%H:%M:%S')" "$1" >>"$log"; }}

running_from_app() {{
    for proc in /proc/[0-9]*; do
        exe=$(readlink "$proc/exe" 2>/dev/null) || continue
        case "$exe" in
            "$app"/*) return 0 ;;
        esac
    done
    return 1
}}

restore_old() {{
    say "Update fehlgeschlagen: $1; alte Version wird wiederhergestellt"
    if [ -d "$old" ]; then
        rm -rf "$root/app.failed"
        [ -d "$app" ] && mv "$app" "$root/app.failed"
        mv "$old" "$app"
    fi
    "$root/brimlow" </dev/null >>"$log" 2>&1 &
    exit 1
}}

waited=0
while running_from_app; do
    waited=$((waited + 1))
    if [ "$waited" -gt 600 ]; then
        say "Brimlow hat sich nicht beendet; Update abgebrochen"
        exit 1
    fi
    sleep 0.1
done

if [ ! -x "$new/brimlow-core" ]; then
    say "Neue Version unvollständig; Update abgebrochen"
    "$root/brimlow" </dev/null >>"$log" 2>&1 &
    exit 1
fi

rm -rf "$old"
mv "$app" "$old" || {{ say "app/ nicht verschiebbar"; exit 1; }}
mv "$new" "$app" || restore_old "app.new nicht verschiebbar"
say "Neue Version eingesetzt, Brimlow startet"

"$root/brimlow" </dev/null >>"$log" 2>&1 &
launcher=$!
started=0
while [ "$started" -lt 50 ]; do
    kill -0 "$launcher" 2>/dev/null || break
    sleep 0.1
    started=$((started + 1))
done
if ! kill -0 "$launcher" 2>/dev/null; then
    wait "$launcher"
    status=$?
    [ "$status" -eq 0 ] || restore_old "neue Version startet nicht (Status $status)"
fi
rm -rf "$old"
say "Update abgeschlossen"
