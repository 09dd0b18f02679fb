#!/bin/sh
# Installs the build into a scratch prefix and checks what landed there.
#
#   check-install.sh CMAKE BUILDDIR PREFIX BINDIR MANDIR LIBDIR "PROGRAM..."
#
# The install must put each program, executable, in
# PREFIX/BINDIR and its page in PREFIX/MANDIR/man1, where man(1) finds it, and nothing
# else there; and the library that timeline --threads preloads in PREFIX/LIBDIR/pthread_test,
# where the installed timeline finds it by itself.
set -u

cmake=$1
builddir=$2
prefix=$3
bindir=$4
mandir=$5
libdir=$6
programs=$7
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

# The preloaded library, alone in its folder, and found by the installed timeline: only the
# library reports a sleep, so "sleep 1" shows that it was loaded.
library=$prefix/$libdir/pthread_test/libtimeline-threads.so
[ -f "$library" ] || fail "$libdir/pthread_test/libtimeline-threads.so not installed"
extra=$(ls "$prefix/$libdir/pthread_test" 2>/dev/null | grep -vx libtimeline-threads.so)
[ -z "$extra" ] || fail "unexpected files in $libdir/pthread_test: $extra"
if [ -x "$prefix/$bindir/timeline" ] && [ -x "$prefix/$bindir/firstspawn" ]; then
    "$prefix/$bindir/timeline" --threads "$prefix/$bindir/firstspawn" >"$prefix.trace" 2>&1
    grep -Eq '^\+[0-9]+\.[0-9]{3} [0-9]+ sleep 1$' "$prefix.trace" ||
        fail "the installed timeline --threads did not load its library: $(cat "$prefix.trace")"
fi

count_bin=$(ls "$prefix/$bindir" 2>/dev/null | wc -l)
count_man=$(ls "$prefix/$mandir/man1" 2>/dev/null | wc -l)
echo "installed into $prefix: $count_bin programs in $bindir, $count_man pages in $mandir/man1"
[ "$failed" = 0 ] && rm -rf "$prefix" "$prefix.log" "$prefix.trace"
exit $failed
