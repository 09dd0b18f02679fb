#!/bin/sh
# Builds the Debian package from an install and checks what it holds.
#
#   check-deb.sh CMAKE CPACK BUILDDIR OUTDIR LIBDIR "PROGRAM..."
#
# Plain "cpack -G DEB" in BUILDDIR first builds everything, then installs and packages.
# Here the build is done already, and building again while other tests run would rebuild
# their executables under them: so the files are installed as cpack would install them
# (DESTDIR, prefix /usr) and the package is made from that tree with BUILDDIR's own
# package settings. It must hold each program, executable, in /usr/bin and its page in
# /usr/share/man/man1, the library that timeline --threads preloads in
# /usr/LIBDIR/pthread_test, and nothing else.
set -u

cmake=$1
cpack=$2
builddir=$3
outdir=$4
libdir=$5
programs=$6
failed=0

fail() {
    echo "FAIL: $*"
    failed=1
}

command -v dpkg-deb >/dev/null 2>&1 || { echo "FAIL: dpkg-deb not found"; exit 1; }

rm -rf "$outdir"
mkdir -p "$outdir" || exit 1
if ! DESTDIR="$outdir/stage" "$cmake" --install "$builddir" --prefix /usr >"$outdir/install.log" 2>&1; then
    cat "$outdir/install.log"
    fail "cmake --install failed"
    exit 1
fi
if ! "$cpack" -G DEB --config "$builddir/CPackConfig.cmake" -B "$outdir" \
    -D CPACK_INSTALL_CMAKE_PROJECTS= -D "CPACK_INSTALLED_DIRECTORIES=$outdir/stage;." \
    >"$outdir/cpack.log" 2>&1; then
    cat "$outdir/cpack.log"
    fail "cpack -G DEB failed"
    exit 1
fi
set -- "$outdir"/*.deb
if [ $# != 1 ] || [ ! -f "$1" ]; then
    fail "cpack made no single .deb in $outdir: $*"
    exit 1
fi
deb=$1

dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb cannot read $deb"
dpkg-deb --contents "$deb" | awk '{ print $1, $6 }' >"$outdir/contents"
for prog in $programs; do
    grep -qx -- "-rwxr-xr-x ./usr/bin/$prog" "$outdir/contents" ||
        fail "$deb: no executable /usr/bin/$prog"
    grep -qx -- "-rw-r--r-- ./usr/share/man/man1/$prog.1" "$outdir/contents" ||
        fail "$deb: no /usr/share/man/man1/$prog.1"
done
grep -Eqx -- "-rw[-x]r-[-x]r-[-x] ./usr/$libdir/pthread_test/libtimeline-threads.so" "$outdir/contents" ||
    fail "$deb: no /usr/$libdir/pthread_test/libtimeline-threads.so"
# Nothing but folders, the programs, their pages and the library.
grep -v '^d' "$outdir/contents" | grep -vx -- "-[-rwx]* ./usr/$libdir/pthread_test/libtimeline-threads.so" |
    sed 's|.*/||; s|\.1$||' | while read -r name; do
    case " $programs " in
        *" $name "*) ;;
        *) echo "FAIL: $deb: unexpected file $name" ;;
    esac
done >"$outdir/extra"
[ -s "$outdir/extra" ] && { cat "$outdir/extra"; failed=1; }

echo "$(basename "$deb"): $(dpkg-deb --field "$deb" Package Version Depends | tr '\n' ' ')"
[ "$failed" = 0 ] && rm -rf "$outdir"
exit $failed
