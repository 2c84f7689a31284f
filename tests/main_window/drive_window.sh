#!/usr/bin/env bash
# Drives the window program as a person would, on the X display in $DISPLAY:
# "Open" and the real open dialog, "Save" and the real save dialog, the
# "Alphabetize" box, then "Remove Duplicates!".
#
#   drive_window.sh PROGRAM INPUT OUTPUT sorted|in-order [SCREENSHOT.png]
#
# Waits for the output file, saves a picture of the window when asked, then
# closes the window. Exits non-zero when a step does not happen.
set -euo pipefail

program=$1 input=$2 output=$3 mode=$4 picture=${5:-}
title='Brisk Duplicate Remover'

fail() { echo "drive_window: $*" >&2; exit 1; }
step() { [[ -z ${DRIVE_TRACE:-} ]] || echo "$(date +%T.%N | cut -c1-12) $*" >&2; }

# Waits (10 s, or $2 tenths of a second) for a visible window whose title is
# exactly $1 and prints its id.
wait_window() {  # title [tenths of a second]
    local id
    for _ in $(seq "${2:-100}"); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true)
        [[ -n $id ]] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}
wait_gone() {  # title [tenths of a second]
    for _ in $(seq "${2:-100}"); do
        xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
        sleep 0.1
    done
    return 1
}

# Centre of a control, in pixels from the window's top-left corner; the
# controls' places and sizes are the design's twips / 15.
click_at() {  # window x y
    xdotool mousemove --sync --window "$1" "$2" "$3" click 1
}

# Clicks a button that opens the file dialog titled $4, types a full path
# into the dialog's name box and confirms it. A click that comes while the
# window still counts as blocked by the dialog before is lost, so the click
# is repeated until the dialog shows.
choose_file() {  # window x y dialog-title path
    local dialog=
    for _ in 1 2 3 4 5; do
        click_at "$1" "$2" "$3"
        dialog=$(wait_window "$4" 20) && break
    done
    [[ -n $dialog ]] || fail "no \"$4\" dialog"
    xdotool windowfocus --sync "$dialog" 2>/dev/null || true
    sleep 0.3
    step "typing into $4"
    xdotool type --delay 2 "$5"
    sleep 0.2
    # The first Return may only close the name box's completion list.
    for _ in 1 2 3; do
        step "Return in $4"
        xdotool key Return || true
        if wait_gone "$4" 15; then
            sleep 0.5
            return 0
        fi
    done
    fail "the \"$4\" dialog did not take $5"
}

"$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

win=$(wait_window "$title") || fail "the window did not appear"
sleep 0.3

choose_file "$win" 231 17 "Open" "$input"      # cmdOpen: 3165, 120, 598 x 285
choose_file "$win" 231 41 "Save As" "$output" # cmdSave: 3165, 480, 598 x 285
if [[ $mode == in-order ]]; then
    click_at "$win" 190 73 # chkAlpha: 2460, 975, 1183 x 247 (ticked at start)
fi
click_at "$win" 129 163    # cmdRemDupes: 120, 2265, 3640 x 364

for _ in $(seq 100); do
    [[ -e $output ]] && break
    sleep 0.1
done
[[ -e $output ]] || fail "no output file after the run"
sleep 0.5

if [[ -n $picture ]]; then
    import -window "$win" "$picture"
fi
# Without a window manager there is no title bar to close it with.
kill "$pid"
wait "$pid" 2>/dev/null || true
trap - EXIT
