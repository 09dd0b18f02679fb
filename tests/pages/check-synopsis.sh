#!/bin/sh
# Checks that each page's SYNOPSIS is the program's command line.
#
#   check-synopsis.sh MANDIR BINDIR "SYNC_PROGRAM..."
#
# The copiers, timeline and tally say their command line themselves: run without arguments, each
# prints its usage line (the copiers end with status 1, timeline and tally with 2). Their page's
# SYNOPSIS must name the same operands, in the same order, as the end of that line, and
# a section of the page (ERRORS for the copiers, EXIT STATUS for the tools) must quote the
# line exactly. The other programs print no usage line; their SYNOPSIS is checked
# against the command line each one reads.
set -u

mandir=$1
bindir=$2
sync_programs=${3-}
failed=0

fail() {
    echo "FAIL: $*"
    failed=1
}

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# The page as plain text, one paragraph a line (a line length nothing reaches).
render() {
    LC_ALL=C groff -man -Tascii -P-cbou -rLL=1000n "$mandir/$1.1" 2>/dev/null
}

# The text of one section, its lines joined, blanks squeezed.
section() {
    render "$1" | awk -v want="$2" '
        /^[A-Z]/ { on = ($0 == want); next }
        on { print }' | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'
}

# program, stream of its usage line, status without arguments, section quoting the line
while read -r prog stream want section; do
    if [ ! -x "$bindir/$prog" ]; then
        fail "$prog: not built in $bindir"
        continue
    fi
    "$bindir/$prog" </dev/null >"$tmp/stdout" 2>"$tmp/stderr"
    status=$?
    [ "$status" = "$want" ] || fail "$prog without arguments: status $status, not $want"
    other=stdout
    [ "$stream" = stdout ] && other=stderr
    [ -s "$tmp/$other" ] && fail "$prog without arguments: unexpected $other: $(cat "$tmp/$other")"
    if [ "$(wc -l <"$tmp/$stream")" != 1 ]; then
        fail "$prog without arguments: not one usage line on $stream: $(cat "$tmp/$stream")"
        continue
    fi
    usage=$(cat "$tmp/$stream")

    synopsis=$(section "$prog" SYNOPSIS)
    case $synopsis in
        "$prog "*) ;;
        *) fail "$prog.1: SYNOPSIS \"$synopsis\" does not start with \"$prog \""; continue ;;
    esac
    operands=${synopsis#"$prog "}
    case $usage in
        *" $operands") echo "$prog: SYNOPSIS \"$synopsis\" agrees with usage \"$usage\"" ;;
        *) fail "$prog.1: SYNOPSIS operands \"$operands\" differ from usage \"$usage\"" ;;
    esac

    quoted=$(section "$prog" "$section")
    case $quoted in
        *"$usage"*) ;;
        *) fail "$prog.1: $section does not quote the usage line \"$usage\"" ;;
    esac
done <<'EOF'
mapclone stderr 1 ERRORS
forkclone stdout 1 ERRORS
timeline stderr 2 EXIT STATUS
tally stderr 2 EXIT STATUS
EOF

# program, its command line
while read -r prog line; do
    synopsis=$(section "$prog" SYNOPSIS)
    [ "$synopsis" = "$line" ] || fail "$prog.1: SYNOPSIS \"$synopsis\", expected \"$line\""
done <<'EOF'
firstspawn firstspawn
sharedcell sharedcell
earlyleave earlyleave [n]
suddenstop suddenstop [n]
finishkinds finishkinds
heapreply heapreply
fillrecord fillrecord
reapfive reapfive
orphanwatch orphanwatch
freespawn freespawn
spawnlimit spawnlimit
stackflood stackflood
EOF

# The second chapter's programs take at most one option. Given one they do not know, each
# prints one line on standard error, "usage: " and its SYNOPSIS (and perhaps a hint after
# two blanks), and ends with status 2; the page's EXIT STATUS quotes that line.
for prog in $sync_programs; do
    if [ ! -x "$bindir/$prog" ]; then
        fail "$prog: not built in $bindir"
        continue
    fi
    "$bindir/$prog" --no-such-option </dev/null >"$tmp/stdout" 2>"$tmp/stderr"
    status=$?
    [ "$status" = 2 ] || fail "$prog --no-such-option: status $status, not 2"
    [ -s "$tmp/stdout" ] && fail "$prog --no-such-option: unexpected stdout: $(cat "$tmp/stdout")"
    if [ "$(wc -l <"$tmp/stderr")" != 1 ]; then
        fail "$prog --no-such-option: not one usage line on stderr: $(cat "$tmp/stderr")"
        continue
    fi
    usage=$(cat "$tmp/stderr")
    synopsis=$(section "$prog" SYNOPSIS)
    case $usage in
        "usage: $synopsis" | "usage: $synopsis  "*)
            echo "$prog: SYNOPSIS \"$synopsis\" agrees with usage \"$usage\"" ;;
        *) fail "$prog.1: SYNOPSIS \"$synopsis\" differs from usage \"$usage\"" ;;
    esac
    # section() squeezes blanks, so the two before a hint are compared as one.
    quoted=$(section "$prog" "EXIT STATUS")
    case $quoted in
        *"$(printf '%s\n' "$usage" | tr -s ' ')"*) ;;
        *) fail "$prog.1: EXIT STATUS does not quote the usage line \"$usage\"" ;;
    esac
done

[ "$failed" = 0 ] && echo "every SYNOPSIS is its program's command line"
exit $failed
