#!/bin/sh
# Checks the manual pages as man(1) will show them.
#
#   check-pages.sh MANDIR "PAGE..."
#
# PAGE... names the pages that must exist, one per program and tool. Each MANDIR/PAGE.1 must
# render without a single warning (groff and man both; their exit status stays 0 on a
# warning, so any text on their standard error fails the check), must give whatis a NAME
# line it can parse, and must hold the sections a reader looks for. MANDIR must hold no
# other page.
set -u

mandir=$1
pages=$2
failed=0

fail() {
    echo "FAIL: $*"
    failed=1
}

for tool in groff man lexgrog; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool not found (install groff-base and man-db)"; exit 1; }
done

# Every page on the list exists, and no page is there that the list lacks.
for page in $pages; do
    [ -f "$mandir/$page.1" ] || fail "$page.1 is missing"
done
for file in "$mandir"/*.1; do
    name=$(basename "$file" .1)
    case " $pages " in
        *" $name "*) ;;
        *) fail "$name.1 is not the page of any program" ;;
    esac
done

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

for page in $pages; do
    file=$mandir/$page.1
    [ -f "$file" ] || continue

    # groff with every warning on: once for a typesetter, once for a terminal.
    for dev in ps utf8; do
        LC_ALL=C.UTF-8 groff -man -ww -T"$dev" -z "$file" 2>"$tmp/err"
        [ -s "$tmp/err" ] && fail "$page.1: groff -T$dev warns: $(cat "$tmp/err")"
    done
    # man as a reader runs it, on an 80-column terminal, all warnings on.
    LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings=w -E UTF-8 -l "$file" \
        >"$tmp/out" 2>"$tmp/err" || fail "$page.1: man -l failed"
    [ -s "$tmp/err" ] && fail "$page.1: man -l warns: $(cat "$tmp/err")"
    [ -s "$tmp/out" ] || fail "$page.1: man -l shows nothing"

    # whatis and apropos read the NAME line: "page \- what it does".
    whatis=$(lexgrog "$file" 2>&1) || fail "$page.1: whatis cannot parse its NAME line"
    case $whatis in
        *"\"$page - "*) ;;
        *) fail "$page.1: NAME line does not start with \"$page \\-\": $whatis" ;;
    esac

    # The sections, as headings of the rendered page.
    LC_ALL=C groff -man -Tascii -P-cbou "$file" 2>/dev/null | grep -E '^[A-Z]' >"$tmp/heads"
    need="NAME|SYNOPSIS|DESCRIPTION|OUTPUT|EXIT STATUS|SEE ALSO"
    case $page in
        timeline | tally) need="$need|EXAMPLES" ;;
        *) need="$need|EXERCISES" ;;  # every program's page ends with exercises
    esac
    case $page in
        mapclone | forkclone) need="$need|ERRORS" ;;
        spawnlimit | stackflood) need="$need|WARNINGS" ;;
    esac
    old_ifs=$IFS
    IFS='|'
    for head in $need; do
        grep -qx "$head" "$tmp/heads" || fail "$page.1: no $head section"
    done
    IFS=$old_ifs
    # The title line names this page, in section 1.
    upper=$(echo "$page" | tr '[:lower:]' '[:upper:]')
    grep -q "^$upper(1) " "$tmp/heads" || fail "$page.1: title is not $upper(1)"
done

[ "$failed" = 0 ] && echo "all pages render cleanly: $pages"
exit $failed
