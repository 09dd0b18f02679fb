#!/bin/sh
# Checks that every program's page numbers its exercises 1, 2, ... n, with no gap and no
# number twice, so that a reader told "see exercise 2" finds it.
#
#   check-exercises.sh MANDIR "PAGE..."
#
# The EXERCISES section is read as man(1) shows it, on a terminal: an exercise is a line at
# the section's indentation (seven columns) that starts with a number and a period; its text
# is indented further. The section must hold at least one.
set -u

mandir=$1
pages=$2
failed=0

fail() {
    echo "FAIL: $*"
    failed=1
}

command -v groff >/dev/null 2>&1 || { echo "FAIL: groff not found (install groff-base)"; exit 1; }

for page in $pages; do
    file=$mandir/$page.1
    if [ ! -f "$file" ]; then
        fail "$page.1 is missing"
        continue
    fi
    # The numbers of the items, in the order of the page. A line that starts in the first
    # column is a heading: it ends the section before it.
    numbers=$(LC_ALL=C groff -man -Tascii -P-cbou "$file" 2>/dev/null | awk '
        /^[^ ]/ { on = ($0 == "EXERCISES"); next }
        on && /^       [0-9]+\. / { n = $1; sub(/\.$/, "", n); print n }')
    if [ -z "$numbers" ]; then
        fail "$page.1: no numbered exercise in an EXERCISES section"
        continue
    fi
    expect=1
    for n in $numbers; do
        if [ "$n" != "$expect" ]; then
            fail "$page.1: exercises numbered $(echo $numbers): $n where $expect should be"
            break
        fi
        expect=$((expect + 1))
    done
done

[ "$failed" = 0 ] && echo "every page numbers its exercises 1 to n: $pages"
exit $failed
