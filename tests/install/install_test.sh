#!/bin/sh
# The installed tree: installs the build into a fresh prefix and checks what
# a user gets there: the three programs and the pty holder beside them, the
# three manual pages (the same as in the source tree, and readable by man),
# and that the installed programs run from the prefix.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR
# CMAKE names the cmake to run (default: cmake on the PATH).
set -u

build_dir=${1:?usage: install_test.sh BUILD_DIR SOURCE_DIR}
source_dir=${2:?usage: install_test.sh BUILD_DIR SOURCE_DIR}
cmake=${CMAKE:-cmake}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/koru_install_test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
prefix=$work/prefix

# DESTDIR would put the tree somewhere else than the prefix.
if ! (unset DESTDIR; "$cmake" --install "$build_dir" --prefix "$prefix") >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install $build_dir --prefix $prefix" >&2
    exit 1
fi

for prog in koru nima reduro koru-pty; do
    [ -f "$prefix/bin/$prog" ] && [ -x "$prefix/bin/$prog" ] || fail "bin/$prog is not installed as an executable"
done

# koru-pty, the holder of each session's pty, beside koru where the session
# server looks for it; by hand it says what it is for and ends with 2.
if [ -x "$prefix/bin/koru-pty" ]; then
    "$prefix/bin/koru-pty" </dev/null >"$work/holder.out" 2>"$work/holder.err"
    status=$?
    [ "$status" -eq 2 ] || fail "koru-pty without arguments exited with $status, not 2"
    grep -q "^usage: koru-pty " "$work/holder.err" || fail "koru-pty without arguments printed no usage line"
    [ -s "$work/holder.out" ] && fail "koru-pty wrote to standard output: $(cat "$work/holder.out")"
fi

man_dir=$prefix/share/man/man1
for page in koru.1 nima.1 reduro.1; do
    if [ ! -f "$man_dir/$page" ]; then
        fail "share/man/man1/$page is not installed (is man/ added to the build?)"
    elif ! cmp -s "$man_dir/$page" "$source_dir/man/$page"; then
        fail "share/man/man1/$page differs from man/$page of the source tree"
    fi
done

# koru -h: the usage text, byte for byte, on standard output only.
printf '%s\n' 'Useage:' \
    ' koru [-q set_file][-s "session *"][-p nima.exe][-k "-c cmd.exe /k os2init"]' >"$work/usage.expected"
if [ -x "$prefix/bin/koru" ]; then
    "$prefix/bin/koru" -h </dev/null >"$work/usage.out" 2>"$work/usage.err"
    status=$?
    [ "$status" -eq 0 ] || fail "koru -h exited with $status, not 0"
    cmp -s "$work/usage.out" "$work/usage.expected" || {
        fail "koru -h printed another usage text:"
        od -c "$work/usage.out" >&2
    }
    [ -s "$work/usage.err" ] && fail "koru -h wrote to standard error: $(cat "$work/usage.err")"
fi

# reduro: one expression, its value line with the trailing blank.
printf "x7c 124 '|' \n" >"$work/reduro.expected"
if [ -x "$prefix/bin/reduro" ]; then
    "$prefix/bin/reduro" "0x1F << 2" </dev/null >"$work/reduro.out" 2>"$work/reduro.err"
    status=$?
    [ "$status" -eq 0 ] || fail "reduro '0x1F << 2' exited with $status, not 0"
    cmp -s "$work/reduro.out" "$work/reduro.expected" || {
        fail "reduro '0x1F << 2' printed another line:"
        od -c "$work/reduro.out" >&2
    }
    [ -s "$work/reduro.err" ] && fail "reduro '0x1F << 2' wrote to standard error: $(cat "$work/reduro.err")"
fi

# --version of every program: its name and the version the manual pages carry.
for prog in koru nima reduro; do
    [ -x "$prefix/bin/$prog" ] || continue
    version=$("$prefix/bin/$prog" --version </dev/null 2>"$work/version.err")
    status=$?
    [ "$status" -eq 0 ] || fail "$prog --version exited with $status, not 0"
    [ -s "$work/version.err" ] && fail "$prog --version wrote to standard error: $(cat "$work/version.err")"
    case $version in
    "$prog "[0-9]*) ;;
    *) fail "$prog --version printed \"$version\", not \"$prog\" and a version" ;;
    esac
    for page in koru nima reduro; do
        file=$man_dir/$page.1
        [ -f "$file" ] || continue
        grep -q "^\.TH .*\"koru ${version#"$prog "}\"" "$file" ||
            fail "share/man/man1/$page.1 does not carry version ${version#"$prog "} in its title line"
    done
    "$prefix/bin/$prog" --help </dev/null >"$work/help.out" 2>&1 || fail "$prog --help did not exit with 0"
    grep -q "^Usage: $prog\|^usage: $prog" "$work/help.out" || fail "$prog --help printed no usage line"
done

# man reads every installed page, without a warning, and shows its title.
if command -v man >/dev/null 2>&1; then
    for page in koru nima reduro; do
        file=$man_dir/$page.1
        [ -f "$file" ] || continue
        title=$(echo "$page" | tr 'a-z' 'A-Z')
        if ! LC_ALL=C.UTF-8 MANPAGER=cat MANWIDTH=80 man -l --warnings -E UTF-8 "$file" \
            >"$work/$page.txt" 2>"$work/$page.warn"; then
            fail "man -l cannot read share/man/man1/$page.1: $(cat "$work/$page.warn")"
        elif [ -s "$work/$page.warn" ]; then
            fail "man -l warns on share/man/man1/$page.1: $(cat "$work/$page.warn")"
        elif ! head -n 1 "$work/$page.txt" | grep -q "^$title(1)"; then
            fail "man -l shows share/man/man1/$page.1 without its title $title(1)"
        fi
    done
else
    echo "man is not installed: skipping the check that man reads the installed pages"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) of the installed tree failed" >&2
    exit 1
fi
echo "installed tree in $prefix: programs and manual pages as expected"
