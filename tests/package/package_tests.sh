#!/usr/bin/env bash
# Checks of the packages that scripts/package.sh makes. One check per call:
#   package_tests.sh lintian  DEB
#   package_tests.sh desktop  DEB
#   package_tests.sh menu     DEB MAP
#   package_tests.sh docs     DEB README
#   package_tests.sh mime     DEB MAP
#   package_tests.sh tarball  DEB TGZ
#   package_tests.sh licence  DEB TGZ ZIP SOURCE_TREE
#   package_tests.sh installed DEB MAP
#   package_tests.sh local    DEB TGZ MAP README
#   package_tests.sh reproducible SOURCE_TREE
#   package_tests.sh zip      ZIP MAP EXPLORER_STAND_IN DEB
#   package_tests.sh zip-fallback ZIP MAP EXPLORER_STAND_IN DEB
# MAP is the sample map. Exit status 0: passed, 77: cannot run here (skipped),
# anything else: failed, with the reason on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

fail() {
	echo "FAILED: $*" >&2
	exit 1
}
skip() {
	echo "SKIPPED: $*" >&2
	exit 77
}

work=$(mktemp -d "${TMPDIR:-/tmp}/pictorake-package-XXXXXX")
cleanup() {
	[ -n "${WINEPREFIX:-}" ] && WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1 || true
	chmod -R u+rwX "$work" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

# What the program prints for the sample map.
sample_output() {
	printf '%s\n' "Pictorake v1.5" "by the Pictorake developers" "" "" "" \
		"Extracting map... 'sample.map'..." "Founded 4 Pictures!" "Starting extraction...." \
		"[EMBEBED] grass_main.png -- EXTRACTION COMPLETED!" \
		"[EMBEBED] sky_gradient.png -- EXTRACTION COMPLETED!" \
		"[EMBEBED] hero.png -- EXTRACTION COMPLETED!" \
		"[EXTERN] bg_cloud1.png -- EXTRACTION OMITTED"
}
SAMPLE_PICTURES="grass_main.png hero.png sky_gradient.png"

# Expects the two texts to be equal, showing the difference when not.
expect_same() { # what, expected, actual
	if [ "$2" != "$3" ]; then
		diff <(printf '%s' "$2") <(printf '%s' "$3") >&2 || true
		fail "$1 differs from what was expected"
	fi
}

# The decoded pixels of the sample's pictures in `folder`, one line each.
sample_pixels() { # folder
	local names=() name
	for name in $SAMPLE_PICTURES; do
		names+=("$1/$name")
	done
	python3 "$here/png_pixels.py" "${names[@]}" || fail "the pictures in $1 do not decode"
}

# The sample extracted by the packaged program run as it is: what every other
# run must give.
reference_pixels() { # deb
	local reference="$work/reference"
	mkdir -p "$reference/bin"
	dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/bin/pictorake >"$reference/bin/pictorake"
	chmod 755 "$reference/bin/pictorake"
	env -i PATH=/usr/bin:/bin HOME="$reference" "$reference/bin/pictorake" "$map" >"$reference/out" 2>"$reference/err" ||
		fail "the reference run failed"
	expect_same "the reference run's output" "$(sample_output)" "$(cat "$reference/out")"
	sample_pixels "$reference/.local/share/pictorake/Extracted/sample"
}

# Runs `program` on the sample map as `user` (root or another one), from a
# folder of maps, without a graphical session; leaves out, err in $work.
run_as() { # user, program, environment entries...
	local user=$1 program=$2
	shift 2
	mkdir -p "$work/maps"
	cp "$map" "$work/maps/sample.map"
	chmod 755 "$work/maps" && chmod 644 "$work/maps/sample.map"
	local status=0
	(cd "$work/maps" && setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
		env -i PATH=/usr/bin:/bin "$@" "$program" sample.map >"$work/out" 2>"$work/err") || status=$?
	[ "$status" -eq 0 ] || fail "the run as $user exited with $status: $(cat "$work/err")"
	expect_same "the console text" "$(sample_output)" "$(cat "$work/out")"
}

# The pictures of the sample in `folder`, and standard error saying only that
# they are there (no browser opened, and nothing about the program's folder).
expect_pictures_in() { # folder, expected pixels
	expect_same "standard error" "pictorake: the pictures are in $1/sample" "$(cat "$work/err")"
	expect_same "the pictures" "$2" "$(sample_pixels "$1/sample")"
	expect_same "the folder's tree" "$(printf '%s\n' $SAMPLE_PICTURES)" "$(ls "$1/sample")"
}

needs_other_users() {
	[ "$(id -u)" -eq 0 ] || skip "running as another user needs root"
	id nobody >/dev/null 2>&1 || skip "there is no user nobody"
	command -v setpriv >/dev/null || skip "setpriv is missing"
	chmod 755 "$work"
}

unpack_deb() { # deb, folder
	mkdir -p "$2"
	dpkg-deb -x "$1" "$2" || fail "dpkg-deb cannot unpack $1"
}

# Unpacks the zip and runs its exe on the sample map under wine, in a prefix
# of its own, with no display; the file browser is a stand-in beside the
# program, found before the real one. Leaves out, err in $work.
run_under_wine() { # program folder, file browser stand-in
	cp "$map" "$work/sample.map"
	export WINEPREFIX="$work/prefix"
	local -a wine_env=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work" WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all
		WINEDLLOVERRIDES="mscoree,mshtml=")
	# The program starts the file browser from the Windows folder only: the
	# stand-in goes there, in a prefix made for it, and logs beside the program.
	"${wine_env[@]}" wineboot -i >/dev/null 2>&1 </dev/null || fail "cannot make a wine prefix"
	"${wine_env[@]}" wineserver -w >/dev/null 2>&1 </dev/null || true
	cp "$2" "$WINEPREFIX/drive_c/windows/explorer.exe" || fail "cannot put the file browser's stand-in in place"
	local log_folder="Z:${1//\//\\}"
	local status=0
	(cd "$work" && "${wine_env[@]}" RECORDING_EXPLORER_LOG="$log_folder" \
		wine "$1/pictorake.exe" sample.map >"$work/out" 2>"$work/wine-err") || status=$?
	# Wine's own lines (the new prefix) are not the program's.
	tr -d '\r' <"$work/wine-err" | { grep -v '^wine: ' || true; } >"$work/err"
	[ "$status" -eq 0 ] || fail "the run under wine exited with $status: $(cat "$work/err")"
	expect_same "the console text" "$(sample_output)" "$(tr -d '\r' <"$work/out")"
}

unpack_zip() { # zip
	mkdir -p "$work/unpacked"
	(cd "$work/unpacked" && unzip -q "$1") || fail "cannot unpack $1"
}

check=${1:-}
shift || true
case "$check" in
lintian)
	deb=$1
	# Every tag fails, the informational and pedantic ones included.
	tags=$(lintian --pedantic --display-info "$deb" 2>&1 | grep -v 'running with root privileges' || true)
	[ -z "$tags" ] || fail "lintian --pedantic --display-info reports: $tags"
	;;

desktop)
	deb=$1
	unpack_deb "$deb" "$work/root"
	entry="$work/root/usr/share/applications/pictorake.desktop"
	[ -f "$entry" ] || fail "no desktop entry in the package"
	desktop-file-validate "$entry" || fail "desktop-file-validate rejects the entry"
	for line in "Exec=pictorake-menu %F" "Terminal=true" "MimeType=application/x-plonkvale-map;" "Icon=pictorake"; do
		grep -qxF "$line" "$entry" || fail "the desktop entry has no line '$line'"
	done
	[ -f "$work/root/usr/share/icons/hicolor/scalable/apps/pictorake.svg" ] || fail "the icon is missing"
	for program in pictorake pictorake-menu; do
		[ -x "$work/root/usr/bin/$program" ] || fail "$program is missing"
		man_page="$work/root/usr/share/man/man1/$program.1.gz"
		[ -f "$man_page" ] || fail "the manual page of $program is missing"
		zcat "$man_page" | grep -q "^\\.TH ${program^^} 1" || fail "the manual page of $program has no title line"
	done
	# The entry runs the program in a terminal: the package asks for one that
	# the desktop can start (it knows xterm by name, not every
	# x-terminal-emulator), and takes any other.
	dpkg-deb -f "$deb" Recommends | tr ',' '\n' | grep -qx ' *xterm | x-terminal-emulator' ||
		fail "the package does not recommend xterm | x-terminal-emulator: $(dpkg-deb -f "$deb" Recommends)"
	;;

mime)
	deb=$1 map=$2
	unpack_deb "$deb" "$work/root"
	data_home="$work/data"
	mkdir -p "$data_home/mime/packages" "$work/files"
	cp "$work/root/usr/share/mime/packages/pictorake.xml" "$data_home/mime/packages/"
	update-mime-database "$data_home/mime" >/dev/null 2>&1 || fail "update-mime-database rejects the type"

	# A map under the names a player gives it, and files that are no maps.
	cp "$map" "$work/files/castle.map"
	cp "$map" "$work/files/castle"
	{ printf 'ATAD'; tail -c +5 "$map"; } >"$work/files/swapped.map"
	{ head -c 4 "$map"; printf '\003\000\000\000'; tail -c +9 "$map"; } >"$work/files/version3.map"
	printf 'hello\nthis is a text file\n' >"$work/files/x.map"
	printf 'DATA that a text file begins with\n' >"$work/files/notes.map"
	printf 'Archive member included to satisfy reference by file (symbol)\n\nmain.o (main)\n' >"$work/files/linker.map"
	printf '{"version":3,"sources":["a.js"],"mappings":"AAAA"}\n' >"$work/files/app.js.map"
	{ printf 'DATA'; printf '\007\000\000\000'; head -c 64 /dev/zero; } >"$work/files/version7.map"

	type_of() {
		env -i PATH=/usr/bin:/bin HOME="$work" XDG_DATA_HOME="$data_home" XDG_DATA_DIRS=/usr/share \
			gio info -a standard::content-type "$work/files/$1" | sed -n 's/^ *standard::content-type: //p'
	}
	map_type=application/x-plonkvale-map
	for name in castle.map castle swapped.map version3.map; do
		got=$(type_of "$name")
		[ "$got" = "$map_type" ] || fail "$name is typed $got, not $map_type"
	done
	for name in x.map notes.map linker.map app.js.map version7.map; do
		got=$(type_of "$name")
		[ -n "$got" ] || fail "gio gives no type for $name"
		[ "$got" != "$map_type" ] || fail "$name, which is no map, is typed $got"
	done

	# "Open with": the desktop entry offers itself for the type (GLib lists an
	# entry only when its program is on PATH).
	mkdir -p "$data_home/applications"
	cp "$work/root/usr/share/applications/pictorake.desktop" "$data_home/applications/"
	update-desktop-database "$data_home/applications" || fail "update-desktop-database fails"
	registered=$(env -i PATH="$work/root/usr/bin:/usr/bin:/bin" HOME="$work" XDG_DATA_HOME="$data_home" \
		XDG_DATA_DIRS=/usr/share XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/config" \
		gio mime "$map_type" | sed -n '/^Registered applications:/,/^[^\t]/s/^\t//p')
	[ "$registered" = "pictorake.desktop" ] || fail "the applications registered for $map_type are: $registered"
	;;

docs)
	deb=$1 readme=$2
	unpack_deb "$deb" "$work/root"
	docs="$work/root/usr/share/doc/pictorake"
	# The users' part of README.md: the title and opening, and the section
	# "Using Pictorake" up to the next section of its level; without the line
	# that points to the developers' sections, which are not there.
	users=$(awk '/^## / { if (using) exit; using = ($0 == "## Using Pictorake") }
		/the rest of this file is for developers/ { skip = 1; next }
		skip && /^$/ { skip = 0; next }
		{ skip = 0; print }' "$readme")
	case "$users" in
	"# Pictorake"*"## Using Pictorake"*"### Install"*) ;;
	*) fail "the users' part of README.md is not where it was looked for" ;;
	esac
	# Debian compresses documents over 4 KiB.
	if [ "$(printf '%s\n' "$users" | wc -c)" -gt 4096 ]; then
		expect_same "the documents" "$(printf '%s\n' README.gz changelog.gz copyright)" "$(ls "$docs")"
		shown=$(zcat "$docs/README.gz")
	else
		expect_same "the documents" "$(printf '%s\n' README changelog.gz copyright)" "$(ls "$docs")"
		shown=$(cat "$docs/README")
	fi
	expect_same "the package's README" "$users" "$shown"
	[ "$(printf '%s\n' "$shown" | grep '^## ')" = "## Using Pictorake" ] ||
		fail "the package's README has sections besides Using Pictorake: $(printf '%s\n' "$shown" | grep '^## ')"
	! printf '%s\n' "$shown" | grep -qi 'developers'"'"' sections\|for developers' ||
		fail "the package's README speaks to developers"
	;;

menu)
	deb=$1 map=$2
	gio=$(command -v gio) || skip "gio is missing"
	unpack_deb "$deb" "$work/root"
	entry="$work/root/usr/share/applications/pictorake.desktop"
	prompt="Press Enter to close this window."
	# The desktop is the test's own: PATH holds the package's programs, the
	# stand-ins below and the two tools pictorake-menu uses, nothing else, so
	# that no terminal, box or browser of the machine's can be reached.
	bin="$work/bin"
	log="$work/log"
	mkdir -p "$bin" "$log" "$work/home" "$work/maps"
	for tool in tee grep; do
		ln -s "$(command -v "$tool")" "$bin/$tool"
	done
	# The terminal: GLib starts the first it knows by name, xterm among them,
	# as `xterm -e COMMAND...`. This one records its arguments, runs the
	# command with standard input from a pipe (so nothing waits on it), and
	# records what the command showed and its exit status, last.
	cat >"$bin/xterm" <<-'EOF'
		#!/bin/sh
		printf '%s\n' "$@" >"$PICTORAKE_TEST_LOG/terminal-args"
		[ "$1" = -e ] && shift
		echo | "$@" >"$PICTORAKE_TEST_LOG/terminal-shown" 2>&1
		echo $? >"$PICTORAKE_TEST_LOG/terminal-status"
	EOF
	# A file browser and boxes that open.
	for helper in xdg-open zenity kdialog; do
		printf '#!/bin/sh\necho "$0 $*" >>"$PICTORAKE_TEST_LOG/helpers"\n' >"$bin/$helper"
	done
	chmod +x "$bin"/*
	cp "$map" "$work/maps/my castle.map"
	printf 'hello\n' >"$work/maps/notes.map"
	# Runs a command from the folder of maps as the desktop would, with the
	# display given (none for -).
	desktop() { # display, command...
		local display=()
		[ "$1" = - ] || display=(DISPLAY="$1")
		shift
		(cd "$work/maps" && env -i PATH="$bin:$work/root/usr/bin" HOME="$work/home" "${display[@]}" \
			DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent PICTORAKE_TEST_LOG="$log" "$@")
	}

	# Started through gio as the desktop starts it on files opened with it:
	# the window shows the run as the program printed it (standard error
	# right after the line it explains) and asks for Enter when the run needs
	# reading. A display, where the browser opens; none, where it cannot.
	# The maps are separated by commas.
	while read -r case display rest; do
		waits=${rest##* } maps=${rest% *}
		rm -f "$log"/*
		paths=()
		IFS=, read -ra names <<<"$maps"
		for name in "${names[@]}"; do
			paths+=("$work/maps/$name")
		done
		status=0
		desktop "$display" pictorake "${paths[@]}" >"$work/expected" 2>&1 || status=$?
		[ "$waits" = no ] || printf '\n%s\n' "$prompt" >>"$work/expected"
		rm -f "$log"/*
		desktop "$display" "$gio" launch "$entry" "${paths[@]}" >"$work/gio" 2>&1 ||
			fail "$case: gio launch fails: $(cat "$work/gio")"
		for _ in $(seq 600); do
			[ -s "$log/terminal-status" ] && break
			sleep 0.1
		done
		[ -s "$log/terminal-status" ] || fail "$case: the terminal's command did not end within a minute"
		expect_same "$case: the terminal's arguments" "$(printf '%s\n' -e pictorake-menu "${paths[@]}")" \
			"$(cat "$log/terminal-args")"
		expect_same "$case: what the window shows" "$(cat "$work/expected")" "$(cat "$log/terminal-shown")"
		expect_same "$case: the exit status" "$status" "$(cat "$log/terminal-status")"
		if [ "$case" = clean ]; then
			grep -qx "$bin/xdg-open ./my castle" "$log/helpers" 2>/dev/null || fail "$case: the file browser was not opened"
		fi
	done <<-'EOF'
		clean :97 my castle.map no
		broken-map :97 notes.map yes
		no-browser - my castle.map yes
		both :97 notes.map,my castle.map yes
	EOF

	# On a terminal (the desktop's), pictorake-menu waits for Enter after a
	# run that needs reading, and closes by itself after a clean one.
	# The interpreter itself, which needs no PATH (python3 on PATH may be a
	# shell script that does).
	python=$(python3 -c 'import sys; print(sys.executable)') || skip "python3 is missing"
	# The run's own status comes through: 1 for the map that did not open.
	status=0
	desktop :97 "$python" "$here/pty_run.py" waits "$prompt" pictorake-menu notes.map >"$work/shown" || status=$?
	[ "$status" -eq 1 ] || fail "after a broken map, on a terminal (status $status): $(cat "$work/shown")"
	desktop :97 "$python" "$here/pty_run.py" closes "$prompt" pictorake-menu "my castle.map" >"$work/shown" ||
		fail "after a clean run, on a terminal: $(cat "$work/shown")"
	;;

tarball)
	deb=$1 tgz=$2
	unpack_deb "$deb" "$work/deb"
	mkdir -p "$work/tgz"
	tar -xzf "$tgz" -C "$work/tgz" || fail "cannot unpack $tgz"
	tops=$(ls "$work/tgz")
	[ "$tops" = "$(basename "$tgz" .tar.gz)" ] || fail "the tarball's top folder is '$tops'"
	# The same files with the same bytes, below /usr in the package, and the
	# licence at the top.
	[ -f "$work/tgz/$tops/LICENSE.txt" ] || fail "the tarball has no LICENSE.txt at its top"
	rm "$work/tgz/$tops/LICENSE.txt"
	diff -r "$work/deb/usr" "$work/tgz/$tops" >&2 || fail "the tarball's tree is not the package's"
	;;

licence)
	deb=$1 tgz=$2 zip=$3 source_tree=$4
	licence="$source_tree/LICENSE"
	grep -qx 'MIT License' "$licence" || fail "LICENSE is not the MIT licence"
	# The .deb: the machine-readable copyright file, with the licence of
	# LICENSE and stb_image_write's, whose code the program holds.
	unpack_deb "$deb" "$work/deb"
	copyright="$work/deb/usr/share/doc/pictorake/copyright"
	python3 "$here/dep5_check.py" "$copyright" "$licence" || fail "the package's copyright file is not as it should be"
	grep -qx 'Files: stb_image_write.h' "$copyright" || fail "the copyright file says nothing of stb_image_write"

	# Text that begins with LICENSE and holds each notice named, whole.
	expect_licence_txt() { # what, text, notice...
		local what=$1 text=$2 notice
		shift 2
		[ "${text:0:$(wc -c <"$licence")}" = "$(cat "$licence")"$'\n' ] || fail "$what does not begin with LICENSE"
		for notice in "$@"; do
			case "$text" in
			*"$(cat "$source_tree/packaging/notices/$notice.txt")"*) ;;
			*) fail "$what lacks the notice of $notice" ;;
			esac
		done
	}

	# The tarball: LF line ends, the notice of stb_image_write. zlib and
	# libdeflate are the system's, linked dynamically: none of their code is
	# in the program.
	mkdir -p "$work/tgz"
	tar -xzf "$tgz" -C "$work/tgz" || fail "cannot unpack $tgz"
	top="$work/tgz/$(basename "$tgz" .tar.gz)"
	! grep -q $'\r' "$top/LICENSE.txt" || fail "the tarball's LICENSE.txt has CR line ends"
	expect_licence_txt "the tarball's LICENSE.txt" "$(cat "$top/LICENSE.txt")" stb_image_write
	needed=$(readelf -d "$top/bin/pictorake" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
	for library in libz.so.1 libdeflate.so.0; do
		echo "$needed" | grep -qx "$library" || fail "the Linux program does not link $library dynamically: $needed"
	done
	! grep -qa 'Jean-loup Gailly' "$top/bin/pictorake" || fail "the Linux program holds zlib's code"

	# The zip: CR LF line ends like README.txt, and the notice of every
	# library whose code the exe holds, known by a text of that code.
	unpack_zip "$zip"
	folder="$work/unpacked/pictorake-1.5-windows-x64"
	text="$folder/LICENSE.txt"
	[ "$(tail -c 2 "$text" | od -An -tx1 | tr -d ' ')" = "0d0a" ] || fail "the zip's LICENSE.txt does not end in CR LF"
	[ "$(grep -c $'\r$' "$text")" -eq "$(wc -l <"$text")" ] || fail "the zip's LICENSE.txt has a line without CR LF"
	notices=(stb_image_write)
	while IFS='|' read -r marker notice; do
		grep -qa "$marker" "$folder/pictorake.exe" || fail "the exe holds no '$marker': the table of its libraries is out of date"
		notices+=("$notice")
	done <<-'EOF'
		Jean-loup Gailly|zlib
		Mingw-w64 runtime failure|mingw-w64
		winpthreads|winpthreads
		terminate called after throwing|gcc-runtime
	EOF
	expect_licence_txt "the zip's LICENSE.txt" "$(tr -d '\r' <"$text")" "${notices[@]}"
	;;

installed)
	deb=$1 map=$2
	needs_other_users
	expected_pixels=$(reference_pixels "$deb")
	# Installed as root, as dpkg leaves it: the program is the installed kind,
	# so its folder is never used, not even by root, who could write it.
	unpack_deb "$deb" "$work/root"
	chmod -R go-w "$work/root"
	program="$work/root/usr/bin/pictorake"
	for user in nobody root; do
		for data_home in unset set; do
			home="$work/home-$user-$data_home"
			mkdir -p "$home"
			chown "$user" "$home"
			if [ "$data_home" = set ]; then
				run_as "$user" "$program" HOME="$home" XDG_DATA_HOME="$home/data"
				expect_pictures_in "$home/data/pictorake/Extracted" "$expected_pixels"
			else
				run_as "$user" "$program" HOME="$home"
				expect_pictures_in "$home/.local/share/pictorake/Extracted" "$expected_pixels"
			fi
			[ "$(stat -c %U "$(find "$home" -name sample.map -prune -o -name hero.png -print)")" = "$user" ] ||
				fail "the pictures of $user's run belong to someone else"
		done
	done
	[ "$(ls "$work/root/usr/bin" | xargs)" = "pictorake pictorake-menu" ] ||
		fail "something appeared beside the program: $(ls "$work/root/usr/bin")"
	;;

local)
	deb=$1 tgz=$2 map=$3 readme=$4
	needs_other_users
	expected_pixels=$(reference_pixels "$deb")
	# The README's recipe for the tarball, as it stands there, by a user of a
	# new account (a home without ~/.local) in their home, where the tarball
	# was downloaded.
	recipe=$(awk '/^ *```/ { if (block ~ /mkdir -p ~\/\.local/) { print block; exit } inside = !inside; block = ""; next }
		inside { sub(/^ +/, ""); block = block $0 "\n" }' "$readme")
	[ -n "$recipe" ] || fail "the README has no recipe for ~/.local"
	home="$work/home"
	mkdir -p "$home"
	cp "$tgz" "$home/"
	chown -R nobody "$home"
	as_user() {
		setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups env -i PATH=/usr/bin:/bin HOME="$home" "$@"
	}
	(cd "$home" && as_user sh -e -c "$recipe" >"$work/recipe.log" 2>&1) ||
		fail "the README's recipe fails: $(cat "$work/recipe.log")"
	[ ! -e "$home/.local/LICENSE.txt" ] || fail "the recipe left LICENSE.txt in ~/.local"
	registered=$(as_user XDG_DATA_DIRS=/usr/share XDG_CONFIG_HOME="$home/.config" XDG_CONFIG_DIRS="$home/.config" \
		PATH="$home/.local/bin:/usr/bin:/bin" gio mime application/x-plonkvale-map | sed -n '/^Registered applications:/,/^[^\t]/s/^\t//p')
	[ "$registered" = "pictorake.desktop" ] || fail "after the recipe, the applications for maps are: $registered"

	# ~/.local/bin can be written, and still holds no pictures.
	run_as nobody "$home/.local/bin/pictorake" HOME="$home"
	expect_pictures_in "$home/.local/share/pictorake/Extracted" "$expected_pixels"
	[ "$(ls "$home/.local/bin" | xargs)" = "pictorake pictorake-menu" ] ||
		fail "something appeared beside the program: $(ls "$home/.local/bin")"
	;;

reproducible)
	source_tree=$1
	command -v git >/dev/null || skip "git is missing"
	commit=$(git -C "$source_tree" rev-parse HEAD) || skip "$source_tree is not a git checkout"
	# Two clones of the commit, made and built one after the other; each takes
	# the commit's time. The first is built as a developer would: from its
	# folder, umask 022, no time zone set. The second differs in everything
	# that must not matter: a folder of another name and depth with a space in
	# it, cloned and built under umask 002 (group-writable files and folders),
	# started from /, in Tokyo's time zone (in the POSIX form, which needs no
	# time zone files).
	first="$work/one/pictorake"
	second="$work/another/place/named other wise"
	build() { # clone, umask, folder to start from, time zone or empty
		local clone=$1
		(
			umask "$2"
			unset SOURCE_DATE_EPOCH TZ
			[ -z "$4" ] || export TZ=$4
			git clone -q --no-hardlinks "$source_tree" "$clone" || fail "cannot clone $source_tree"
			git -C "$clone" checkout -q "$commit"
			cd "$3"
			bash "$clone/scripts/package.sh" "$clone/packages" >"$clone.log" 2>&1
		) || fail "package.sh failed in $clone: $(tail -5 "$clone.log")"
	}
	build "$first" 022 "$first" ""
	sleep 1
	build "$second" 002 / JST-9
	[ "$(stat -c %a "$second/packaging")" = 775 ] || fail "the second clone was not made under umask 002"

	files=$(cd "$first/packages" && ls)
	expect_same "the files made" "$files" "$(cd "$second/packages" && ls)"
	[ "$(echo "$files" | wc -l)" -eq 3 ] || fail "expected three packages, found: $files"
	# What a difference is in: the members' modes, owners, times and sizes.
	members() { # package
		case "$1" in
		*.deb) dpkg-deb -c "$1"; dpkg-deb -I "$1" ;;
		*.tar.gz) tar -tvzf "$1" --full-time ;;
		*.zip) unzip -Z -l -T "$1" ;;
		esac
	}
	for file in $files; do
		if ! cmp "$first/packages/$file" "$second/packages/$file" >&2; then
			diff <(members "$first/packages/$file") <(members "$second/packages/$file") >&2 || true
			fail "$file differs between the two builds"
		fi
	done
	;;

zip)
	zip=$1 map=$2 explorer=$3 deb=$4
	command -v wine >/dev/null || skip "wine is missing"
	expected_pixels=$(reference_pixels "$deb")
	unpack_zip "$zip"
	top="pictorake-1.5-windows-x64"
	expect_same "the zip's files" "$(printf '%s\n' "$top/LICENSE.txt" "$top/README.txt" "$top/pictorake.exe")" \
		"$(unzip -Z1 "$zip" | grep -v '/$' | sort)"
	readme="$work/unpacked/$top/README.txt"
	# Every line ends in CR LF, the last one too.
	[ "$(tail -c 2 "$readme" | od -An -tx1 | tr -d ' ')" = "0d0a" ] || fail "README.txt does not end in CR LF"
	[ "$(grep -c $'\r$' "$readme")" -eq "$(wc -l <"$readme")" ] || fail "README.txt has a line without CR LF"

	folder="$work/unpacked/$top"
	run_under_wine "$folder" "$explorer"
	[ -z "$(cat "$work/err")" ] || fail "unexpected standard error: $(cat "$work/err")"
	expect_same "the pictures" "$expected_pixels" "$(sample_pixels "$folder/Extracted/sample")"
	grep -qxF 'arg=.\sample' "$folder/explorer-log.txt" 2>/dev/null ||
		fail "the file browser was not started on .\\sample"
	;;

zip-fallback)
	zip=$1 map=$2 explorer=$3 deb=$4
	command -v wine >/dev/null || skip "wine is missing"
	expected_pixels=$(reference_pixels "$deb")
	unpack_zip "$zip"
	folder="$work/unpacked/pictorake-1.5-windows-x64"
	# A file where Extracted would be made: no folder can stand there.
	printf 'in the way\n' >"$folder/Extracted"
	run_under_wine "$folder" "$explorer"
	# Wine gives every user %LOCALAPPDATA% below its prefix.
	fallback_windows='C:\users\'"$(id -un)"'\AppData\Local\Pictorake\Extracted'
	fallback="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Pictorake/Extracted"
	err=$(cat "$work/err")
	case "$err" in
	"pictorake: cannot write Z:"*"\pictorake-1.5-windows-x64\Extracted: "?*"; the pictures go to $fallback_windows") ;;
	*) fail "standard error says: $err" ;;
	esac
	[ "$(wc -l <"$work/err")" -eq 1 ] || fail "more than one line on standard error: $err"
	expect_same "the pictures" "$expected_pixels" "$(sample_pixels "$fallback/sample")"
	[ "$(cat "$folder/Extracted")" = "in the way" ] || fail "the file named Extracted was changed"
	;;

*)
	echo "usage: $0 lintian|desktop|menu|docs|mime|tarball|licence|installed|local|reproducible|zip|zip-fallback ARGS..." >&2
	exit 2
	;;
esac
