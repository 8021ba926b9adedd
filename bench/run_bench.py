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
  none   no manifest: the memory of the program and its shared libraries alone, which is
         the floor under every other memory figure.
  large  two files of 256 MiB; reference: one curl process for both files and both
         signatures over one connection, minisign -V, cp for the backup and for the
         temporary copy, sync of the temporary copy, mv into place.
  small  5,000 files of 4 KiB in 50 directories; floor: one curl process for every file
         and signature over one connection, then writing, flushing and renaming as many
         files of the same size (write_floor). The floor is measured a second time with a
         flush of the directory after each rename, which the updater does to make each
         replacement last.
  long   manifests of 10,000 and 100,000 entries that are all refused (they climb out of
         the application directory with ".."): the cost of reading and walking the list.
"""

import argparse
import datetime
import filecmp
import os
import platform
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

MIB = 1 << 20

LARGE_FILES = ["alpha.bin", "beta.bin"]
LARGE_SIZE = 256 * MIB
SMALL_DIRECTORIES = 50
SMALL_FILES_PER_DIRECTORY = 100
SMALL_SIZE = 4096
LONG_COUNTS = [10_000, 100_000]

# The standard tools doing what the updater does for the large files, in the same order:
# every download first, then per file the check, the backup, the temporary copy, its flush
# and the rename. Runs in a copy of the application directory.
LARGE_REFERENCE = r"""
set -euo pipefail
base=$1
shift
mkdir -p update update_backup
downloads=()
for f in "$@"; do
    downloads+=(-o "update/$f" "$base$f" -o "update/$f.minisig" "$base$f.minisig")
done
curl -sS --fail "${downloads[@]}"
for f in "$@"; do
    minisign -Vq -p update_key.pub -m "update/$f"
    cp "$f" "update_backup/$f"
    cp "update/$f" "${f}up"
    sync "${f}up"
    mv "${f}up" "$f"
done
"""

# The floor for many small files: the downloads over one connection, then the least disk
# work that puts as many files in place safely.
SMALL_FLOOR = r"""
set -euo pipefail
curl -sS --fail --create-dirs --config "$1"
shift
"$@"
"""


def log(message):
    print(message, file=sys.stderr, flush=True)


def run(argv, **kwargs):
    subprocess.run(argv, check=True, **kwargs)


MEASURE_TOOL = None  # bench/measure.c, compiled by ./dev bench


def measure(argv, cwd):
    """Runs one program to its end in `cwd`; returns its wall time in seconds and its peak
    resident memory in KiB, both of that program alone (see measure.c for why a small
    program of its own starts it)."""
    result = os.path.join(os.path.dirname(MEASURE_TOOL), "measure.out")
    subprocess.run([MEASURE_TOOL, result, *argv], cwd=cwd, check=True)
    with open(result) as figures:
        seconds, rss, status = figures.read().split()
    os.remove(result)
    if status != "0":
        raise RuntimeError(f"{argv[0]} ended with status {status} in {cwd}")
    return float(seconds), int(rss)


def write_random_file(path, size, chunk=4 * MIB):
    with open(path, "wb") as out:
        left = size
        while left > 0:
            piece = min(chunk, left)
            out.write(os.urandom(piece))
            left -= piece


def sign_files(key, files, batch=500):
    # minisign signs many files in one run; batches keep the command line short.
    for start in range(0, len(files), batch):
        run(["minisign", "-S", "-s", key, "-m", *files[start:start + batch]],
            stdout=subprocess.DEVNULL)


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx:
    """nginx in the foreground on a free loopback port, serving `root`."""

    def __init__(self, root, folder):
        self.root = root
        self.folder = folder
        self.process = None
        self.port = None

    def _config(self, port):
        temp = os.path.join(self.folder, "temp")
        os.makedirs(temp, exist_ok=True)
        # Run as root, nginx would hand its worker to "nobody", who may not read the
        # bench folder; the worker stays with the user who runs the bench instead.
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};\n" if os.geteuid() == 0 else ""
        return f"""{user}daemon off;
worker_processes 1;
pid {self.folder}/nginx.pid;
error_log {self.folder}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 60s;
    keepalive_requests 1000000;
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
}}
"""

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        config = os.path.join(self.folder, "nginx.conf")
        for _ in range(5):
            port = free_loopback_port()
            with open(config, "w") as out:
                out.write(self._config(port))
            self.process = subprocess.Popen(
                ["nginx", "-p", self.folder, "-c", config, "-e", os.path.join(self.folder, "error.log")],
                stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.process.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1):
                        self.port = port
                        return
                except OSError:
                    time.sleep(0.05)
            # Someone took the port meanwhile, or nginx failed: try another port.
            self.stop()
        raise RuntimeError(f"nginx did not start; see {self.folder}/error.log")

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"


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
        self.results = []

    def set_data_root(self, root):
        self.data = root
        self.serve = os.path.join(root, "serve")
        self.templates = os.path.join(root, "templates")
        self.runs = os.path.join(root, "runs")
        self.key = os.path.join(root, "key")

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

    # -- data ---------------------------------------------------------------------------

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

    def new_app(self, name):
        app = os.path.join(self.templates, name)
        os.makedirs(app)
        shutil.copy2(self.updater, os.path.join(app, "vlto_updater"))
        shutil.copy2(self.public_key, os.path.join(app, "update_key.pub"))
        return app

    def write_manifest(self, app, base_url, entries):
        listing = os.path.join(self.data, "entries.txt")
        with open(listing, "w", encoding="utf-8") as out:
            out.write("".join(entry + "\n" for entry in entries))
        run([self.manifest_tool, "write", "--base", base_url, "--out",
             os.path.join(app, "update_self"), "--from", listing])
        os.remove(listing)

    def small_entries(self):
        entries = []
        for d in range(SMALL_DIRECTORIES):
            for f in range(SMALL_FILES_PER_DIRECTORY):
                entries.append(f"d{d:02d}/f{d * SMALL_FILES_PER_DIRECTORY + f:04d}.bin")
        return entries

    def make_large(self):
        release = os.path.join(self.serve, "large")
        os.makedirs(release)
        app = self.new_app("large")
        for name in LARGE_FILES:
            write_random_file(os.path.join(release, name), LARGE_SIZE)
            write_random_file(os.path.join(app, name), LARGE_SIZE)
        sign_files(self.secret_key, [os.path.join(release, name) for name in LARGE_FILES])

    def make_small(self):
        release = os.path.join(self.serve, "small")
        app = self.new_app("small")
        entries = self.small_entries()
        for entry in entries:
            for root in (release, app):
                path = os.path.join(root, entry)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as out:
                    out.write(os.urandom(SMALL_SIZE))
        sign_files(self.secret_key, [os.path.join(release, entry) for entry in entries])

    def make_long(self):
        for count in LONG_COUNTS:
            self.new_app(f"long{count}")

    def write_manifests(self, server, cases):
        if "large" in cases:
            self.write_manifest(os.path.join(self.templates, "large"), server.url("large/"),
                                LARGE_FILES)
        if "small" in cases:
            entries = self.small_entries()
            self.write_manifest(os.path.join(self.templates, "small"), server.url("small/"),
                                entries)
            # curl's list of every file and signature, written to the floor's staging folder.
            with open(os.path.join(self.data, "small.curl"), "w") as out:
                for entry in entries:
                    for name in (entry, entry + ".minisig"):
                        out.write(f'url = "{server.url("small/" + name)}"\n')
                        out.write(f'output = "update/{name}"\n')
        if "long" in cases:
            for count in LONG_COUNTS:
                entries = [f"../outside/e{i:06d}.bin" for i in range(count)]
                self.write_manifest(os.path.join(self.templates, f"long{count}"),
                                    server.url("long/"), entries)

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

    def check_applied(self, app, release, entries, manifest_goes=True):
        """Stops the bench when an update left anything undone."""
        problems = []
        if manifest_goes and os.path.exists(os.path.join(app, "update_self")):
            problems.append("the manifest is still there")
        for entry in entries:
            installed = os.path.join(app, entry)
            if not filecmp.cmp(installed, os.path.join(release, entry), shallow=False):
                problems.append(f"{entry} was not replaced")
                break
            if not os.path.isfile(os.path.join(app, "update_backup", entry)):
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

    def updater_run(self, template, release=None, entries=()):
        def once():
            app = self.fresh_copy(template, "updater")
            elapsed, rss = measure([os.path.join(app, "vlto_updater"), "-u"], app)
            if release is not None:
                self.check_applied(app, release, entries)
            elif os.path.exists(os.path.join(app, "update_self")):
                raise RuntimeError(f"the update in {app} did not complete")
            return elapsed, rss
        return once

    def bench_large(self, server):
        release = os.path.join(self.serve, "large")

        def reference():
            app = self.fresh_copy("large", "reference")
            elapsed, rss = measure(["bash", "-c", LARGE_REFERENCE, "reference", server.url("large/"),
                                    *LARGE_FILES], app)
            # The manifest is the updater's to delete; the tools leave it.
            self.check_applied(app, release, LARGE_FILES, manifest_goes=False)
            return elapsed, rss

        updater, ref = self.alternate(self.args.runs, self.updater_run("large", release, LARGE_FILES),
                                      reference)
        self.record("Large files, 2 × 256 MiB", updater, ref, "reference", "≤ 1.2")

    def bench_small(self, server):
        release = os.path.join(self.serve, "small")
        entries = self.small_entries()
        curl_list = os.path.join(self.data, "small.curl")
        counts = [str(SMALL_DIRECTORIES), str(SMALL_FILES_PER_DIRECTORY), str(SMALL_SIZE)]

        def floor(sync_directory):
            def once():
                folder = self.fresh_copy(None, "floor")
                extra = ["--sync-directory"] if sync_directory else []
                return measure(["bash", "-c", SMALL_FLOOR, "floor", curl_list, self.floor_tool,
                                *extra, ".", *counts], folder)
            return once

        updater, plain, flushed = self.alternate(
            self.args.runs, self.updater_run("small", release, entries), floor(False), floor(True))
        self.record("Many small files, 5,000 × 4 KiB", updater, plain, "floor", "≤ 1.5")
        self.record("… against a floor that also flushes the directory per file", updater,
                    flushed, "floor + directory flush", "—")

    def bench_baseline(self):
        """The updater with no manifest: the memory of the program and its libraries."""
        samples = []
        for _ in range(self.args.runs):
            app = self.fresh_copy("baseline", "updater")
            samples.append(measure([os.path.join(app, "vlto_updater"), "-u"], app))
            self.clear_runs()
        self.results.append({
            "case": "No manifest (the program and its libraries)",
            "updater": statistics.median(t for t, _ in samples), "reference": None,
            "reference_name": "", "ratio": None, "target": "", "rss": max(r for _, r in samples),
            "samples": [t for t, _ in samples],
        })

    def bench_long(self):
        medians = []
        for count in LONG_COUNTS:
            once = self.updater_run(f"long{count}")
            samples = []
            for _ in range(self.args.runs):
                samples.append(once())
                self.clear_runs()
            medians.append(statistics.median(t for t, _ in samples))
            ratio = medians[-1] / medians[0] if len(medians) > 1 else None
            self.results.append({
                "case": f"Long manifest, {count:,} entries refused",
                "updater": medians[-1],
                "reference": medians[0] if ratio is not None else None,
                "reference_name": f"{LONG_COUNTS[0]:,} entries" if ratio is not None else "",
                "ratio": ratio,
                "target": "≤ 12" if ratio is not None else "",
                "rss": max(r for _, r in samples),
                "samples": [t for t, _ in samples],
            })
            log(f"  {count:,} entries: {self.describe(samples)}")

    @staticmethod
    def describe(samples):
        return " ".join(f"{t:.3f}" for t, _ in samples) + " s"

    def record(self, case, updater, ref, reference_name, target):
        u = statistics.median(t for t, _ in updater)
        r = statistics.median(t for t, _ in ref)
        log(f"  {case}: updater {self.describe(updater)}; {reference_name} {self.describe(ref)}")
        self.results.append({
            "case": case, "updater": u, "reference": r, "reference_name": reference_name,
            "ratio": u / r, "target": target, "rss": max(k for _, k in updater),
            "samples": [t for t, _ in updater], "reference_samples": [t for t, _ in ref],
        })

    # -- report -------------------------------------------------------------------------

    def table(self):
        cores = len(os.sched_getaffinity(0))
        fstype = subprocess.run(["findmnt", "-no", "FSTYPE", "-T", self.data],
                                capture_output=True, text=True).stdout.strip() or "unknown"
        if self.mounted is not None:
            fstype += f" with a journal in a {self.args.disk_gib} GiB loop image"
        lines = [
            f"{datetime.date.today().isoformat()}, {cores} cores (nproc), Linux "
            f"{platform.release()}, {fstype}, nginx on loopback, median of {self.args.runs} runs.",
            "",
            "| Case | Updater (s) | Reference (s) | Ratio | Target | Updater peak RSS (MiB) |",
            "|---|---:|---:|---:|---:|---:|",
        ]
        for row in self.results:
            reference = "—" if row["reference"] is None else f"{row['reference']:.3f} ({row['reference_name']})"
            ratio = "—" if row["ratio"] is None else f"{row['ratio']:.2f}"
            lines.append(f"| {row['case']} | {row['updater']:.3f} | {reference} | {ratio} | "
                         f"{row['target'] or '—'} | {row['rss'] / 1024:.1f} |")
        lines.append("")
        lines.append("Peak RSS target: ≤ 16 MiB in every case, the same for 256 MiB files as for 4 KiB ones.")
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
        return "\n".join(lines)

    # -- the whole run ------------------------------------------------------------------

    def main(self):
        cases = self.args.cases
        # A run with --keep leaves its loop file system mounted.
        leftover = os.path.join(self.work, "disk")
        if os.path.ismount(leftover):
            run(["umount", leftover])
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        started = time.monotonic()
        server = Nginx(self.serve, os.path.join(self.work, "nginx"))
        try:
            self.mount_scratch_disk()
            log(f"bench: making the data in {self.data}")
            os.makedirs(self.data, exist_ok=True)
            self.make_key()
            self.new_app("baseline")
            if "large" in cases:
                self.make_large()
            if "small" in cases:
                self.make_small()
            if "long" in cases:
                self.make_long()
            os.sync()
            log(f"bench: data ready in {time.monotonic() - started:.0f} s")

            server.root = self.serve
            server.start()
            log(f"bench: nginx on 127.0.0.1:{server.port}")
            self.write_manifests(server, cases)
            log("bench: no manifest")
            self.bench_baseline()
            if "large" in cases:
                log("bench: large files")
                self.bench_large(server)
            if "small" in cases:
                log("bench: many small files")
                self.bench_small(server)
            if "long" in cases:
                log("bench: long manifests")
                self.bench_long()
            table = self.table()
        finally:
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
    parser.add_argument("--work", required=True, help="bench folder; emptied first")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cases", default="large,small,long",
                        type=lambda text: [c for c in text.split(",") if c])
    parser.add_argument("--keep", action="store_true",
                        help="keep the data (and the loop file system mounted) afterwards")
    parser.add_argument("--plain", action="store_true",
                        help="keep the data on the bench folder's own disk, without a loop file system")
    parser.add_argument("--disk-gib", type=int, default=8, help="size of the loop image")
    args = parser.parse_args()
    unknown = set(args.cases) - {"large", "small", "long"}
    if unknown:
        parser.error(f"unknown cases: {', '.join(sorted(unknown))}")
    global MEASURE_TOOL
    MEASURE_TOOL = os.path.abspath(args.measure_tool)
    os.umask(0o022)
    # A terminating signal unwinds like an exception, so nginx is stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    Bench(args).main()


if __name__ == "__main__":
    main()
