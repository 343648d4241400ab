#!/bin/sh
# Brimlow updater: brimlow-api renders it into data/updater.sh and runs it with
# /bin/sh once data/update.zip is verified. It waits until Brimlow has stopped,
# swaps in the package's app/ (it must hold brimlow-core), carries the trash
# folders and logs over, starts Brimlow and keeps the old app/ until the new one
# has started; any failure puts the old app/ back and starts it. data/ is never
# touched. Log: data/updater.log. No braces but the two fields (template rules).
set -u
umask 022

# Quoted here-documents: no character of a path is read as shell syntax.
root_dir=$(cat <<'BRIMLOW_ROOT_DIR'
{root_dir}
BRIMLOW_ROOT_DIR
)
data_dir=$(cat <<'BRIMLOW_DATA_DIR'
{data_dir}
BRIMLOW_DATA_DIR
)

app_dir="$root_dir/app"
new_dir="$root_dir/app.update"
old_dir="$root_dir/app.previous"
package="$data_dir/update.zip"
log="$data_dir/updater.log"
launcher="$root_dir/brimlow"
stop_wait=$(printenv BRIMLOW_UPDATER_STOP_WAIT || echo 120)
start_wait=$(printenv BRIMLOW_UPDATER_START_WAIT || echo 15)
carried="_trash _duplicates data"

say() (
  printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >>"$log"
)

# True while a process runs a program of this installation.
brimlow_running() (
  ls -l /proc/[0-9]*/exe 2>/dev/null | grep -q -F -e " -> $app_dir/" -e " -> $launcher"
)

# Moves the trash folders and logs from one app folder into another.
carry() (
  for name in $carried; do
    if [ -e "$1/$name" ] && [ ! -e "$2/$name" ]; then
      mv "$1/$name" "$2/$name" || say "could not move $name from $1 to $2"
    fi
  done
)

# Starts the launcher detached, without the API's variables; its exit status
# goes to the file named by $1 when it ends.
start_brimlow() (
  cd "$root_dir" || exit 1
  unset BRIMLOW_IPC_CHILD BRIMLOW_RESTARTED
  status_file=$1
  (
    nohup "$launcher" </dev/null >>"$log" 2>&1
    echo $? >"$status_file"
  ) </dev/null >>"$log" 2>&1 &
)

# Logs why the update was not applied, puts the old app folder back and starts it.
fail() (
  say "update not applied: $1"
  if [ -d "$old_dir" ]; then
    carry "$app_dir" "$old_dir"
    rm -rf "$app_dir" && mv "$old_dir" "$app_dir" || say "could not put the old app folder back"
  fi
  rm -rf "$new_dir"
  start_brimlow /dev/null
  say "the previous version was started again"
)

say "updater started for $root_dir"
waited=0
while brimlow_running; do
  if [ "$waited" -ge "$stop_wait" ]; then
    say "Brimlow did not stop within $stop_wait s; update not applied"
    exit 1
  fi
  sleep 1
  waited=$((waited + 1))
done
say "Brimlow has stopped"

if [ ! -f "$package" ]; then
  fail "no package at $package"
  exit 1
fi
rm -rf "$new_dir" "$old_dir"
if ! mkdir "$new_dir" || ! unzip -q "$package" -d "$new_dir" >>"$log" 2>&1; then
  fail "the package cannot be unpacked"
  exit 1
fi
if [ -f "$new_dir/app/brimlow-core" ]; then
  source_dir="$new_dir/app"
elif [ -f "$new_dir/brimlow-core" ]; then
  source_dir="$new_dir"
else
  fail "the package holds no app/brimlow-core"
  exit 1
fi

if ! mv "$app_dir" "$old_dir"; then
  fail "cannot move the old app folder aside"
  exit 1
fi
if ! mv "$source_dir" "$app_dir"; then
  mv "$old_dir" "$app_dir"
  fail "cannot move the new app folder in"
  exit 1
fi
carry "$old_dir" "$app_dir"
rm -rf "$new_dir"
say "new app folder in place"

# The new version has started when its launcher still runs after the start
# wait, or has ended with status 0.
status_file="$data_dir/updater.status"
rm -f "$status_file"
start_brimlow "$status_file"
waited=0
while [ ! -s "$status_file" ] && [ "$waited" -lt "$start_wait" ]; do
  sleep 1
  waited=$((waited + 1))
done
if [ -s "$status_file" ] && [ "$(cat "$status_file")" != 0 ]; then
  fail "the new version did not start (status $(cat "$status_file"))"
  exit 1
fi
rm -rf "$old_dir"
say "update applied; Brimlow runs again"
exit 0
