#!/usr/bin/env python3
"""The cost of an update pass against the raw work it does, and the updater's memory.

Serves releases from nginx on a loopback port, applies each update with `vlto_updater -u`
from a fresh copy of an application directory, runs the same work done with standard
tools beside it in alternation, and prints the median time of each, their ratio and the
updater's peak resident memory. It prints figures and judges nothing about time; it stops
only when an update did not do its job, because then its time would mean nothing.

The data lives on a fresh ext4 file system with a journal in a loop image when the bench
runs as root (see mount_scratch_disk), otherwise in the bench folder itself.

Cases:
  none        no manifest: the memory of the program and its shared libraries alone, which
              is the floor under every other memory figure.
  large       two files of 256 MiB; reference: one curl process for the release index, its
              signature and both files over one connection, minisign -V of the index and
              sha256sum --check of the files, cp for the backup and for the temporary copy,
              sync of the temporary copy, mv into place.
  small       5,000 files of 4 KiB in 50 directories on loopback; floor: one curl process
              for the index, its signature and every file over one connection, then
              writing, flushing and renaming as many files of the same size (write_floor),
              which is what a flush per file costs. The floor is measured a second time
              with a flush of the directory after each rename as well.
  distant     the same 5,000 files from a server 50 ms away (delay_proxy.py in front of
              nginx), over plain HTTP/1.1. References: curl --parallel with 8 connections
              for the same URLs followed by the same checks (minisign -V of the index,
              sha256sum --check of the files); and one tar of the files fetched with curl,
              unpacked and synced, as whole-package updaters do.
  distant-h2  the same over HTTPS with HTTP/2 (a certificate the bench makes, trusted only
              inside a private mount namespace); curl --parallel with up to 64 streams.
  wine        the distant HTTP/1.1 case for the Windows exe under Wine.
  long        manifests of 10,000 and 100,000 entries that are all refused (they climb out
              of the application directory with ".."): the cost of reading and walking the
              list.
  digest      the updater's SHA-256 over one 256 MiB file in the page cache, from the
              Linux build and from the Windows exe under Wine (digest_speed, which times
              itself, so Wine's start is left out), beside sha256sum and openssl dgst
              -sha256 over the same file; also the updater's digest over bytes in memory.
  point       a point release of an application of 37 files (136 MiB) over a link of 50 ms
              and 20 Mbit/s (delay_proxy.py with a rate): three files changed by about 3 %
              and one added. The updater on the release indexed with patches from the
              earlier release and compressed forms, against the updater on the same
              release indexed without them, where every changed file travels whole.

Every row also gives the bytes nginx served during each run (its access log's
$bytes_sent, headers included), for the updater and for the reference.
"""

import argparse
import datetime
import filecmp
import os
import platform
import pwd
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

import point_release

MIB = 1 << 20

LARGE_FILES = ["alpha.bin", "beta.bin"]
LARGE_SIZE = 256 * MIB
SMALL_DIRECTORIES = 50
SMALL_SIZE = 4096
LONG_COUNTS = [10_000, 100_000]
HTTP1_CONNECTIONS = 8
HTTP2_STREAMS = 64
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
ALL_CASES = ["large", "small", "distant", "distant-h2", "wine", "long", "digest", "point"]
DIGEST_SIZE = 256 * MIB

# The check of downloaded files against the release the way a person would do it with the
# standard tools: one signature check of the index, then the files against the digests it
# lists. `verify` runs in the folder that holds update_key.pub, with the downloads (the
# index and its signature included) under update/.
VERIFY = r"""
verify() {
    minisign -Vq -p update_key.pub -m update/update_index
    sed -n '3,$ s/^[0-9][0-9]* \([0-9a-f]\{64\}\) /\1  /p' update/update_index |
        (cd update && sha256sum --check --quiet --strict -)
}
"""

# The standard tools doing what the updater does for the large files, in the same order:
# every download first, then the checks, then per file the backup, the temporary copy,
# its flush and the rename. Runs in a copy of the application directory.
LARGE_REFERENCE = r"""
set -euo pipefail
base=$1 entries=$2
shift 2
mkdir -p update update_backup
downloads=()
for name in "$@"; do
    downloads+=(-o "update/$name" "$base$name")
done
curl -sS --fail "${downloads[@]}"
verify
while IFS= read -r f; do
    cp "$f" "update_backup/$f"
    cp "update/$f" "${f}up"
    sync "${f}up"
    mv "${f}up" "$f"
done < "$entries"
"""

# The floor for many small files: the downloads over one connection, then the least disk
# work that puts as many files in place with a flush each.
SMALL_FLOOR = r"""
set -euo pipefail
curl -sS --fail --create-dirs --config "$1"
shift
"$@"
"""

# The reference for a distant server: the same downloads side by side, then the checks.
DISTANT_REFERENCE = r"""
set -euo pipefail
config=$1
shift
curl -sS --no-progress-meter --fail --create-dirs "$@" --config "$config"
verify
"""

# What a whole-package updater does: one archive, unpacked over the application, synced.
ARCHIVE_REFERENCE = r"""
set -euo pipefail
url=$1
shift
mkdir -p update
curl -sS --fail "$@" -o update/release.tar "$url"
tar -xf update/release.tar
sync -f .
"""


def log(message):
    print(message, file=sys.stderr, flush=True)


def run(argv, **kwargs):
    subprocess.run(argv, check=True, **kwargs)


MEASURE_TOOL = None  # bench/measure.c, compiled by ./dev bench
MEASURE_RESULT = None  # the file it writes its figures to, in the bench folder
SERVED_LOG = None  # nginx's access log of bytes sent, once nginx runs


class Sample(tuple):
    """One run's (seconds, peak KiB), with the bytes nginx served during it (None when
    nginx was not running)."""

    def __new__(cls, seconds, rss, served=None):
        sample = super().__new__(cls, (seconds, rss))
        sample.served = served
        return sample


def served_mark():
    return os.path.getsize(SERVED_LOG) if SERVED_LOG is not None else None


def served_since(mark):
    """The bytes nginx sent (headers included) for the requests it logged after `mark`.
    nginx logs a request once its last byte is handed to the socket, which a client can
    have read just before: the log is read once it has stopped growing."""
    if mark is None:
        return None
    size = -1
    while size != os.path.getsize(SERVED_LOG):
        size = os.path.getsize(SERVED_LOG)
        time.sleep(0.02)
    with open(SERVED_LOG, "rb") as log_file:
        log_file.seek(mark)
        return sum(int(line.split()[0]) for line in log_file.read(size - mark).splitlines()
                   if line.strip())


def measure(argv, cwd, prefix=(), env=None):
    """Runs one program to its end in `cwd`; returns its wall time in seconds and its peak
    resident memory in KiB, both of that program alone (see measure.c for why a small
    program of its own starts it), and the bytes nginx served meanwhile. `prefix` runs
    before the timer starts (the trust namespace), so that its cost is in no figure."""
    result = MEASURE_RESULT
    mark = served_mark()
    subprocess.run([*prefix, MEASURE_TOOL, result, *argv], cwd=cwd, check=True, env=env)
    served = served_since(mark)
    with open(result) as figures:
        seconds, rss, status = figures.read().split()
    os.remove(result)
    if status != "0":
        raise RuntimeError(f"{argv[0]} ended with status {status} in {cwd}")
    return Sample(float(seconds), int(rss), served)


def write_random_file(path, size, chunk=4 * MIB):
    with open(path, "wb") as out:
        left = size
        while left > 0:
            piece = min(chunk, left)
            out.write(os.urandom(piece))
            left -= piece


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_process(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Nginx:
    """nginx in the foreground on free loopback ports, serving `root` over plain HTTP and,
    given a certificate, over HTTPS with HTTP/2."""

    def __init__(self, root, folder, certificate=None):
        self.root = root
        self.folder = folder
        self.certificate = certificate  # (certificate file, key file) or None
        self.process = None
        self.port = None
        self.tls_port = None

    def _config(self, port, tls_port):
        temp = os.path.join(self.folder, "temp")
        os.makedirs(temp, exist_ok=True)
        # Run as root, nginx would hand its worker to "nobody", who may not read the
        # bench folder; the worker stays with the user who runs the bench instead.
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};\n" if os.geteuid() == 0 else ""
        tls = ""
        if self.certificate is not None:
            tls = f"""    server {{
        listen 127.0.0.1:{tls_port} ssl http2;
        ssl_certificate {self.certificate[0]};
        ssl_certificate_key {self.certificate[1]};
        root {self.root};
    }}
"""
        return f"""{user}daemon off;
worker_processes 1;
pid {self.folder}/nginx.pid;
error_log {self.folder}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    log_format served '$bytes_sent $body_bytes_sent $status $request_uri';
    access_log {self.folder}/served.log served;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 60s;
    keepalive_requests 1000000;
    http2_max_concurrent_streams 256;
    default_type application/octet-stream;
    client_body_temp_path {temp}/client_body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {self.root};
    }}
{tls}}}
"""

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        config = os.path.join(self.folder, "nginx.conf")
        for _ in range(5):
            port, tls_port = free_loopback_port(), free_loopback_port()
            with open(config, "w") as out:
                out.write(self._config(port, tls_port))
            self.process = subprocess.Popen(
                ["nginx", "-p", self.folder, "-c", config, "-e", os.path.join(self.folder, "error.log")],
                stdin=subprocess.DEVNULL)
            if wait_for_port(port, self.process) and (
                    self.certificate is None or wait_for_port(tls_port, self.process)):
                self.port = port
                self.tls_port = tls_port if self.certificate is not None else None
                return
            # Someone took a port meanwhile, or nginx failed: try other ports.
            self.stop()
        raise RuntimeError(f"nginx did not start; see {self.folder}/error.log")

    def stop(self):
        stop_process(self.process)
        self.process = None

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"


class DelayProxy:
    """bench/delay_proxy.py in front of one port of the server."""

    def __init__(self, target_port, delay_ms, rate_mbit=0.0):
        self.target_port = target_port
        self.delay_ms = delay_ms
        self.rate_mbit = rate_mbit
        self.process = None
        self.port = None

    def start(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "delay_proxy.py")
        self.process = subprocess.Popen(
            [sys.executable, script, "--target", f"127.0.0.1:{self.target_port}",
             "--delay-ms", str(self.delay_ms), "--rate-mbit", str(self.rate_mbit)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if not line.isdigit():
            self.stop()
            raise RuntimeError("the delay proxy did not start")
        self.port = int(line)

    def stop(self):
        stop_process(self.process)
        self.process = None

    def url(self, scheme, path):
        return f"{scheme}://127.0.0.1:{self.port}/{path}"


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        self.image = os.path.join(self.work, "disk.img")
        self.mounted = None
        self.set_data_root(os.path.join(self.work, "data"))
        self.updater = os.path.abspath(args.updater)
        self.manifest_tool = os.path.abspath(args.manifest_tool)
        self.floor_tool = os.path.abspath(args.floor_tool)
        self.windows_updater = os.path.abspath(args.windows_updater) if args.windows_updater else None
        self.digest_tool = os.path.abspath(args.digest_tool) if args.digest_tool else None
        self.windows_digest_tool = (os.path.abspath(args.windows_digest_tool)
                                    if args.windows_digest_tool else None)
        self.desktop_holder = (os.path.abspath(args.windows_desktop_holder)
                               if args.windows_desktop_holder else None)
        self.commit_moves = (os.path.abspath(args.windows_commit_moves)
                             if args.windows_commit_moves else None)
        self.holder = None  # the process holding the Wine prefix's desktop
        self.desktop_start = None  # the seconds its first window call took
        self.digest_rows = []
        self.cases = list(args.cases)
        self.results = []
        self.notes = []
        self.point_lines = []
        self.point = None  # the point release, once made
        self.trust_prefix = None  # the command that runs a program in the trust namespace
        self.wine_environment = None
        self.small_directories = min(SMALL_DIRECTORIES, args.small_files)
        self.small_per_directory = max(1, args.small_files // self.small_directories)
        self.small_count = self.small_directories * self.small_per_directory
        self.wine_count = min(args.wine_files or self.small_count, self.small_count)

    def set_data_root(self, root):
        self.data = root
        self.serve = os.path.join(root, "serve")
        self.templates = os.path.join(root, "templates")
        self.runs = os.path.join(root, "runs")
        self.key = os.path.join(root, "key")
        self.tls = os.path.join(root, "tls")

    def wants(self, *cases):
        return any(case in self.cases for case in cases)

    # -- the disk -----------------------------------------------------------------------

    def mount_scratch_disk(self):
        """Puts the data on a fresh ext4 file system with a journal, in a loop image, so
        that the figures show the updater on the file system most Linux machines have and
        not the quirks of the disk the image lives on (a root file system without a
        journal makes every file creation scan past the inodes deleted in the last
        minutes, and the bench deletes tens of thousands of them)."""
        if self.args.plain:
            return
        if os.geteuid() != 0:
            log("bench: not root, so no loop file system; the data stays on the disk of the bench folder")
            return
        mount_point = os.path.join(self.work, "disk")
        os.makedirs(mount_point, exist_ok=True)
        try:
            with open(self.image, "wb") as image:
                image.truncate(self.args.disk_gib << 30)
            run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", self.image])
            run(["mount", "-o", "loop", self.image, mount_point])
        except (OSError, subprocess.CalledProcessError) as problem:
            log(f"bench: no loop file system ({problem}); the data stays on the disk of the bench folder")
            if os.path.exists(self.image):
                os.remove(self.image)
            return
        self.mounted = mount_point
        self.set_data_root(mount_point)

    def unmount_scratch_disk(self):
        if self.mounted is not None:
            if subprocess.run(["umount", self.mounted]).returncode != 0:
                subprocess.run(["umount", "-l", self.mounted])
            self.mounted = None
        if os.path.exists(self.image):
            os.remove(self.image)

    # -- releases -----------------------------------------------------------------------

    def make_key(self):
        os.makedirs(self.key, exist_ok=True)
        run(["minisign", "-G", "-W", "-f", "-p", self.public_key, "-s", self.secret_key],
            stdout=subprocess.DEVNULL)

    @property
    def public_key(self):
        return os.path.join(self.key, "minisign.pub")

    @property
    def secret_key(self):
        return os.path.join(self.key, "minisign.key")

    def sign_release(self, release, options=()):
        """Indexes a release and signs the index, as a vendor does."""
        index = os.path.join(release, "update_index")
        run([self.manifest_tool, "index", "--sequence", "1", *options, "--out", index, release])
        run(["minisign", "-S", "-s", self.secret_key, "-m", index], stdout=subprocess.DEVNULL)

    @staticmethod
    def downloads(entries):
        """Every name under a release's base URL that an update of `entries` fetches."""
        return ["update_index", "update_index.minisig", *entries]

    # -- data ---------------------------------------------------------------------------

    def new_app(self, name, program=None):
        app = os.path.join(self.templates, name)
        os.makedirs(app)
        program = program or self.updater
        shutil.copy2(program, os.path.join(app, os.path.basename(program)))
        shutil.copy2(self.public_key, os.path.join(app, "update_key.pub"))
        return app

    def write_manifest(self, app, base_url, entries):
        listing = os.path.join(self.data, "entries.txt")
        with open(listing, "w", encoding="utf-8") as out:
            out.write("".join(entry + "\n" for entry in entries))
        # --unchecked: the long cases list entries the updater refuses, on purpose.
        run([self.manifest_tool, "write", "--unchecked", "--base", base_url, "--out",
             os.path.join(app, "update_self"), "--from", listing])
        os.remove(listing)

    def write_entries(self, name, entries):
        """The list of entries the references read, one a line."""
        path = os.path.join(self.data, f"{name}.entries")
        with open(path, "w") as out:
            out.write("".join(entry + "\n" for entry in entries))
        return path

    def write_curl_config(self, name, urls_and_outputs):
        path = os.path.join(self.data, f"{name}.curl")
        with open(path, "w") as out:
            for url, output in urls_and_outputs:
                out.write(f'url = "{url}"\n')
                out.write(f'output = "{output}"\n')
        return path

    def small_entries(self):
        entries = []
        for d in range(self.small_directories):
            for f in range(self.small_per_directory):
                entries.append(f"d{d:02d}/f{d * self.small_per_directory + f:04d}.bin")
        return entries

    def make_large(self):
        release = os.path.join(self.serve, "large")
        os.makedirs(release)
        app = self.new_app("large")
        for name in LARGE_FILES:
            write_random_file(os.path.join(release, name), LARGE_SIZE)
            write_random_file(os.path.join(app, name), LARGE_SIZE)
        self.sign_release(release)

    def make_small(self):
        """One release of small files and one installed application, which every case
        with small files copies (only its manifest differs), and the release's archive."""
        release = os.path.join(self.serve, "small")
        app = self.new_app("small")
        entries = self.small_entries()
        for entry in entries:
            for root in (release, app):
                path = os.path.join(root, entry)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as out:
                    out.write(os.urandom(SMALL_SIZE))
        self.sign_release(release)
        for case in ("distant", "distant-h2"):
            if self.wants(case):
                run(["cp", "-a", app, os.path.join(self.templates, case)])
        if self.wants("wine"):
            wine = self.new_app("wine", self.windows_updater)
            for directory in sorted({entry.split("/")[0] for entry in entries}):
                shutil.copytree(os.path.join(app, directory), os.path.join(wine, directory))
        if self.wants("distant", "distant-h2"):
            # Beside the release, not in it: the archive holds the files alone.
            run(["tar", "-cf", os.path.join(self.serve, "small.tar"), "-C", release,
                 *sorted({entry.split("/")[0] for entry in entries})])

    def digest_file(self):
        return os.path.join(self.data, "digest.bin")

    def make_digest(self):
        write_random_file(self.digest_file(), DIGEST_SIZE)

    def make_long(self):
        for count in LONG_COUNTS:
            self.new_app(f"long{count}")
        self.new_app("longstring")

    def make_certificate(self):
        """A certificate authority of the bench's own and a server certificate for
        127.0.0.1 signed by it, plus the system bundle with that authority added."""
        os.makedirs(self.tls)
        tls = self.tls

        def openssl(*arguments):
            run(["openssl", *arguments], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=vlto bench authority", "-keyout", f"{tls}/ca.key",
                "-out", f"{tls}/ca.crt", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                "-keyout", f"{tls}/server.key", "-out", f"{tls}/server.csr")
        with open(f"{tls}/server.ext", "w") as out:
            out.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                      "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", f"{tls}/server.csr", "-CA", f"{tls}/ca.crt",
                "-CAkey", f"{tls}/ca.key", "-CAcreateserial", "-days", "2",
                "-extfile", f"{tls}/server.ext", "-out", f"{tls}/server.crt")
        with open(f"{tls}/bundle.crt", "wb") as bundle:
            if os.path.isfile(SYSTEM_BUNDLE):
                with open(SYSTEM_BUNDLE, "rb") as system:
                    bundle.write(system.read())
            with open(f"{tls}/ca.crt", "rb") as authority:
                bundle.write(b"\n" + authority.read())
        return f"{tls}/server.crt", f"{tls}/server.key"

    def write_manifests(self, server, proxies):
        entries = self.small_entries()
        if self.wants("large"):
            self.write_manifest(os.path.join(self.templates, "large"), server.url("large/"),
                                LARGE_FILES)
            self.write_entries("large", LARGE_FILES)
        if self.wants("small"):
            self.write_manifest(os.path.join(self.templates, "small"), server.url("small/"),
                                entries)
            # curl's list of every download, written to the floor's staging folder.
            self.write_curl_config("small", [(server.url("small/" + name), f"update/{name}")
                                             for name in self.downloads(entries)])
        for case, scheme in (("distant", "http"), ("distant-h2", "https"), ("wine", "http")):
            if case not in proxies:
                continue
            base = proxies[case].url(scheme, "small/")
            listed = entries[:self.wine_count] if case == "wine" else entries
            self.write_manifest(os.path.join(self.templates, case), base, listed)
            self.write_curl_config(case, [(base + name, f"update/{name}")
                                          for name in self.downloads(listed)])
        if self.wants("long"):
            for count in LONG_COUNTS:
                refused = [f"../outside/e{i:06d}.bin" for i in range(count)]
                self.write_manifest(os.path.join(self.templates, f"long{count}"),
                                    server.url("long/"), refused)
            # A 2 GiB manifest whose one entry claims a billion code units: the list is
            # unreadable once that length is read, before anything is taken for it. The
            # file is sparse, so it costs no disk.
            base = server.url("long/").encode("utf-16-le")
            head = (b"22 serialization::archive 18 0 0 2 0 %d " % (len(base) // 2) + base +
                    b" 1073741824 ")
            manifest = os.path.join(self.templates, "longstring", "update_self")
            with open(manifest, "wb") as out:
                out.write(head)
                out.truncate(2 << 30)

    # -- the trust namespace and Wine ---------------------------------------------------

    def prepare_trust(self, proxy):
        """Makes the bench's certificate trusted for the programs of the HTTPS case the way
        a machine's owner would, but only inside a private mount namespace: there the system
        bundle is replaced by one with the bench's authority added. Returns whether that
        works here; a curl through the proxy proves it."""
        bundle = os.path.join(self.tls, "bundle.crt")
        prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                  'mount --bind "$0" "$1" && shift && exec "$@"', bundle, SYSTEM_BUNDLE]
        probe = subprocess.run([*prefix, "curl", "-sS", "--fail", "-o", "/dev/null",
                                proxy.url("https", "small.tar")],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            reason = (probe.stderr.strip().splitlines() or ["unknown"])[-1]
            message = f"HTTPS case skipped: no private mount namespace with the bench's certificate ({reason})"
            log(f"bench: {message}")
            self.notes.append(message)
            return False
        self.trust_prefix = prefix
        return True

    def start_wine(self):
        """A private Wine prefix with a server that outlives each program, so that every
        run starts quickly; stopped at the end. Returns whether Wine is ready."""
        prefix = os.path.join(self.work, "wine-prefix")
        os.makedirs(prefix, exist_ok=True)
        environment = dict(os.environ)
        environment.update({
            "WINEPREFIX": prefix,
            "WINEDEBUG": "-all",
            # No Mono or Gecko: nothing here needs them, and their installers would ask.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
        })
        environment.pop("DISPLAY", None)
        self.wine_environment = environment
        log("bench: preparing the Wine prefix")
        # Wine's helper processes keep the output of wineboot open long after it ended, so
        # it goes to a file, never to a pipe that would be waited on.
        boot_log = os.path.join(self.work, "wineboot.log")
        with open(boot_log, "w") as output:
            # wineserver -p goes to the background once it serves the prefix.
            steps = [["wineserver", "-p"], ["wine", "wineboot", "--init"]]
            for step in steps:
                status = subprocess.run(step, env=environment, stdin=subprocess.DEVNULL,
                                        stdout=output, stderr=output).returncode
                if status != 0:
                    break
        if status != 0:
            with open(boot_log) as output:
                reason = (output.read().strip().splitlines() or ["no output"])[-1]
            message = f"Wine case skipped: {' '.join(step)} ended with status {status} ({reason})"
            log(f"bench: {message}")
            self.notes.append(message)
            return False
        self.hold_desktop(prefix)
        return True

    def desktop_running(self, prefix):
        """Whether Wine's desktop (explorer.exe /desktop) runs for this prefix: other
        prefixes on the machine have desktops of their own."""
        wanted = f"WINEPREFIX={prefix}".encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    words = cmdline.read().lower()
                if b"explorer.exe" not in words or b"/desktop" not in words:
                    continue
                with open(f"/proc/{entry}/environ", "rb") as environ:
                    if wanted in environ.read().split(b"\0"):
                        return True
            except OSError:
                continue
        return False

    def hold_desktop(self, prefix):
        """Windows always has a desktop; Wine starts one on a prefix's first window call
        and stops it a few seconds after the last program that used it. A program that
        holds it for the whole run keeps that start out of every timed run, and its own
        first window call, made once the desktop wineboot started has gone, measures the
        start for a row of its own."""
        if self.desktop_holder is None:
            return
        deadline = time.monotonic() + 60
        while self.desktop_running(prefix) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.holder = subprocess.Popen(["wine", self.desktop_holder], env=self.wine_environment,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
        # "desktop ready SECONDS" once its window call has returned (within two minutes).
        ready, _, _ = select.select([self.holder.stdout], [], [], 120)
        words = self.holder.stdout.readline().split() if ready else []
        if len(words) == 3 and words[:2] == ["desktop", "ready"]:
            self.desktop_start = float(words[2])
            log(f"bench: Wine's desktop held; its start took {self.desktop_start:.3f} s")
        else:
            message = "Wine's desktop not held: its holder did not report a desktop"
            log(f"bench: {message}")
            self.notes.append(message)

    def stop_wine(self):
        if self.wine_environment is not None:
            for step in (["wineserver", "-k"], ["wineserver", "-w"]):
                subprocess.run(step, env=self.wine_environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.wine_environment = None
        stop_process(self.holder)
        self.holder = None

    # -- runs ---------------------------------------------------------------------------

    def fresh_copy(self, template, name):
        target = os.path.join(self.runs, name)
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(self.runs, exist_ok=True)
        if template is None:
            os.makedirs(target)
        else:
            run(["cp", "-a", os.path.join(self.templates, template), target])
        # Write-back of the copy must not land inside the timed run.
        os.sync()
        return target

    def clear_runs(self):
        shutil.rmtree(self.runs, ignore_errors=True)

    def check_applied(self, app, release, entries, manifest_goes=True, backups=True,
                      under=""):
        """Stops the bench when an update left anything undone."""
        problems = []
        if manifest_goes and os.path.exists(os.path.join(app, "update_self")):
            problems.append("the manifest is still there")
        for entry in entries:
            installed = os.path.join(app, under, entry)
            if not filecmp.cmp(installed, os.path.join(release, entry), shallow=False):
                left = [name for name in (installed + "up", os.path.join(app, "update", entry))
                        if os.path.exists(name)]
                problems.append(f"{entry} was not replaced"
                                + (f" (left behind: {', '.join(left)})" if left else ""))
                break
            if backups and not os.path.isfile(os.path.join(app, "update_backup", entry)):
                problems.append(f"{entry} has no backup")
                break
        if problems:
            raise RuntimeError(f"the update in {app} did not complete: " + "; ".join(problems))

    def alternate(self, runs, *measurements):
        """Runs the measurements in turn, `runs` times, starting each round one further
        along, so that a drift of the machine weighs on all of them alike."""
        times = [[] for _ in measurements]
        for i in range(runs):
            for step in range(len(measurements)):
                which = (i + step) % len(measurements)
                times[which].append(measurements[which]())
                self.clear_runs()
        return times

    def updater_run(self, template, release=None, entries=(), program="vlto_updater",
                    launcher=(), prefix=(), env=None, refused=False):
        def once():
            app = self.fresh_copy(template, "updater")
            sample = measure([*launcher, os.path.join(app, program), "-u"], app,
                             prefix=prefix, env=env)
            if release is not None:
                self.check_applied(app, release, entries)
            elif os.path.exists(os.path.join(app, "update_self")) != refused:
                raise RuntimeError(f"the update in {app} did not end as it should")
            return sample
        return once

    def shell_run(self, template, script, arguments, check=None, prefix=()):
        """One run of a reference written in bash, with the signature checks defined."""
        def once():
            folder = self.fresh_copy(template, "reference")
            result = measure(["bash", "-c", VERIFY + script, "reference",
                              *arguments], folder, prefix=prefix)
            if check is not None:
                check(folder)
            return result
        return once

    def bench_large(self, server):
        release = os.path.join(self.serve, "large")
        entries = os.path.join(self.data, "large.entries")
        reference = self.shell_run(
            "large", LARGE_REFERENCE, [server.url("large/"), entries, *self.downloads(LARGE_FILES)],
            # The manifest is the updater's to delete; the tools leave it.
            check=lambda app: self.check_applied(app, release, LARGE_FILES, manifest_goes=False))
        updater, ref = self.alternate(self.args.runs, self.updater_run("large", release, LARGE_FILES),
                                      reference)
        self.record("Large files, 2 × 256 MiB", updater, ref, "reference", "≤ 1.0")

    def bench_small(self, server):
        release = os.path.join(self.serve, "small")
        entries = self.small_entries()
        curl_list = os.path.join(self.data, "small.curl")
        counts = [str(self.small_directories), str(self.small_per_directory), str(SMALL_SIZE)]

        def floor(sync_directory):
            def once():
                folder = self.fresh_copy(None, "floor")
                extra = ["--sync-directory"] if sync_directory else []
                return measure(["bash", "-c", SMALL_FLOOR, "floor", curl_list, self.floor_tool,
                                *extra, ".", *counts], folder)
            return once

        updater, plain, flushed = self.alternate(
            self.args.runs, self.updater_run("small", release, entries), floor(False), floor(True))
        label = f"Many small files on loopback, {self.small_count:,} × 4 KiB"
        self.record(label, updater, plain, "floor: a flush per file", "≤ 0.4")
        self.record("… against a floor that also flushes the directory per file", updater,
                    flushed, "floor + directory flush", "—")
        self.count_system_calls("small", release, entries)

    TOP_SYSTEM_CALLS = 8

    def count_system_calls(self, template, release, entries):
        """One more run of the updater, untimed, under `strace -f -c`: its system calls
        per file of the release (every call of the process and its threads, divided by the
        files) and the calls it makes most, as a note beside the table."""
        if shutil.which("strace") is None:
            self.notes.append("System calls not counted: strace is not installed")
            return
        app = self.fresh_copy(template, "updater")
        summary = os.path.join(self.work, "strace-summary.txt")
        run(["strace", "-f", "-c", "-S", "calls", "-U", "calls,errors,name", "-o", summary,
             os.path.join(app, "vlto_updater"), "-u"], cwd=app, stdout=subprocess.DEVNULL)
        self.check_applied(app, release, entries)
        self.clear_runs()
        calls = []
        total = None
        with open(summary) as lines:
            for line in lines:
                fields = line.split()
                if not fields or not fields[0].isdigit():
                    continue
                count = int(fields[0])
                errors = int(fields[1]) if len(fields) == 3 else 0
                if fields[-1] == "total":
                    total = (count, errors)
                else:
                    calls.append((count, errors, fields[-1]))
        os.remove(summary)
        if total is None:
            self.notes.append("System calls not counted: strace gave no summary")
            return
        files = len(entries)
        top = ", ".join(
            f"{name} {count / files:.1f}" + (f" ({errors:,} failing)" if errors else "")
            for count, errors, name in calls[:self.TOP_SYSTEM_CALLS])
        note = (f"System calls of the updater, many small files ({files:,}; one run under "
                f"`strace -f -c`, untimed): {total[0]:,} in all, {total[0] / files:.1f} per "
                f"file, {total[1]:,} failing. Most made, per file: {top}.")
        log(f"  {note}")
        self.notes.append(note)

    def bench_distant(self, proxy, case):
        """The small files from a server a round trip away: the updater, curl with the
        same downloads side by side plus the same checks, and one archive."""
        release = os.path.join(self.serve, "small")
        entries = self.small_entries()
        https = case == "distant-h2"
        prefix = self.trust_prefix if https else ()
        scheme = "https" if https else "http"
        if https:
            parallel = ["--http2", "--parallel", "--parallel-max", str(HTTP2_STREAMS)]
        else:
            parallel = ["--http1.1", "--parallel", "--parallel-max", str(HTTP1_CONNECTIONS)]
        curl_list = os.path.join(self.data, f"{case}.curl")
        side_by_side = self.shell_run(
            case, DISTANT_REFERENCE, [curl_list, *parallel],
            check=lambda folder: self.check_applied(folder, release, entries, manifest_goes=False,
                                                    backups=False, under="update"),
            prefix=prefix)
        archive = self.shell_run(
            case, ARCHIVE_REFERENCE, [proxy.url(scheme, "small.tar")],
            check=lambda app: self.check_applied(app, release, entries, manifest_goes=False,
                                                 backups=False),
            prefix=prefix)
        updater, curl, whole = self.alternate(
            self.args.runs, self.updater_run(case, release, entries, prefix=prefix),
            side_by_side, archive)
        if https:
            label = f"Distant server, HTTPS with HTTP/2, {self.small_count:,} × 4 KiB"
            reference = f"curl --parallel, up to {HTTP2_STREAMS} streams"
        else:
            label = f"Distant server, HTTP/1.1, {self.small_count:,} × 4 KiB"
            reference = f"curl --parallel, {HTTP1_CONNECTIONS} connections"
        self.record(label, updater, curl, reference, "≤ 1.0" if https else "≤ 1.05")
        self.record("… against one archive, unpacked and synced", updater, whole,
                    "curl + tar + sync", "≤ 4" if https else "—")
        return curl

    def bench_wine(self, curl_samples):
        release = os.path.join(self.serve, "small")
        entries = self.small_entries()[:self.wine_count]
        updater = self.updater_run("wine", release, entries, program="vlto_updater.exe",
                                   launcher=["wine"], env=self.wine_environment)
        samples = [updater() for _ in range(self.args.runs)]
        self.clear_runs()
        label = f"Windows exe under Wine, distant server, HTTP/1.1, {self.wine_count:,} × 4 KiB"
        if curl_samples and self.wine_count == self.small_count:
            self.record(label, samples, curl_samples,
                        f"curl --parallel, {HTTP1_CONNECTIONS} connections", "≤ 1.2")
        else:
            self.record(label, samples, None, "", "—")
        # Wine's own start with its server already running, shown apart from the pass.
        start = [measure(["wine", "cmd", "/c", "exit", "0"], self.data, env=self.wine_environment)
                 for _ in range(self.args.runs)]
        self.record("… Wine's own start (`wine cmd /c exit 0`)", start, None, "", "—")
        if self.desktop_start is not None:
            self.record("… Wine's desktop start (a prefix's first window call, held for every run above)",
                        [Sample(self.desktop_start, None)], None, "", "—")
        if self.commit_moves:
            self.bench_commit_moves()

    def bench_commit_moves(self):
        """The commit's two ways of swapping a file in with its backup kept, timed per call
        inside one Windows process (commit_moves.exe) over as many files as the Wine case."""
        folder = os.path.join(self.runs, "commit-moves")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        windows_folder = "Z:" + folder.replace("/", "\\")
        output = subprocess.run(["wine", self.commit_moves, windows_folder, str(self.wine_count),
                                 str(self.small_per_directory)],
                                env=self.wine_environment, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True)
        shutil.rmtree(folder, ignore_errors=True)
        if output.returncode != 0:
            self.notes.append("The commit's moves under Wine not measured: "
                              + (output.stderr.strip().splitlines() or ["no output"])[-1])
            return
        per_call = {}
        for line in output.stdout.splitlines():
            name, _, milliseconds = line.split()
            per_call[name] = float(milliseconds)
        moves = ("MoveFileExW-aside", "MoveFileExW-in", "MoveFileExW-backup")
        links = ("CreateHardLinkW-backup", "MoveFileExW-over")
        self.notes.append(
            f"The commit's calls under Wine, per file ({self.wine_count:,} files in directories "
            f"of {self.small_per_directory}, timed inside one process by commit_moves.exe): "
            f"three moves (aside {per_call[moves[0]]:.3f} ms, in {per_call[moves[1]]:.3f} ms, "
            f"into update_backup\\ {per_call[moves[2]]:.3f} ms) {sum(per_call[m] for m in moves):.3f} ms; "
            f"a hard link into update_backup\\ ({per_call[links[0]]:.3f} ms) and one move over "
            f"the installed name ({per_call[links[1]]:.3f} ms) {sum(per_call[m] for m in links):.3f} ms.")
        log(f"bench: {self.notes[-1]}")

    def bench_baseline(self):
        """The updater with no manifest: the memory of the program and its libraries."""
        once = self.updater_run("baseline")
        samples = []
        for _ in range(self.args.runs):
            samples.append(once())
            self.clear_runs()
        self.record("No manifest (the program and its libraries)", samples, None, "", "—")

    def bench_long(self):
        first = None
        for count in LONG_COUNTS:
            once = self.updater_run(f"long{count}")
            samples = []
            for _ in range(self.args.runs):
                samples.append(once())
                self.clear_runs()
            label = f"Long manifest, {count:,} entries refused"
            if first is None:
                first = samples
                self.record(label, samples, None, "", "—")
            else:
                self.record(label, samples, first, f"{LONG_COUNTS[0]:,} entries", "≤ 12")
        once = self.updater_run("longstring", refused=True)
        samples = []
        for _ in range(self.args.runs):
            samples.append(once())
            self.clear_runs()
        self.record("Manifest of 2 GiB whose one entry claims 10⁹ code units (unreadable)",
                    samples, None, "", "—")

    def bench_digest(self):
        """Seconds for the same file by each digest, which must all agree; for the updater's
        own, also the seconds for as many bytes in memory."""
        path = self.digest_file()
        expected = None

        def timed_tool(argv):
            def once():
                started = time.monotonic()
                output = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
                elapsed = time.monotonic() - started
                check(output.split()[0], argv[0])
                return elapsed, None
            return once

        def probe(argv, env=None):
            def once():
                output = subprocess.run(argv, check=True, capture_output=True, text=True,
                                        env=env, stdin=subprocess.DEVNULL).stdout
                digest, length, on_file, in_memory = output.split()
                check(digest, argv[0])
                if int(length) != DIGEST_SIZE:
                    raise RuntimeError(f"{argv[0]} read {length} bytes of {DIGEST_SIZE}")
                return float(on_file), float(in_memory)
            return once

        def check(digest, program):
            if digest != expected:
                raise RuntimeError(f"{program} gave {digest}, not {expected}")

        # sha256sum's answer is the one the others must give; this also puts the file in
        # the page cache before anything is timed.
        expected = subprocess.run(["sha256sum", path], check=True, capture_output=True,
                                  text=True).stdout.split()[0]
        rows = [("the updater's digest, Linux build", probe([self.digest_tool, path]))]
        if self.windows_digest_tool is not None:
            windows_path = "Z:" + path.replace("/", "\\")
            rows.append(("the updater's digest, Windows exe (32-bit) under Wine",
                         probe(["wine", self.windows_digest_tool, windows_path],
                               env=self.wine_environment)))
        rows.append(("sha256sum", timed_tool(["sha256sum", path])))
        rows.append(("openssl dgst -sha256", timed_tool(["openssl", "dgst", "-sha256", "-r", path])))
        samples = self.alternate(self.args.runs, *(once for _, once in rows))
        for (name, _), runs in zip(rows, samples):
            on_file = statistics.median(t for t, _ in runs)
            memory = [m for _, m in runs if m is not None]
            in_memory = statistics.median(memory) if memory else None
            log(f"  {name}: file " + " ".join(f"{t:.3f}" for t, _ in runs) + " s"
                + (("; memory " + " ".join(f"{m:.3f}" for m in memory) + " s") if memory else ""))
            self.digest_rows.append({"name": name, "file": on_file, "memory": in_memory,
                                     "samples": [t for t, _ in runs], "memory_samples": memory})

    # -- the point release ----------------------------------------------------------------

    def make_point(self):
        """The earlier release installed in an application directory, and the later one
        served twice: indexed with patches from the earlier one and compressed forms, and
        indexed plainly, where every changed file travels whole."""
        old = os.path.join(self.data, "point-old")
        new = os.path.join(self.data, "point-new")
        entries, changed, added = point_release.make(old, new)
        whole = os.path.join(self.serve, "point-whole")
        forms = os.path.join(self.serve, "point-forms")
        # Links, not copies: the index and its forms are new files in each folder.
        os.makedirs(self.serve, exist_ok=True)
        run(["cp", "-al", new, whole])
        run(["cp", "-al", new, forms])
        self.sign_release(whole)
        log("bench: point release: making the patches and compressed forms")
        self.sign_release(forms, ["--patch-from", old, "--compress"])
        app = self.new_app("point-forms")
        run(["cp", "-a", os.path.join(old, "."), app])
        run(["cp", "-a", app, os.path.join(self.templates, "point-whole")])
        self.point = {"old": old, "new": new, "entries": entries, "changed": changed,
                      "added": added, "releases": {"forms": forms, "whole": whole}}

    def write_point_manifests(self, proxy):
        for way in ("forms", "whole"):
            self.write_manifest(os.path.join(self.templates, f"point-{way}"),
                                proxy.url("http", f"point-{way}/"), self.point["entries"])

    def point_run(self, way):
        """One update of the installed earlier release to the later one, checked: every
        file the later release's, a backup of each changed file."""
        release = self.point["releases"][way]

        def once():
            app = self.fresh_copy(f"point-{way}", "updater")
            sample = measure([os.path.join(app, "vlto_updater"), "-u"], app)
            self.check_applied(app, release, self.point["entries"], backups=False)
            for entry in self.point["changed"]:
                if not os.path.isfile(os.path.join(app, "update_backup", entry)):
                    raise RuntimeError(f"the update in {app} did not complete: {entry} has no backup")
            return sample
        return once

    def point_forms(self):
        """The length of each form line of the index with patches, by the file it is for."""
        forms = {}
        path = None
        with open(os.path.join(self.point["releases"]["forms"], "update_index")) as index:
            for line in index.read().splitlines()[2:]:
                words = line.split(" ")
                if words[0] == "zstd":
                    forms.setdefault(path, {})["zstd"] = int(words[1])
                elif words[0] == "patch":
                    forms.setdefault(path, {})["patch"] = int(words[2])
                else:
                    path = line.split(" ", 2)[2]
        return forms

    def bench_point(self):
        point = self.point
        with_forms, whole = self.alternate(self.args.runs, self.point_run("forms"),
                                           self.point_run("whole"))
        rtt = 2 * self.args.delay_ms
        link = f"{rtt:g} ms, {self.args.rate_mbit:g} Mbit/s"
        count = len(point["entries"])
        self.record(f"Point release over {link}, {count} files: patches and compressed forms",
                    with_forms, whole, "the same release, changed files whole", "≤ 0.2")
        self.record("… the same release with every changed file whole", whole, None, "", "—")

        def size(folder, entry):
            return os.path.getsize(os.path.join(point[folder], entry))

        travelling = [*point["changed"], point["added"]]
        changing = sum(size("new", entry) for entry in travelling)
        total = sum(size("new", entry) for entry in point["entries"])
        largest = max(size("old", entry) for entry in point["changed"])
        forms = self.point_forms()
        sent_forms = statistics.median(self.served_of(with_forms))
        sent_whole = statistics.median(self.served_of(whole))
        time_forms = statistics.median(t for t, _ in with_forms)
        time_whole = statistics.median(t for t, _ in whole)
        rss = max(k for _, k in with_forms) / 1024
        ceiling = 16 + largest / MIB

        def mib(n):
            return f"{n / MIB:.1f} MiB"

        described = ", ".join(
            f"{entry} ({mib(size('new', entry))}, patch {forms.get(entry, {}).get('patch', 0):,} bytes)"
            for entry in point["changed"])
        added_form = forms.get(point["added"], {}).get("zstd")
        added = f"{point['added']} ({mib(size('new', point['added']))}" + (
            f", compressed {added_form:,} bytes)" if added_form else ", no compressed form)")
        self.point_lines += [
            "",
            f"Point release over {link} (delay_proxy.py with a rate), {count} files, "
            f"{mib(total)}; {len(point['changed'])} changed by about "
            f"{point_release.CHANGED_FRACTION * 100:g} %: {described}; one added: {added}. The files that change hold {changing:,} bytes ({mib(changing)}).",
            "",
            "| Point release | Measured | Target |",
            "|---|---:|---:|",
            f"| Bytes on the wire with patches (served by nginx, index and signature included) "
            f"| {sent_forms:,.0f} ({sent_forms / changing:.3f} of the files that change) | ≤ 0.1 |",
            f"| Bytes on the wire with every changed file whole | {sent_whole:,.0f} "
            f"({sent_whole / changing:.3f}) | — |",
            f"| Time with patches against every changed file whole | {time_forms:.2f} s / "
            f"{time_whole:.2f} s = {time_forms / time_whole:.2f} | ≤ 0.2 |",
            f"| Peak memory with patches | {rss:.1f} MiB | ≤ 16 MiB + {mib(largest)} "
            f"(the largest patched file, mapped) = {ceiling:.1f} MiB |",
            f"| Peak memory with every changed file whole | "
            f"{max(k for _, k in whole) / 1024:.1f} MiB | — |",
        ]

    @staticmethod
    def describe(samples):
        return " ".join(f"{t:.3f}" for t, _ in samples) + " s"

    def record(self, case, updater, ref, reference_name, target):
        u = statistics.median(t for t, _ in updater)
        r = statistics.median(t for t, _ in ref) if ref else None
        line = f"  {case}: updater {self.describe(updater)}"
        if ref:
            line += f"; {reference_name} {self.describe(ref)}"
        log(line)
        self.results.append({
            "case": case, "updater": u, "reference": r, "reference_name": reference_name,
            "ratio": u / r if r else None, "target": target,
            "rss": max((k for _, k in updater if k is not None), default=None),
            "samples": [t for t, _ in updater],
            "reference_samples": [t for t, _ in ref] if ref else [],
            "served": self.served_of(updater),
            "reference_served": self.served_of(ref) if ref else [],
        })

    @staticmethod
    def served_of(samples):
        return [sample.served for sample in samples
                if getattr(sample, "served", None) is not None]

    # -- report -------------------------------------------------------------------------

    @staticmethod
    def describe_served(served):
        if not served:
            return "—"
        low, high = min(served), max(served)
        text = f"{statistics.median(served):,.0f}"
        if low != high:
            text += f" ({low:,}–{high:,})"
        return text

    def served_table(self):
        rows = [row for row in self.results if row["served"] or row["reference_served"]]
        if not rows:
            return []
        lines = [
            "",
            "Bytes nginx served per run (its access log's $bytes_sent: bodies and headers, "
            "TLS left out), median of the runs and, where runs differ, their range:",
            "",
            "| Case | Updater (bytes) | Reference (bytes) |",
            "|---|---:|---:|",
        ]
        for row in rows:
            reference = self.describe_served(row["reference_served"])
            if row["reference_served"]:
                reference += f" ({row['reference_name']})"
            lines.append(f"| {row['case']} | {self.describe_served(row['served'])} | {reference} |")
        return lines

    def table(self):
        cores = len(os.sched_getaffinity(0))
        fstype = subprocess.run(["findmnt", "-no", "FSTYPE", "-T", self.data],
                                capture_output=True, text=True).stdout.strip() or "unknown"
        if self.mounted is not None:
            fstype += f" with a journal in a {self.args.disk_gib} GiB loop image"
        distant = ""
        if self.wants("distant", "distant-h2", "wine"):
            distant = (f", the distant server {2 * self.args.delay_ms:g} ms away "
                       "through delay_proxy.py")
        if self.wants("point"):
            distant += (f", the point release {2 * self.args.delay_ms:g} ms and "
                        f"{self.args.rate_mbit:g} Mbit/s away through delay_proxy.py")
        lines = [
            f"{datetime.date.today().isoformat()}, {cores} cores (nproc), Linux "
            f"{platform.release()}, {fstype}, nginx on loopback{distant}, median of "
            f"{self.args.runs} runs.",
            "",
            "| Case | Updater (s) | Reference (s) | Ratio | Target | Updater peak RSS (MiB) |",
            "|---|---:|---:|---:|---:|---:|",
        ]
        for row in self.results:
            reference = "—" if row["reference"] is None else f"{row['reference']:.3f} ({row['reference_name']})"
            ratio = "—" if row["ratio"] is None else f"{row['ratio']:.2f}"
            lines.append(f"| {row['case']} | {row['updater']:.3f} | {reference} | {ratio} | "
                         f"{row['target'] or '—'} | "
                         f"{'—' if row['rss'] is None else format(row['rss'] / 1024, '.1f')} |")
        lines.append("")
        lines.append(f"Peak RSS target: ≤ 16 MiB at {self.small_count:,} entries, the same for "
                     "256 MiB files as for 4 KiB ones. The Wine row's RSS is that of the Windows "
                     "process, Wine's own libraries included.")
        lines += self.served_table()
        lines += self.point_lines
        if self.digest_rows:
            lines += [
                "",
                f"SHA-256 of one {DIGEST_SIZE // MIB} MiB file in the page cache, in MB/s "
                "(10⁶ bytes a second), median of the same runs. The updater's digest times "
                "itself inside the process (file: read in 64 KiB pieces and hashed; memory: "
                "the same number of bytes from one buffer); the tools' figures are whole "
                "processes, their start included.",
                "",
                "| Digest | File (MB/s) | In memory (MB/s) |",
                "|---|---:|---:|",
            ]
            for row in self.digest_rows:
                memory = "—" if row["memory"] is None else f"{DIGEST_SIZE / row['memory'] / 1e6:,.0f}"
                lines.append(f"| {row['name']} | {DIGEST_SIZE / row['file'] / 1e6:,.0f} | {memory} |")
        for note in self.notes:
            lines.append("")
            lines.append(note)
        lines.append("")
        lines.append("Every run, in seconds (the medians above come from these):")
        lines.append("")
        for row in self.results:
            runs = " ".join(f"{t:.3f}" for t in row["samples"])
            line = f"- {row['case']}: updater {runs}"
            if row.get("reference_samples"):
                line += f"; {row['reference_name']} " + " ".join(
                    f"{t:.3f}" for t in row["reference_samples"])
            lines.append(line)
        for row in self.digest_rows:
            line = f"- SHA-256, {row['name']}: file " + " ".join(f"{t:.3f}" for t in row["samples"])
            if row["memory_samples"]:
                line += "; memory " + " ".join(f"{t:.3f}" for t in row["memory_samples"])
            lines.append(line)
        return "\n".join(lines)

    # -- the whole run ------------------------------------------------------------------

    def main(self):
        # A run with --keep leaves its loop file system mounted.
        leftover = os.path.join(self.work, "disk")
        if os.path.ismount(leftover):
            run(["umount", leftover])
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        started = time.monotonic()
        if self.wants("wine") and not (self.windows_updater and os.path.isfile(self.windows_updater)):
            message = "Wine case skipped: no Windows build (build/win32/vlto_updater.exe)"
            log(f"bench: {message}")
            self.notes.append(message)
            self.cases.remove("wine")
        if self.wants("digest") and self.windows_digest_tool is not None and not os.path.isfile(
                self.windows_digest_tool):
            message = f"Windows digest left out: no {self.windows_digest_tool}"
            log(f"bench: {message}")
            self.notes.append(message)
            self.windows_digest_tool = None
        if self.wants("digest") and self.digest_tool is None:
            message = "Digest case skipped: no --digest-tool"
            log(f"bench: {message}")
            self.notes.append(message)
            self.cases.remove("digest")
        if not self.wants("digest"):
            self.windows_digest_tool = None
        if (self.wants("wine") or self.windows_digest_tool) and shutil.which("wine") is None:
            message = "Wine case and Windows digest skipped: wine is not installed"
            log(f"bench: {message}")
            self.notes.append(message)
            if self.wants("wine"):
                self.cases.remove("wine")
            self.windows_digest_tool = None
        server = None
        proxies = {}
        try:
            self.mount_scratch_disk()
            log(f"bench: making the data in {self.data}")
            os.makedirs(self.data, exist_ok=True)
            self.make_key()
            self.new_app("baseline")
            certificate = self.make_certificate() if self.wants("distant-h2") else None
            if self.wants("large"):
                self.make_large()
            if self.wants("small", "distant", "distant-h2", "wine"):
                self.make_small()
            if self.wants("long"):
                self.make_long()
            if self.wants("digest"):
                self.make_digest()
            if self.wants("point"):
                self.make_point()
            os.sync()
            log(f"bench: data ready in {time.monotonic() - started:.0f} s")

            server = Nginx(self.serve, os.path.join(self.work, "nginx"), certificate)
            server.start()
            global SERVED_LOG
            SERVED_LOG = os.path.join(server.folder, "served.log")
            log(f"bench: nginx on 127.0.0.1:{server.port}"
                + (f" and, with TLS, :{server.tls_port}" if server.tls_port else ""))
            for case in ("distant", "distant-h2", "wine"):
                if self.wants(case):
                    target = server.tls_port if case == "distant-h2" else server.port
                    proxies[case] = DelayProxy(target, self.args.delay_ms)
                    proxies[case].start()
                    log(f"bench: {case}: delay proxy on 127.0.0.1:{proxies[case].port}, "
                        f"{self.args.delay_ms:g} ms each way")
            if self.wants("point"):
                proxies["point"] = DelayProxy(server.port, self.args.delay_ms, self.args.rate_mbit)
                proxies["point"].start()
                log(f"bench: point: delay proxy on 127.0.0.1:{proxies['point'].port}, "
                    f"{self.args.delay_ms:g} ms each way, {self.args.rate_mbit:g} Mbit/s each way")
            if "distant-h2" in proxies and not self.prepare_trust(proxies["distant-h2"]):
                proxies.pop("distant-h2").stop()
                self.cases.remove("distant-h2")
            if (self.wants("wine") or self.windows_digest_tool) and not self.start_wine():
                self.stop_wine()
                if "wine" in proxies:
                    proxies.pop("wine").stop()
                if self.wants("wine"):
                    self.cases.remove("wine")
                self.windows_digest_tool = None
            self.write_manifests(server, proxies)
            if self.wants("point"):
                self.write_point_manifests(proxies["point"])

            log("bench: no manifest")
            self.bench_baseline()
            if self.wants("large"):
                log("bench: large files")
                self.bench_large(server)
            if self.wants("small"):
                log("bench: many small files")
                self.bench_small(server)
            distant_curl = None
            if self.wants("distant"):
                log("bench: distant server, HTTP/1.1")
                distant_curl = self.bench_distant(proxies["distant"], "distant")
            if self.wants("distant-h2"):
                log("bench: distant server, HTTPS with HTTP/2")
                self.bench_distant(proxies["distant-h2"], "distant-h2")
            if self.wants("wine"):
                log("bench: the Windows exe under Wine, distant server, HTTP/1.1")
                self.bench_wine(distant_curl)
            if self.wants("long"):
                log("bench: long manifests")
                self.bench_long()
            if self.wants("digest"):
                log("bench: SHA-256 digests of one file")
                self.bench_digest()
            if self.wants("point"):
                log("bench: a point release over a slow link")
                self.bench_point()
            table = self.table()
        finally:
            self.stop_wine()
            for proxy in proxies.values():
                proxy.stop()
            if server is not None:
                server.stop()
            self.clear_runs()
            if not self.args.keep:
                shutil.rmtree(self.data, ignore_errors=True)
                self.unmount_scratch_disk()

        with open(os.path.join(self.work, "results.md"), "w") as out:
            out.write(table + "\n")
        print(table)
        log(f"bench: done in {time.monotonic() - started:.0f} s; table in "
            f"{os.path.join(self.work, 'results.md')}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--updater", required=True)
    parser.add_argument("--manifest-tool", required=True)
    parser.add_argument("--floor-tool", required=True)
    parser.add_argument("--measure-tool", required=True)
    parser.add_argument("--windows-updater", help="the Windows exe, for the wine case")
    parser.add_argument("--digest-tool", help="digest_speed of the Linux build, for the digest case")
    parser.add_argument("--windows-digest-tool",
                        help="digest_speed.exe of the Windows build, for the digest case")
    parser.add_argument("--windows-desktop-holder",
                        help="desktop_holder.exe of the Windows build, for the wine case")
    parser.add_argument("--windows-commit-moves",
                        help="commit_moves.exe of the Windows build, for the wine case")
    parser.add_argument("--work", required=True, help="bench folder; emptied first")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cases", default=",".join(ALL_CASES),
                        type=lambda text: [c for c in text.split(",") if c],
                        help=f"any of {','.join(ALL_CASES)}")
    parser.add_argument("--small-files", type=int, default=5000,
                        help="files in the small and distant cases (in up to 50 directories)")
    parser.add_argument("--wine-files", type=int, default=0,
                        help="files in the wine case; default: as many as --small-files")
    parser.add_argument("--delay-ms", type=float, default=25.0,
                        help="one-way delay of the distant server")
    parser.add_argument("--rate-mbit", type=float, default=20.0,
                        help="the link's rate in each direction in the point case, Mbit/s")
    parser.add_argument("--keep", action="store_true",
                        help="keep the data (and the loop file system mounted) afterwards")
    parser.add_argument("--plain", action="store_true",
                        help="keep the data on the bench folder's own disk, without a loop file system")
    parser.add_argument("--disk-gib", type=int, default=8, help="size of the loop image")
    args = parser.parse_args()
    unknown = set(args.cases) - set(ALL_CASES)
    if unknown:
        parser.error(f"unknown cases: {', '.join(sorted(unknown))}")
    if args.small_files < 1:
        parser.error("--small-files must be at least 1")
    global MEASURE_TOOL, MEASURE_RESULT
    MEASURE_TOOL = os.path.abspath(args.measure_tool)
    MEASURE_RESULT = os.path.join(os.path.abspath(args.work), "measure.out")
    os.umask(0o022)
    # A terminating signal unwinds like an exception, so nginx, the proxies and the Wine
    # server are stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    Bench(args).main()


if __name__ == "__main__":
    main()
