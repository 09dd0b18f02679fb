#!/bin/sh
# Installs the build into a scratch prefix and checks what landed there.
#
#   check-install.sh CMAKE BUILDDIR PREFIX BINDIR MANDIR "PROGRAM..."
#
# The install must put each program, executable, in
# PREFIX/BINDIR and its page in PREFIX/MANDIR/man1, where man(1) finds it, and nothing
# else there.
set -u

cmake=$1
builddir=$2
prefix=$3
bindir=$4
mandir=$5
programs=$6
failed=0

fail() {
    echo "FAIL: $*"
    failed=1
}

rm -rf "$prefix"
if ! "$cmake" --install "$builddir" --prefix "$prefix" >"$prefix.log" 2>&1; then
    cat "$prefix.log"
    fail "cmake --install failed"
    exit 1
fi

for prog in $programs; do
    [ -f "$prefix/$bindir/$prog" ] && [ -x "$prefix/$bindir/$prog" ] ||
        fail "$bindir/$prog not installed"
    [ -f "$prefix/$mandir/man1/$prog.1" ] || fail "$mandir/man1/$prog.1 not installed"
    # man looks the page up by name in the installed tree.
    found=$(man -M "$prefix/$mandir" -w "$prog" 2>/dev/null)
    [ "$found" = "$prefix/$mandir/man1/$prog.1" ] ||
        fail "man -M $prefix/$mandir -w $prog finds \"$found\""
done

# Nothing but the programs and their pages.
for file in "$prefix/$bindir"/* "$prefix/$mandir/man1"/*; do
    [ -e "$file" ] || continue
    name=$(basename "$file" .1)
    case " $programs " in
        *" $name "*) ;;
        *) fail "unexpected file installed: $file" ;;
    esac
done

count_bin=$(ls "$prefix/$bindir" 2>/dev/null | wc -l)
count_man=$(ls "$prefix/$mandir/man1" 2>/dev/null | wc -l)
echo "installed into $prefix: $count_bin programs in $bindir, $count_man pages in $mandir/man1"
[ "$failed" = 0 ] && rm -rf "$prefix" "$prefix.log"
exit $failed
