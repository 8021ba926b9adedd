# The vendor's signing step (./dev sign) and one update shown end to end (./dev demo).

DEMO_DIR="$ROOT/build/demo"
# Kept between demos: a new Wine prefix takes a while to set up on its first start.
DEMO_WINEPREFIX="$ROOT/build/demo-wineprefix"
# Processes the demo started; whatever is still running of them is ended when it leaves.
DEMO_PIDS=()
DEMO_WINE_USED=
# Set when a build's update did not come out as released; the demo goes on to the next.
DEMO_FAILED=
DEMO_FINISHED=

# The demo application: version 1 is installed, version 2 is released. An entry is written
# with a backslash, as the application on Windows writes it; settings.ini is not released
# and must stay as it is; plugins/filters.dat is new in version 2.
DEMO_FILES=(readme.txt "données/café.txt" "说明.txt" plugins/filters.dat settings.ini)
DEMO_ENTRIES=(readme.txt 'données\café.txt' "说明.txt" plugins/filters.dat)

# Makes a release folder ready to upload with vlto_manifest release: DIR/update_index, the
# index of every file under DIR numbered by the UTC time now, signed with each SECRET_KEY
# (minisign's default, ~/.minisign/minisign.key, without one) into DIR/update_index.minisig,
# and the folder checked. Each --previous OLD, --base, --valid-for, --channel and --rollout
# go to it as they are.
# --roots copies the published roots into DIR/update_roots/ first. Every path is taken from
# where ./dev was run.
cmd_sign() {
    local positional=() previous=() roots= base=() valid=() channel=() rollout=()
    while [ $# -gt 0 ]; do
        case $1 in
            --channel)
                if [ $# -lt 2 ]; then
                    echo "dev sign: --channel takes the channel the release is published on" >&2
                    return 2
                fi
                channel=(--channel "$2")
                shift 2
                ;;
            --rollout)
                if [ $# -lt 2 ]; then
                    echo "dev sign: --rollout takes the share of installs, in basis points (0 to 10000)" >&2
                    return 2
                fi
                rollout=(--rollout "$2")
                shift 2
                ;;
            --valid-for)
                if [ $# -lt 2 ]; then
                    echo "dev sign: --valid-for takes the days the index stays valid" >&2
                    return 2
                fi
                valid=(--valid-for "$2")
                shift 2
                ;;
            --base)
                if [ $# -lt 2 ]; then
                    echo "dev sign: --base takes the URL the release is published at" >&2
                    return 2
                fi
                base=(--base "$2")
                shift 2
                ;;
            --previous)
                if [ $# -lt 2 ]; then
                    echo "dev sign: --previous takes an earlier release folder or index" >&2
                    return 2
                fi
                previous+=(--previous "$(caller_path "$2")")
                shift 2
                ;;
            --roots)
                if [ $# -lt 2 ]; then
                    echo "dev sign: --roots takes the folder of the published roots (N and N.minisig)" >&2
                    return 2
                fi
                roots=$(caller_path "$2")
                shift 2
                ;;
            *)
                positional+=("$1")
                shift
                ;;
        esac
    done
    if [ ${#positional[@]} -lt 1 ] || [ ${#positional[@]} -gt 5 ]; then
        echo "dev sign: takes a release folder and up to four secret key files" \
            "(given ${#positional[@]} arguments)" >&2
        echo "usage: ./dev sign DIR [SECRET_KEY]... [--roots ROOTS] [--base URL] [--valid-for DAYS]" \
            "[--channel NAME] [--rollout BP] [--previous OLD]..." >&2
        return 2
    fi
    local dir keys=() i
    dir=$(caller_path "${positional[0]}")
    dir=${dir%/}
    if [ ! -d "$dir" ]; then
        echo "dev sign: '${positional[0]}' is not a folder (looked for $dir)" >&2
        return 2
    fi
    for ((i = 1; i < ${#positional[@]}; i++)); do
        keys+=("$(caller_path "${positional[$i]}")")
        if [ ! -f "${keys[-1]}" ]; then
            echo "dev sign: '${positional[$i]}' is not a secret key file (looked for ${keys[-1]})" >&2
            return 2
        fi
    done
    if [ -n "$roots" ]; then
        if [ ! -d "$roots" ]; then
            echo "dev sign: '$roots' is not a folder of roots" >&2
            return 2
        fi
    fi
    ensure_packages minisign
    [ -x "$ROOT/build/linux/vlto_manifest" ] || build_linux >&2
    # The roots travel beside the index, as the updater fetches them; the index leaves them
    # out. Only the roots and their signatures are copied, each under its own name.
    if [ -n "$roots" ]; then
        rm -rf "$dir/update_roots"
        mkdir -p "$dir/update_roots"
        local copied=0 name root
        for root in "$roots"/*; do
            name=${root##*/}
            if [[ $name =~ ^[1-9][0-9]*(\.minisig)?$ ]]; then
                cp "$root" "$dir/update_roots/$name"
                copied=$((copied + 1))
            fi
        done
        echo "copied $copied files of $roots into $dir/update_roots/"
    fi
    # Without a key, minisign's own default, as minisign -S alone would take it.
    [ ${#keys[@]} -gt 0 ] || keys=("$HOME/.minisign/minisign.key")
    local key_options=() one
    for one in "${keys[@]}"; do
        key_options+=(--key "$one")
    done
    "$ROOT/build/linux/vlto_manifest" release "$dir" "${key_options[@]}" "${base[@]}" "${valid[@]}" \
        "${channel[@]}" "${rollout[@]}" "${previous[@]}"
}

# Ends what the demo started, whichever way it leaves.
demo_stop() {
    local pid
    for pid in "${DEMO_PIDS[@]}"; do
        demo_end "$pid"
    done
    DEMO_PIDS=()
    if [ -n "$DEMO_WINE_USED" ]; then
        WINEPREFIX="$DEMO_WINEPREFIX" wineserver -k 2>/dev/null || true
        DEMO_WINE_USED=
    fi
}

# The demo's exit trap. An unexpected error stops the demo (errexit); it says so here.
demo_on_exit() {
    local status=$?
    demo_stop
    if [ "$status" -ne 0 ] && [ -z "$DEMO_FINISHED" ]; then
        echo "dev: the demo stopped (exit $status); what it made so far is in $DEMO_DIR" >&2
    fi
}

# A path as the user would type it from the project's root.
demo_shown() {
    local path=$1
    echo "${path#"$ROOT"/}"
}

# Runs one build step with its output going to the demo's build log and leaves its exit
# status in DEMO_BUILD_STATUS. The step runs in a subshell with errexit on, so that it stops
# at its first failing command; that holds only when this function is not called as a
# condition (bash ignores errexit in everything an `if` or `||` runs), hence no return code.
demo_build_step() {
    local log=$1
    shift
    set +e
    (set -e; "$@") >>"$log" 2>&1
    DEMO_BUILD_STATUS=$?
    set -e
}

# Writes the files of one version into DIR.
demo_write_version() {
    local dir=$1 version=$2
    mkdir -p "$dir/données"
    printf 'Ostrivan %s.0\nRead me first.\n' "$version" >"$dir/readme.txt"
    printf 'Café, version %s.\n' "$version" >"$dir/données/café.txt"
    printf '说明, 版本 %s\n' "$version" >"$dir/说明.txt"
    if [ "$version" -ge 2 ]; then
        mkdir -p "$dir/plugins"
        printf 'filters added in version %s\n' "$version" >"$dir/plugins/filters.dat"
    else
        printf 'language=fr\n' >"$dir/settings.ini"
    fi
}

# Makes WORK/app (version 1 installed, with the public key) and WORK/release (version 2,
# signed with a key made for this demo).
demo_prepare() {
    local work=$1
    mkdir -p "$work/app" "$work/release" "$work/key"
    demo_write_version "$work/app" 1
    demo_write_version "$work/release" 2
    minisign -G -W -p "$work/key/update_key.pub" -s "$work/key/update_key.key" >/dev/null
    cp "$work/key/update_key.pub" "$work/app/update_key.pub"
    local signed
    signed=$(cmd_sign "$work/release" "$work/key/update_key.key" | sed -n 's/^signed [^:]*: //p')
    echo "version 2 in $(demo_shown "$work/release"): $signed, indexed and signed with a new key"
}

# Serves DIR on 127.0.0.1 at a free port; sets DEMO_PORT.
demo_serve() {
    local dir=$1 work=$2
    demo_start python3 "$ROOT/tests/support/http_server.py" --root "$dir" \
        --log "$work/requests.log" >"$work/server.out" 2>&1
    DEMO_SERVER_PID=$DEMO_STARTED
    local i
    DEMO_PORT=
    for i in $(seq 100); do
        DEMO_PORT=$(sed -n 's/^PORT \([0-9][0-9]*\)$/\1/p' "$work/server.out")
        [ -n "$DEMO_PORT" ] && break
        sleep 0.1
    done
    if [ -z "$DEMO_PORT" ]; then
        echo "dev: the HTTP server did not start:" >&2
        cat "$work/server.out" >&2
        return 1
    fi
}

# Writes update_self in the application directory and reads it back with the same tool.
demo_write_manifest() {
    local app=$1 base=$2 lines
    "$ROOT/build/linux/vlto_manifest" write --base "$base" --out "$app/update_self" \
        "${DEMO_ENTRIES[@]}"
    lines=$("$ROOT/build/linux/vlto_manifest" read "$app/update_self" | wc -l)
    echo "manifest update_self: base URL $base and $((lines - 1)) entries"
}

# Waits up to SECONDS for FILE to hold at least LINES lines.
demo_wait_for_lines() {
    local file=$1 lines=$2 seconds=$3 i
    for i in $(seq $((seconds * 10))); do
        if [ -f "$file" ] && [ "$(wc -l <"$file")" -ge "$lines" ]; then return 0; fi
        sleep 0.1
    done
    return 1
}

# Whether a process is still running (a zombie is not).
demo_running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    # The state follows the command's name, which is in parentheses and may hold spaces.
    stat=${stat##*) }
    [ "${stat:0:1}" != Z ]
}

# Starts a program in the background, out of the shell's job control so that its end is
# never announced; sets DEMO_STARTED to its process id.
demo_start() {
    "$@" &
    DEMO_STARTED=$!
    disown "$DEMO_STARTED"
    DEMO_PIDS+=("$DEMO_STARTED")
}

# Ends a process the demo started: asked first, killed when it does not go within a second.
demo_end() {
    local pid=$1 i
    kill "$pid" 2>/dev/null || return 0
    for i in $(seq 10); do
        demo_running "$pid" || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

# Prints the before/after table and the closing lines; fails when a file is not as it
# should be. The files' names hold non-ASCII characters, so Python pads by display width.
demo_report() {
    local before=$1 app=$2 release=$3
    python3 - "$before" "$app" "$release" "${DEMO_FILES[@]}" <<'EOF'
import hashlib, os, sys, unicodedata

before, app, release, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]

def digest(root, name):
    path = os.path.join(root, name)
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:8]

def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)

def pad(text, size):
    return text + " " * max(0, size - width(text))

rows, failed = [], 0
for name in files:
    old, new, wanted = digest(before, name), digest(app, name), digest(release, name)
    saved = digest(os.path.join(app, "update_backup"), name)
    if wanted is not None:
        result = ("added" if old is None else "updated") if new == wanted else "failed"
        backup = "-" if old is None else "yes" if saved == old else "no"
        if old is not None and saved != old:
            result = "failed"
    else:
        result = "unchanged (not released)" if new == old else "failed"
        backup = "-" if saved is None else "yes"
    failed += result == "failed"
    rows.append((name, old or "-", new or "-", backup, result))

header = ("file", "before", "after", "backup", "result")
sizes = [max(width(row[i]) for row in rows + [header]) for i in range(4)]
for row in [header] + rows:
    print("  " + "  ".join(pad(row[i], sizes[i]) for i in range(4)) + "  " + row[4])

released = sum(1 for name in files if digest(release, name) is not None)
left = [n for n in ("update_self", "update") if os.path.exists(os.path.join(app, n))]
backups = sum(len(f) for _, _, f in os.walk(os.path.join(app, "update_backup")))
print("update_self and update/: %s; update_backup/ keeps %d files"
      % ("still there: " + ", ".join(left) if left else "removed", backups))
record = os.path.join(app, "update_sequence")
if os.path.isfile(record):
    with open(record) as f:
        print("update_sequence: release %s recorded; an older release will be refused" % f.read().strip())
report = os.path.join(app, "update_report")
if os.path.isfile(report):
    with open(report, encoding="utf-8") as f:
        lines = f.read().splitlines()
    fields = dict(line.split(" ", 1) for line in lines[1:3] if " " in line)
    print("update_report: result %s, release %s, %d entries failed or skipped"
          % (fields.get("result", "?"), fields.get("sequence", "?"), len(lines) - 3))
if failed or left:
    print("=> FAILED: %d file(s) not as released" % failed)
    sys.exit(1)
print("=> all %d released files installed and verified (sha256 matches the release)" % released)
EOF
}

# Shows how a recorded program was started. The native recorder logs one line per start,
# each argument ended by a zero byte; the Windows stand-ins log their whole command line,
# and the update interface's stand-in adds "window <pid>" once its window is open. SKIP
# leaves out the first starts (those made by the demo itself).
demo_show_starts() {
    local name=$1 log=$2 skip=${3:-0}
    python3 - "$name" "$log" "$skip" <<'EOF'
import os, sys
name, log, skip = sys.argv[1], sys.argv[2], int(sys.argv[3])
starts = []
if os.path.exists(log):
    with open(log, "rb") as f:
        lines = f.read().decode("utf-8", "replace").split("\n")[:-1]
    starts = [line for line in lines if not line.startswith("window ")][skip:]
if not starts:
    print("%s: not started" % name)
for line in starts:
    if "\0" in line or line == "":
        arguments = line.split("\0")[:-1]
        shown = " ".join("[%s]" % a for a in arguments) if arguments else "no arguments"
    else:
        shown = "command line " + line
    print("%s started with: %s" % (name, shown))
EOF
}

# Starts Xvfb on a free display for the Windows update interface's window; sets DISPLAY.
demo_start_display() {
    local work=$1 i display=
    demo_start Xvfb -displayfd 1 -nolisten tcp -screen 0 640x480x16 >"$work/display" 2>"$work/xvfb.log"
    for i in $(seq 100); do
        display=$(head -n 1 "$work/display")
        [ -n "$display" ] && break
        sleep 0.1
    done
    if [ -z "$display" ]; then
        echo "dev: Xvfb did not start:" >&2
        cat "$work/xvfb.log" >&2
        return 1
    fi
    export DISPLAY=":$display"
}

# One update with one build. The update interface is running, as it is when it has just
# handed over to the updater, and the updater is run from the application directory. An
# update that does not come out as released sets DEMO_FAILED; any other failure stops the
# demo. Called plainly, never as a condition, so that errexit holds inside.
demo_build() {
    local platform=$1
    local work="$DEMO_DIR/$platform" app="$DEMO_DIR/$platform/app" updater run=()
    echo
    case $platform in
        linux)
            updater=vlto_updater
            run=("./$updater" -u)
            echo "== Linux: $(demo_shown "$ROOT/build/linux/$updater") =="
            ;;
        win32)
            updater=vlto_updater.exe
            run=(wine "$updater" -u)
            echo "== Windows under Wine: $(demo_shown "$WIN32_BUILD_DIR/$updater") =="
            ;;
    esac
    demo_prepare "$work"
    case $platform in
        linux)
            cp "$ROOT/build/linux/$updater" "$app/"
            # The tests' recorder stands in for both programs: it logs its arguments to
            # <its path>.log, and with <its path>.stay present it runs until it is killed.
            cp "$ROOT/build/linux/tests/fixtures/fixture_recorder" "$app/Ostrivan.exe"
            cp "$ROOT/build/linux/tests/fixtures/fixture_recorder" "$app/vlto_update_ui.exe"
            ;;
        win32)
            cp "$WIN32_BUILD_DIR/$updater" "$app/"
            # The Windows stand-ins log their command lines to <exe>.log; the update
            # interface opens its window titled "Velto_Update" and runs until it is killed.
            cp "$WIN32_BUILD_DIR/fixtures/Ostrivan.exe" "$WIN32_BUILD_DIR/fixtures/vlto_update_ui.exe" "$app/"
            ;;
    esac

    demo_serve "$work/release" "$work"
    echo "serving $(demo_shown "$work/release") at http://127.0.0.1:$DEMO_PORT/"
    demo_write_manifest "$app" "http://127.0.0.1:$DEMO_PORT/"

    local ui_pid=
    case $platform in
        linux)
            touch "$app/vlto_update_ui.exe.stay"
            demo_start "$app/vlto_update_ui.exe"
            ui_pid=$DEMO_STARTED
            demo_wait_for_lines "$app/vlto_update_ui.exe.log" 1 10 || true
            rm -f "$app/vlto_update_ui.exe.stay"
            ;;
        win32)
            export WINEPREFIX="$DEMO_WINEPREFIX" WINEDEBUG=-all
            # No prompts to install Mono or Gecko into a new prefix: nothing here needs them.
            export WINEDLLOVERRIDES="mscoree,mshtml="
            DEMO_WINE_USED=1
            [ -d "$WINEPREFIX/drive_c" ] ||
                echo "(setting up a Wine prefix in $(demo_shown "$WINEPREFIX"), once)"
            demo_start_display "$work"
            demo_start wine "$app/vlto_update_ui.exe" >/dev/null 2>&1
            # The stand-in logs "window <pid>" once its window is open; the loader that
            # `wine` execs is the Windows program's own process.
            demo_wait_for_lines "$app/vlto_update_ui.exe.log" 2 120 && ui_pid=$DEMO_STARTED
            ;;
    esac
    if [ -z "$ui_pid" ]; then
        echo "dev: the update interface's stand-in did not start" >&2
        false
    fi
    echo "vlto_update_ui.exe stand-in running (pid $ui_pid)"

    cp -a "$app" "$work/before"
    local status=0
    (cd "$app" && "${run[@]}") >"$work/updater.out" 2>&1 || status=$?
    local printed="printed nothing"
    [ -s "$work/updater.out" ] && printed="printed $(wc -c <"$work/updater.out") bytes"
    echo "ran: cd $(demo_shown "$app") && ${run[*]}  -> exit $status, $printed"
    # The program the updater started runs on after it; its log says when it has begun.
    demo_wait_for_lines "$app/Ostrivan.exe.log" 1 30 ||
        demo_wait_for_lines "$app/vlto_update_ui.exe.log" 3 1 || true
    demo_end "$DEMO_SERVER_PID"

    echo
    local report=0
    demo_report "$work/before" "$app" "$work/release" || report=1
    local i closed=
    for i in $(seq 50); do
        if ! demo_running "$ui_pid"; then closed=1; break; fi
        sleep 0.1
    done
    if [ -n "$closed" ]; then
        echo "vlto_update_ui.exe: closed by the updater before the pass"
    else
        echo "vlto_update_ui.exe: still running (pid $ui_pid); the demo ends it"
        report=1
    fi
    demo_show_starts Ostrivan.exe "$app/Ostrivan.exe.log"
    demo_show_starts "vlto_update_ui.exe (again)" "$app/vlto_update_ui.exe.log" 1 |
        grep -v ': not started$' || true
    echo "server: $(grep -vcE '^(CONNECTION|SERVED .*)$' "$work/requests.log") requests over" \
        "$(grep -c '^CONNECTION$' "$work/requests.log") connection(s)"
    [ "$status" -eq 0 ] && [ ! -s "$work/updater.out" ] || report=1
    demo_stop
    [ "$report" -eq 0 ] || DEMO_FAILED=1
}

cmd_demo() {
    ensure_native_packages
    rm -rf "$DEMO_DIR"
    mkdir -p "$DEMO_DIR"
    local log="$DEMO_DIR/build.log"
    echo "building the Linux programs (log: $(demo_shown "$log"))"
    demo_build_step "$log" build_linux
    if [ "$DEMO_BUILD_STATUS" -ne 0 ]; then
        tail -n 20 "$log"
        echo "dev: the Linux build failed; the whole log is $(demo_shown "$log")" >&2
        return 1
    fi
    local windows=
    if declare -F build_win32 >/dev/null; then
        if [ -f "${WIN32_DEPS_STAMP:-}" ]; then
            echo "building the Windows exe"
        else
            echo "building the Windows exe (this first time it installs mingw-w64 and Wine" \
                "and builds Boost and libsodium: minutes)"
        fi
        demo_build_step "$log" build_win32
        if [ "$DEMO_BUILD_STATUS" -eq 0 ]; then
            windows=1
        else
            echo "dev: the Windows build failed (see $(demo_shown "$log")); Linux only" >&2
        fi
    fi

    trap demo_on_exit EXIT
    trap 'exit 130' INT TERM
    demo_build linux
    if [ -n "$windows" ]; then
        demo_build win32
    fi
    DEMO_FINISHED=1
    echo
    echo "demo directory: $DEMO_DIR (nothing left running)"
    [ -z "$DEMO_FAILED" ]
}
