#!/usr/bin/env python3
"""The links between README.md and the pages under docs/: every link to a file of the
project names one that is there, and every #anchor names a heading of the page it points
to, with the anchors a Markdown viewer makes (lower case, punctuation dropped, spaces as
hyphens). A page moved or a heading renamed leaves no link behind pointing at nothing.

usage: doc_links_test.py SOURCE_DIR
"""
import glob
import os
import re
import sys


def prose(path):
    """The lines of a page outside its fenced code blocks."""
    fenced = False
    with open(path, encoding="utf-8") as page:
        for line in page:
            if line.startswith("```"):
                fenced = not fenced
            elif not fenced:
                yield line


def anchors(path):
    found = set()
    for line in prose(path):
        heading = re.match(r"^#+ (.*)", line)
        if heading:
            text = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower())
            found.add(text.replace(" ", "-"))
    return found


def main(source):
    pages = [os.path.join(source, "README.md")]
    pages += sorted(glob.glob(os.path.join(source, "docs", "**", "*.md"), recursive=True))
    problems = []
    links = 0
    for page in pages:
        shown = os.path.relpath(page, source)
        for line in prose(page):
            for target in re.findall(r"\]\(([^)\s]+)\)", line):
                if re.match(r"^[a-z]+:", target):
                    continue  # a URL of elsewhere
                links += 1
                path, _, anchor = target.partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                if not os.path.exists(dest):
                    problems.append(f"{shown}: {target}: no such file")
                elif anchor and os.path.isfile(dest) and anchor not in anchors(dest):
                    problems.append(f"{shown}: {target}: no such heading")
    for problem in problems:
        print("FAIL:", problem)
    if links == 0:
        print("FAIL: no link between the pages was found")
        return 1
    if not problems:
        print("every link between the pages leads somewhere")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
