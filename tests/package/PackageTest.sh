#!/bin/bash
# Builds the Debian package from the build folder BUILD with CPack, checks
# what it holds and declares, unpacks it with dpkg-deb -x into a temporary
# root and runs both programs from there: twinsift-cli on a small tree, and
# the desktop program under the offscreen platform with PROBE (a library
# loaded with LD_PRELOAD) opening its main window and its help.
#
#   PackageTest.sh BUILD PROBE
#
# Exits 77 (skipped) where dpkg-deb is missing.
set -euo pipefail
build=$1
probe=$2

if ! command -v dpkg-deb >/dev/null; then
  echo "SKIPPED: dpkg-deb is missing; the package can only be built and tried on Debian and its derivatives"
  exit 77
fi
for tool in cpack dpkg-shlibdeps lintian desktop-file-validate appstreamcli appstream-util; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- The package -----------------------------------------------------------
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi
debs=("$work"/out/twinsift_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: no single package in ${debs[*]}"; exit 1; }
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[[ $(basename "$deb") == "twinsift_${version}_$(dpkg --print-architecture).deb" && $arch == "$(dpkg --print-architecture)" ]] ||
  fail "package file $(basename "$deb") for version $version, architecture $arch"

# Dependencies: the fonts by name, the libraries as dpkg-shlibdeps found them.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=" $(sed -E 's/ \([^)]*\)//g; s/,//g' <<<"$depends") "
for dep in fonts-wine fonts-liberation libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6; do
  [[ $names == *" $dep "* ]] || fail "Depends lacks $dep"
done

# Exactly these files, and no maintainer scripts (removal leaves nothing the
# package made).
expected_files="./usr/bin/twinsift
./usr/bin/twinsift-cli
./usr/share/applications/io.github.twinsift.Twinsift.desktop
./usr/share/bash-completion/completions/twinsift-cli
./usr/share/doc/twinsift/changelog.gz
./usr/share/doc/twinsift/copyright
./usr/share/icons/hicolor/128x128/apps/io.github.twinsift.Twinsift.png
./usr/share/icons/hicolor/16x16/apps/io.github.twinsift.Twinsift.png
./usr/share/icons/hicolor/24x24/apps/io.github.twinsift.Twinsift.png
./usr/share/icons/hicolor/256x256/apps/io.github.twinsift.Twinsift.png
./usr/share/icons/hicolor/32x32/apps/io.github.twinsift.Twinsift.png
./usr/share/icons/hicolor/48x48/apps/io.github.twinsift.Twinsift.png
./usr/share/icons/hicolor/64x64/apps/io.github.twinsift.Twinsift.png
./usr/share/man/man1/twinsift-cli.1.gz
./usr/share/man/man1/twinsift.1.gz
./usr/share/metainfo/io.github.twinsift.Twinsift.metainfo.xml
./usr/share/twinsift/Twinsift.Hlp
./usr/share/twinsift/twinsift-fonts.conf"
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
if [[ $files != "$expected_files" ]]; then
  fail "the package holds other files than expected:"
  diff <(echo "$expected_files") <(echo "$files") || true
fi
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -v '/$' | sort | tr '\n' ' ')
[[ $control == "./control ./md5sums " ]] || fail "control files: $control"

# Lintian: no error (warnings are shown).
if ! lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
  fail "lintian reports errors"
fi
grep -v "^running with root privileges" "$work/lintian.log" || true

# --- The unpacked files ----------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/io.github.twinsift.Twinsift.desktop" || fail "desktop-file-validate"
grep -qx "Exec=/usr/bin/twinsift" "$root/usr/share/applications/io.github.twinsift.Twinsift.desktop" || fail "desktop entry's Exec"
metainfo=$root/usr/share/metainfo/io.github.twinsift.Twinsift.metainfo.xml
appstream-util validate-relax --nonet "$metainfo" || fail "appstream-util validate-relax"
# appstreamcli: no error and no warning (pedantic notes and infos are shown).
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 || true
cat "$work/appstream.log"
if grep -q "^[EW]:" "$work/appstream.log"; then
  fail "appstreamcli validate reports errors or warnings"
fi
# The id is a reverse domain name, and the entry, the icon and the window's
# desktop file name all bear it.
id=$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' "$metainfo" | head -1)
[[ $id == io.github.twinsift.Twinsift ]] || fail "component id $id"
grep -qx "Icon=$id" "$root/usr/share/applications/$id.desktop" || fail "desktop entry's Icon"
for page in twinsift twinsift-cli; do
  warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "manual page $page.1: $warnings"
done
bash -n "$root/usr/share/bash-completion/completions/twinsift-cli" || fail "bash completion syntax"

# --- twinsift-cli, from the unpacked root, on a small tree -----------------
tree=$work/tree
mkdir -p "$tree/a" "$tree/b" "$tree/c" "$work/elsewhere"
printf 'alpha\n' >"$tree/a/report.txt"
printf 'alpha\n' >"$tree/b/copy.txt"
printf 'one\n' >"$tree/a/notes.txt"
printf 'two\n' >"$tree/c/notes.txt"
printf 'unique\n' >"$tree/c/unique.txt"
touch -d '2024-01-01 10:00' "$tree/a/report.txt" "$tree/a/notes.txt"
touch -d '2024-06-01 10:00' "$tree/b/copy.txt" "$tree/c/notes.txt"
cli_expected="$tree/b/copy.txt
$tree/a/report.txt

$tree/c/notes.txt
$tree/a/notes.txt"
# The store of what was read goes to the scratch folder, not the caller's home.
cli_out=$(cd "$work/elsewhere" && XDG_CACHE_HOME="$work/cache" "$root/usr/bin/twinsift-cli" --names "$tree/a" "$tree/b" "$tree/c") ||
  fail "twinsift-cli exited with status $?"
[[ -f "$work/cache/twinsift/contents.db" ]] || fail "twinsift-cli made no store of what was read"
if [[ $cli_out != "$cli_expected" ]]; then
  fail "twinsift-cli's groups:"
  diff <(echo "$cli_expected") <(echo "$cli_out") || true
fi
[[ $("$root/usr/bin/twinsift-cli" --version) == "twinsift-cli $version" ]] || fail "twinsift-cli --version"

# --- twinsift, from the unpacked root, offscreen ---------------------------
# Started from a directory holding decoy data files, with an empty home: it
# must read its own help file and font configuration from the unpacked
# /usr/share/twinsift, and write nothing but its settings file.
cwd=$work/cwd
home=$work/home
mkdir -p "$cwd" "$home"
mkdir -m 700 "$work/run"
printf '<section id="contents">decoy help</section>\n' >"$cwd/Twinsift.Hlp"
printf '<fontconfig/>\n' >"$cwd/twinsift-fonts.conf"
gui_out=$(cd "$cwd" && env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen \
            LD_PRELOAD="$probe" "$root/usr/bin/twinsift" 2>"$work/gui.err") ||
  { fail "twinsift exited with status $?"; cat "$work/gui.err"; }
echo "$gui_out" | cut -c1-160
cat "$work/gui.err"
grep -qx "window: Twinsift" <<<"$gui_out" || fail "the main window was not shown"
help=$(sed -n 's/^help: //p' <<<"$gui_out")
[[ $help == *"Twinsift Help"*"Finding duplicates, step by step"* ]] || fail "the help window did not show the help file's contents"
[[ $help != *"could not be read"* && $help != *decoy* ]] || fail "the help file was not found where it was installed"
grep -qx "fonts: $root/usr/share/twinsift/twinsift-fonts.conf" <<<"$gui_out" ||
  fail "the font configuration was not found where it was installed"
written=$(cd "$home" && find . -type f | sort)
[[ $written == "./.config/twinsift/settings.reg" ]] || fail "the program wrote other files than its settings: $written"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package $(basename "$deb") passed"
