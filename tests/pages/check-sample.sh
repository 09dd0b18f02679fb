#!/bin/sh
# Runs the sample commands that a page shows and compares what the program prints with
# what the page says it prints.
#
#   check-sample.sh MANDIR BINDIR PAGE
#
# Each ".EX" block of PAGE.1 holds lines "$ command" followed by the lines that command
# prints. Every command runs in a scratch folder (with notes.txt and dict.txt there for
# the copiers to copy), with BINDIR first on PATH, standard output and standard error
# merged. Thread and process ids differ from run to run, so the numbers after "ID = ",
# "id = ", "tid = " and "pid = " are compared by form only.
set -u

mandir=$1
bindir=$2
page=$3
failed=0

fail() {
    echo "FAIL: $*"
    failed=1
}

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/run"
# Files for the copiers' samples: 5000 bytes, enough for a bar of exactly 50.
i=0
while [ $i -lt 100 ]; do
    echo "line $i of the sample file, padded to fifty bytes ......."
    i=$((i + 1))
done | cut -c1-49 >"$tmp/run/notes.txt"
cp "$tmp/run/notes.txt" "$tmp/run/dict.txt"

# The example blocks as text: roff escapes undone, one "$ command" line before the
# lines it prints, blocks kept apart by a line "@@".
awk '/^\.EX$/ { on = 1; next } /^\.EE$/ { on = 0; print "@@"; next } on' "$mandir/$page.1" |
    sed -e 's/\\f[BIPR]//g' -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\ / /g' -e 's/\\e/\\/g' \
        >"$tmp/blocks"
grep -q '^\$ ' "$tmp/blocks" || { fail "$page.1: no sample command"; exit 1; }

normalize() {
    sed -E 's/(ID|id|tid|pid) = [0-9]+$/\1 = N/; s/(ID|id|tid|pid) = [0-9]+([^0-9])/\1 = N\2/'
}

# Run one command and compare; $1 the command, $tmp/want what the page shows.
check() {
    (cd "$tmp/run" && PATH="$bindir:$PATH" timeout 60 sh -c "$1" </dev/null >"$tmp/got" 2>&1)
    normalize <"$tmp/got" >"$tmp/got.n"
    normalize <"$tmp/want" >"$tmp/want.n"
    if cmp -s "$tmp/got.n" "$tmp/want.n"; then
        echo "$page.1: \"$1\" prints what the page shows"
    else
        fail "$page.1: \"$1\" prints otherwise than the page shows (- page, + program):"
        diff -u "$tmp/want.n" "$tmp/got.n" | tail -n +3
    fi
}

cmd=
: >"$tmp/want"
while IFS= read -r line; do
    case $line in
        '$ '* | @@)
            [ -n "$cmd" ] && check "$cmd"
            cmd=
            : >"$tmp/want"
            case $line in '$ '*) cmd=${line#'$ '} ;; esac
            ;;
        *) printf '%s\n' "$line" >>"$tmp/want" ;;
    esac
done <"$tmp/blocks"

exit $failed
