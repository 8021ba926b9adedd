"""Two releases of a desktop application a point release apart, for the bench.

The files are slices of this machine's own ELF binaries (libraries under
/usr/lib/x86_64-linux-gnu and programs under /usr/bin, the largest first), so that they
compress as code does, and text files are slices of its licence and copyright texts. The
later release changes three files by about 3 % each, in edits scattered over the whole file
(bytes replaced, inserted and removed, the new bytes code from elsewhere on the machine),
and adds one file. The random choices always start from the same state, and the rest comes
from the machine's files, so two runs on the same machine make the same releases.
"""

import bisect
import glob
import os
import random

KIB = 1 << 10
MIB = 1 << 20

CHANGED_FRACTION = 0.03

# (path, size): the earlier release. Three of them change, one file is added.
LAYOUT = [
    ("bin/ostrivan", 40 * MIB),
    ("bin/libostrivan_core.so", 24 * MIB),
    ("bin/libostrivan_ui.so", 12 * MIB),
    ("bin/librender.so", 8 * MIB),
    ("bin/libscript.so", 5 * MIB),
    ("data/icudt.dat", 28 * MIB),
    *[(f"plugins/p{n:02d}.so", size) for n, size in enumerate(
        [1536 * KIB, 96 * KIB, 640 * KIB, 2 * MIB, 320 * KIB, 1200 * KIB, 64 * KIB,
         1536 * KIB, 800 * KIB, 256 * KIB, 1800 * KIB, 128 * KIB, 960 * KIB, 512 * KIB,
         1100 * KIB, 200 * KIB, 700 * KIB, 1400 * KIB, 384 * KIB, 900 * KIB], start=1)],
    *[(f"resources/lang/{lang}.txt", size) for lang, size in zip(
        ["de", "en", "es", "fr", "it", "ja", "pl", "pt"],
        [210 * KIB, 180 * KIB, 205 * KIB, 215 * KIB, 200 * KIB, 390 * KIB, 220 * KIB, 198 * KIB])],
    ("license.txt", 36 * KIB),
    ("readme.txt", 12 * KIB),
]
CHANGED = ["bin/ostrivan", "bin/libostrivan_core.so", "plugins/p08.so"]
ADDED = ("plugins/p21.so", 768 * KIB)
# Where the random choices start, the same for every run.
RANDOM_START = 20261221


class Pool:
    """The concatenation of a list of files, read at any offset (past its end it starts
    over)."""

    def __init__(self, paths):
        self.files = []
        self.starts = []
        self.size = 0
        for path in paths:
            length = os.path.getsize(path)
            if length > 0:
                self.files.append((self.size, length, path))
                self.starts.append(self.size)
                self.size += length
        if self.size == 0:
            raise RuntimeError("no file to make the releases' content from")

    def read(self, offset, size):
        pieces = []
        offset %= self.size
        while size > 0:
            start, length, path = self.files[bisect.bisect_right(self.starts, offset) - 1]
            with open(path, "rb") as source:
                source.seek(offset - start)
                piece = source.read(min(size, start + length - offset))
            pieces.append(piece)
            size -= len(piece)
            offset = (offset + len(piece)) % self.size
        return b"".join(pieces)


def is_elf(path):
    try:
        with open(path, "rb") as source:
            return source.read(4) == b"\x7fELF"
    except OSError:
        return False


def code_pool():
    paths = [path for folder in ("/usr/lib/x86_64-linux-gnu", "/usr/bin")
             for path in glob.glob(os.path.join(folder, "*"))
             if os.path.isfile(path) and not os.path.islink(path) and is_elf(path)]
    # The largest first, so that the large files of the application are each mostly one
    # large library, as the main binary of an application is.
    paths.sort(key=lambda path: (-os.path.getsize(path), path))
    return Pool(paths)


def text_pool(fallback):
    paths = sorted(glob.glob("/usr/share/common-licenses/*") +
                   glob.glob("/usr/share/doc/*/copyright"))
    paths = [path for path in paths if os.path.isfile(path)]
    return Pool(paths) if paths else fallback


def edited(content, rng, pool, taken, fraction=CHANGED_FRACTION):
    """`content` with about `fraction` of its bytes changed in edits spread over it: one
    every 32 KiB on average, each a run of bytes replaced, inserted or removed. New bytes
    come from the pool beyond its first `taken` bytes, which the releases' files hold,
    where the pool is large enough: code the earlier release does not have."""
    count = max(8, len(content) // (32 * KIB))
    mean = max(1.0, fraction * len(content) / count)
    points = sorted(rng.sample(range(len(content)), count))
    pieces = []
    at = 0
    for point in points:
        if point < at:
            continue
        length = min(8 * KIB, 1 + int(rng.expovariate(1 / mean)))
        kind = rng.random()
        pieces.append(content[at:point])
        new = pool.read(rng.randrange(taken if pool.size > 2 * taken else 0, pool.size), length)
        if kind < 0.6:  # replaced
            pieces.append(new)
            at = point + length
        elif kind < 0.85:  # inserted
            pieces.append(new)
            at = point
        else:  # removed
            at = point + length
    pieces.append(content[at:])
    return b"".join(pieces)


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(content)


def make(old_folder, new_folder):
    """Writes the earlier release into `old_folder` and the later one into `new_folder`.
    Returns the later release's paths, the changed ones and the added one."""
    rng = random.Random(RANDOM_START)
    code = code_pool()
    text = text_pool(code)
    offsets = {"code": 0, "text": 0}
    taken = sum(size for path, size in [*LAYOUT, ADDED] if not path.endswith(".txt"))

    def content(path, size):
        kind = "text" if path.endswith(".txt") else "code"
        pool = text if kind == "text" else code
        data = pool.read(offsets[kind], size)
        offsets[kind] += size
        return data

    for path, size in LAYOUT:
        data = content(path, size)
        write(os.path.join(old_folder, path), data)
        if path in CHANGED:
            data = edited(data, rng, code, taken)
        write(os.path.join(new_folder, path), data)
    write(os.path.join(new_folder, ADDED[0]), content(*ADDED))
    paths = sorted([path for path, _ in LAYOUT] + [ADDED[0]])
    return paths, list(CHANGED), ADDED[0]
