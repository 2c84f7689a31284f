#!/usr/bin/env bash
# The real program in a real X server (Xvfb), for what only an X server
# shows: the hints the window manager is given, input that arrives while the
# window works, and a termination signal during a run's write.
# Exits 77 (skipped) where xvfb-run, xdotool or xprop is missing.
#
#   x11_window.sh PROGRAM
set -euo pipefail

program=$1
here=$(cd "$(dirname "$0")" && pwd)
if [[ ${2:-} != --inside ]]; then
    for tool in xvfb-run xdotool xprop; do
        command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
    done
    exec xvfb-run -a -s "-screen 0 800x600x24" \
        env -u QT_QPA_PLATFORM QT_QPA_PLATFORMTHEME= LC_ALL=C.UTF-8 "$0" "$program" --inside
fi

# shellcheck source=x11_helpers.sh
source "$here/x11_helpers.sh"
title='Brisk Duplicate Remover'
work=$(mktemp -d)
pid=
trap '[[ -z $pid ]] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

capped=()  # prlimit and its cap, for part 4
start() {
    "${capped[@]}" "$program" &
    pid=$!
    win=$(wait_window "$title") || fail "the window did not appear"
    sleep 0.3
}
stop() {
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
}
# The value of field $2 (0-based) of the window's _MOTIF_WM_HINTS.
motif_field() {  # window field
    xprop -id "$1" _MOTIF_WM_HINTS | sed 's/.*= //' | tr -d ' ' | cut -d, -f$(($2 + 1))
}

# 1. The window manager is told that the size is fixed: no resize or
#    maximise function, no resize handles or maximise button, and a minimum
#    size equal to the maximum.
start
functions=$(motif_field "$win" 1)
decorations=$(motif_field "$win" 2)
(( (functions & 0x1) == 0 && (functions & 0x2) == 0 && (functions & 0x10) == 0 )) ||
    fail "the Motif hints offer resizing or maximising: functions $functions"
(( (functions & 0x8) != 0 && (functions & 0x20) != 0 )) ||
    fail "the Motif hints take away minimising or closing: functions $functions"
(( (decorations & 0x1) == 0 && (decorations & 0x4) == 0 && (decorations & 0x40) == 0 )) ||
    fail "the Motif hints ask for resize handles or a maximise button: decorations $decorations"
sizes=$(xprop -id "$win" WM_NORMAL_HINTS)
minimum=$(sed -n 's/.*minimum size: //p' <<<"$sizes")
maximum=$(sed -n 's/.*maximum size: //p' <<<"$sizes")
[[ -n $minimum && $minimum == "$maximum" ]] || fail "minimum '$minimum', maximum '$maximum'"
echo "x11: the window manager is told the window cannot be resized"

# 2. Input while the window loads is dropped. The input is a FIFO, so the
#    load waits inside open(2) until this script writes to it: clicks on the
#    disabled "Remove Duplicates!" and on "Open" arrive while the window
#    cannot answer, and must neither run nor open a dialog afterwards.
mkfifo "$work/slow.txt"
choose_file "$win" "${at_save[@]}" "Save As" "$work/out.txt"
choose_file "$win" "${at_open[@]}" "Open" "$work/slow.txt"
click_at "$win" "${at_remdupes[@]}"
click_at "$win" "${at_open[@]}"
sleep 0.5
printf 'b\r\na\r\nb' >"$work/slow.txt"
sleep 1.5
[[ ! -e $work/out.txt ]] || fail "a click made during the load ran afterwards"
! window_shown "Open" || fail "a click made during the load opened a dialog afterwards"
! window_shown "Error" || fail "a click made during the load raised a message afterwards"
# The window answers at once to a click made now.
click_at "$win" "${at_remdupes[@]}"
for _ in $(seq 50); do [[ -e $work/out.txt ]] && break; sleep 0.1; done
[[ $(od -An -c "$work/out.txt") == "$(printf 'a\r\nb\r\n' | od -An -c)" ]] ||
    fail "the run after the load wrote: $(od -c "$work/out.txt")"
stop
echo "x11: input made while the window loads is dropped"

# 3. SIGTERM during a run's write removes the temporary output and ends the
#    program with 128 + 15; SIGKILL, which nothing can catch, leaves nothing
#    either, since the temporary has no name until the commit. The script
#    watches the program's open files for the output's temporary (nameless
#    in the output's folder, or ".big-out.txt.brisk-..." where the file
#    system refuses nameless files) and sends the signal once it holds
#    written lines, while the 3 million lines are being written.
awk 'BEGIN { for (i = 0; i < 3000000; i++) printf "line%07d\r\n", (i * 7919) % 3000000 }' \
    >"$work/big.txt"
mkdir "$work/signal"
signal_folder=$(realpath "$work/signal")
# True when process $1 writes a temporary in the signal folder that holds
# bytes. One listing of its open files a look, and the sizes only of a
# match: the write of the lines lasts a fraction of a second, and a look that
# started a process for every open file could miss it.
writing_temporary() {  # pid
    local listing fd
    listing=$(ls -l /proc/"$1"/fd 2>/dev/null) || return 1
    if [[ $listing == *"$signal_folder/"*"(deleted)"* ]]; then
        while read -r fd; do
            [[ -s /proc/$1/fd/$fd ]] && return 0
        done < <(awk -v f="$signal_folder/" 'index($0, f) && /\(deleted\)$/ { print $9 }' <<<"$listing")
    fi
    local named=("$signal_folder"/.big-out.txt.brisk-*)
    ((${#named[@]})) && [[ -s ${named[0]} ]]
}
shopt -s nullglob dotglob
# Where strace is, it is attached to the program for the run: each write(2)
# of the window's thread then waits 20 ms first, so that the write of the
# lines (a megabyte a write) lasts about a second whatever the speed of the
# machine; without it the write lasts a tenth of one, which a look at the
# open files can miss on a busy machine.
for signal in TERM KILL; do
    start
    choose_file "$win" "${at_open[@]}" "Open" "$work/big.txt"
    choose_file "$win" "${at_save[@]}" "Save As" "$work/signal/big-out.txt"
    tracer=
    if command -v strace >/dev/null; then
        strace -qq -o /dev/null -p "$pid" -e trace=write -e inject=write:delay_enter=20000 &
        tracer=$!
        sleep 0.5
    fi
    click_at "$win" "${at_remdupes[@]}"
    seen=
    SECONDS=0
    while ((SECONDS < 20)); do
        if writing_temporary "$pid"; then
            kill -"$signal" "$pid"
            seen=1
            break
        fi
    done
    [[ -n $seen ]] || fail "no temporary output appeared"
    status=0
    wait "$pid" || status=$?
    pid=
    [[ -z $tracer ]] || wait "$tracer" || true
    want=$((128 + $(kill -l "$signal")))
    ((status == want)) || fail "the program ended with $status, not $want (128 + SIG$signal)"
    left=("$work"/signal/*)
    ((${#left[@]} == 0)) || fail "SIG$signal left behind: ${left[*]}"
    echo "x11: SIG$signal during the write left nothing beside the output"
done

# 4. The file dialogs under a cap on the address space (as prlimit --as
#    sets it), 96 MiB above what the program holds once shown: "Open" loads
#    nothing of a list of 5 million lines (50 MB of text, 40 MB of handles)
#    but says why, and "Save" then opens its dialog, the program living on.
#    Were each thread to reserve its own malloc arena and an 8 MiB stack,
#    the dialog's thread could not start under this cap.
if command -v prlimit >/dev/null; then
    awk 'BEGIN { for (i = 0; i < 5000000; i++) printf "w%07d\r\n", i }' >"$work/large.txt"
    start
    held=$(awk '/^VmSize:/ { print $2 }' /proc/"$pid"/status)
    stop
    capped=(prlimit --as=$(((held + 98304) * 1024)))
    start
    choose_file "$win" "${at_open[@]}" "Open" "$work/large.txt"
    box=$(wait_window "Error" 100) || fail "no message after the load under the cap"
    xdotool windowfocus --sync "$box" 2>/dev/null || true
    xdotool key Return
    wait_gone "Error" 50 || fail "the message did not close"
    dialog=
    for _ in 1 2 3 4 5; do
        click_at "$win" "${at_save[@]}"
        dialog=$(wait_window "Save As" 20) && break
    done
    [[ -n $dialog ]] || fail "no \"Save As\" dialog under the cap"
    sleep 1  # the dialog's thread reads the folder
    kill -0 "$pid" 2>/dev/null || fail "the program ended with the dialog open under the cap"
    xdotool windowfocus --sync "$dialog" 2>/dev/null || true
    xdotool key Escape
    wait_gone "Save As" 50 || fail "the dialog did not close"
    sleep 0.5
    kill -0 "$pid" 2>/dev/null || fail "the program ended after the dialog under the cap"
    stop
    echo "x11: a file dialog after a load that failed for memory leaves the program running"
fi
