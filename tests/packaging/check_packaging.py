#!/usr/bin/env python3
"""check_packaging.py: checks of the manual page, the install rules and the Debian package.

Each check is a subcommand run by CTest; it prints one line per fault, in the form
"what(input): got X, want Y", and exits 0 when all is well, 1 on a fault, and 77 when a
tool it needs is missing (CTest's SKIP_RETURN_CODE). Scratch files go to a fresh
temporary directory, removed at the end; only the package check writes into the build
tree, to its own directory packaging-out/.
"""

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


class Faults:
    def __init__(self):
        self.failed = False

    def add(self, what, got, want):
        self.failed = True
        print(f"{what}: got {got}, want {want}")

    def check(self, what, got, want):
        if got != want:
            self.add(what, repr(got), repr(want))

    def status(self):
        return 1 if self.failed else 0



def has_program_interpreter(path):
    """True when the ELF64 file at path asks for a program interpreter (PT_INTERP), that is,
    when it is dynamically linked."""
    import struct
    with open(path, "rb") as f:
        elf = f.read()
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        return True
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    return any(struct.unpack_from("<I", elf, phoff + i * phentsize)[0] == 3 for i in range(phnum))

def skip(reason):
    print(f"skipped: {reason}")
    return SKIP


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


# --- README and manual page text ---------------------------------------------------------


def readme_messages(readme_text):
    """The quoted messages in the first column of the README's "Messages" table."""
    section = re.search(r"^## Messages\n(.*?)(?=^## |\Z)", readme_text, re.S | re.M)
    if not section:
        return []
    return re.findall(r'^\| "([^"]+)" \|', section.group(1), re.M)


def readme_statuses(readme_text):
    """The statuses in the first column of the README's "Exit status" table."""
    section = re.search(r"^## Exit status\n(.*?)(?=^## |\Z)", readme_text, re.S | re.M)
    if not section:
        return []
    return re.findall(r"^\| (\d+) \|", section.group(1), re.M)


def roff_literal(text):
    """Text as the manual page must write it so that it prints verbatim: hyphen-minus
    as \\- and the apostrophe as \\(aq (a plain - or ' may print as a hyphen or a
    closing quote)."""
    return text.replace("\\", "\\e").replace("-", "\\-").replace("'", "\\(aq")


def manual_sections(source):
    """Section name -> source lines, from the .SH requests of a man(7) page."""
    sections = {}
    current = None
    for line in source.splitlines():
        heading = re.match(r'^\.SH\s+"?([^"]*)"?\s*$', line)
        if heading:
            current = heading.group(1).strip()
            sections[current] = []
        elif current is not None:
            sections[current].append(line)
    return sections


def render_manual(manual):
    """The page as text, one paragraph a line, or None without groff. Long lines and no
    hyphenation keep every message on one line; the minus sign some devices print for
    \\- is mapped back to the hyphen-minus it stands for."""
    if not shutil.which("groff"):
        return None
    result = run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=1000n", "-rHY=0", manual],
                 env=dict(os.environ, LC_ALL="C.UTF-8"))
    text = result.stdout.replace("\u2212", "-")
    return [" ".join(line.split()) for line in text.splitlines()]


# --- checks ---------------------------------------------------------------------------------


def check_manual_format(args):
    """The page formats without a single warning, in groff and through man."""
    if not shutil.which("groff"):
        return skip("groff is not installed (Debian package groff-base)")
    faults = Faults()
    groff = run(["groff", "-ww", "-man", "-Tutf8", "-z", args.manual])
    faults.check(f"groff -ww -man -Tutf8 -z({args.manual}) output", groff.stdout + groff.stderr, "")
    faults.check(f"groff -ww -man -Tutf8 -z({args.manual}) status", groff.returncode, 0)
    if shutil.which("man"):
        env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
        man = run(["man", "--warnings=w", "-l", "-Tutf8", args.manual], env=env)
        faults.check(f"man --warnings=w -l -Tutf8({args.manual}) warnings", man.stderr, "")
        faults.check(f"man --warnings=w -l -Tutf8({args.manual}) status", man.returncode, 0)
    else:
        print("note: man is not installed (Debian package man-db); checked with groff only")
    return faults.status()


def check_manual_content(args):
    """The page says what the README says: every message verbatim, every exit status,
    and the project's version in its title line."""
    faults = Faults()
    with open(args.readme, encoding="utf-8") as f:
        readme = f.read()
    with open(args.manual, encoding="utf-8") as f:
        source = f.read()
    messages = readme_messages(readme)
    statuses = readme_statuses(readme)
    if not messages:
        faults.add(f"readme_messages({args.readme})", "no messages", "the Messages table")
    if not statuses:
        faults.add(f"readme_statuses({args.readme})", "no statuses", "the Exit status table")

    sections = manual_sections(source)
    for name in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS", "SECURITY",
                 "EXAMPLES", "SEE ALSO"):
        if name not in sections:
            faults.add(f"section({name})", "absent", "present")

    diagnostics = "\n".join(sections.get("DIAGNOSTICS", []))
    for message in messages:
        if roff_literal(message) not in diagnostics:
            faults.add(f"DIAGNOSTICS source({message})", "absent",
                       f"the text {roff_literal(message)!r}")
    rendered = render_manual(args.manual)
    if rendered is None:
        print("note: groff is not installed; messages checked in the page source only")
    else:
        for message in messages:
            if message not in rendered:
                faults.add(f"rendered page({message})", "no line with this text",
                           "a line of its own")

    exit_tags = set()
    lines = sections.get("EXIT STATUS", [])
    for i, line in enumerate(lines[:-1]):
        if line == ".TP":
            exit_tags.add(re.sub(r"^\.B\s+", "", lines[i + 1]).strip('"'))
    for status in statuses:
        if status not in exit_tags:
            faults.add(f"EXIT STATUS({status})", "absent", "a .TP entry")

    title = re.search(r'^\.TH\s+VORLIX\s+1\s+\S+\s+"vorlix ([^"]+)"', source, re.M)
    faults.check(f".TH version({args.manual})", title.group(1) if title else None, args.version)
    for page in ("tar", "gzip"):
        if f".BR {page} (1)" not in "\n".join(sections.get("SEE ALSO", [])):
            faults.add(f"SEE ALSO({page})", "absent", f"{page}(1)")
    return faults.status()


def manual_text(path):
    """The page's roff source from an installed file, plain or gzip-compressed."""
    if path.endswith(".gz"):
        with gzip.open(path, "rt", encoding="utf-8") as f:
            return f.read()
    with open(path, encoding="utf-8") as f:
        return f.read()


def installed_files(root):
    """Every non-directory under root, as paths relative to it."""
    found = set()
    for directory, _, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def check_tree(faults, what, root, prefix, manual_source, version, others=()):
    """An installed tree: exactly the binary, the page and the others named (paths under
    root), the page equal to its source, the binary runnable and printing the project's
    version in its banner."""
    binary = os.path.join(prefix, "bin", "vorlix")
    pages = [os.path.join(prefix, "share", "man", "man1", name)
             for name in ("vorlix.1", "vorlix.1.gz")]
    page = next((p for p in pages if os.path.isfile(os.path.join(root, p))), None)
    if page is None:
        faults.add(f"{what} manual page", "absent", " or ".join(pages))
    faults.check(f"{what} files", sorted(installed_files(root)),
                 sorted([binary] + ([page] if page else []) + list(others)))
    binary_path = os.path.join(root, binary)
    if not os.access(binary_path, os.X_OK):
        faults.add(f"{what} {binary}", "absent or not executable", "an executable")
        return
    mode = os.stat(binary_path).st_mode & 0o777
    faults.check(f"{what} mode({binary})", oct(mode), oct(0o755))
    if page:
        page_path = os.path.join(root, page)
        faults.check(f"{what} mode({page})", oct(os.stat(page_path).st_mode & 0o777), oct(0o644))
        if manual_text(page_path) != manual_source:
            faults.add(f"{what} content({page})", "different text", "man/vorlix.1 as it is")
    with tempfile.TemporaryDirectory(prefix="vorlix-banner-") as cwd:
        banner = run([binary_path], cwd=cwd)
    faults.check(f"{what} {binary}() status", banner.returncode, 1)
    title = banner.stdout.splitlines()[0] if banner.stdout else ""
    if not re.search(rf"(^|\s){re.escape(version)}(\s|$)", title):
        faults.add(f"{what} {binary}() banner title", repr(title), f"a line holding {version}")


def check_install(args):
    """cmake --install, into a prefix and into a DESTDIR under a system-like prefix."""
    faults = Faults()
    with open(args.manual, encoding="utf-8") as f:
        manual_source = f.read()
    with tempfile.TemporaryDirectory(prefix="vorlix-install-") as scratch:
        cases = [
            # name, --prefix, DESTDIR, tree root, prefix inside the tree
            ("prefix", os.path.join(scratch, "prefix"), None, os.path.join(scratch, "prefix"), ""),
            ("destdir", "/usr/local", os.path.join(scratch, "dest"), os.path.join(scratch, "dest"),
             os.path.join("usr", "local")),
        ]
        for name, prefix, destdir, root, inside in cases:
            env = dict(os.environ)
            env.pop("DESTDIR", None)
            if destdir:
                env["DESTDIR"] = destdir
            what = f"cmake --install({name}: --prefix {prefix}" + (
                f", DESTDIR={destdir})" if destdir else ")")
            result = run([args.cmake, "--install", args.build, "--prefix", prefix], env=env)
            if result.returncode != 0:
                faults.add(f"{what} status", result.returncode, 0)
                print(result.stdout + result.stderr)
                continue
            check_tree(faults, what, root, inside, manual_source, args.version)
    return faults.status()


LINTIAN_OVERRIDES = os.path.join("usr", "share", "lintian", "overrides", "vorlix")
COPYRIGHT = os.path.join("usr", "share", "doc", "vorlix", "copyright")
CHANGELOG = os.path.join("usr", "share", "doc", "vorlix", "changelog.Debian.gz")
COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def license_parts(license_text):
    """The holder named on LICENSE's "Copyright (c) ..." line and the text after it."""
    lines = license_text.split("\n")
    for i, line in enumerate(lines):
        match = re.fullmatch(r"Copyright \(c\) (.+)", line)
        if match:
            return match.group(1), "\n".join(lines[i + 1:]).strip("\n")
    return None, None


def check_copyright(faults, what, text, license_text):
    """Debian's machine-readable copyright format (DEP-5): a header paragraph naming the
    format, then one Files: * paragraph whose Copyright and License are LICENSE's."""
    holder, permission = license_parts(license_text)
    if holder is None:
        faults.add("LICENSE", "no line 'Copyright (c) ...'", "one")
        return
    paragraphs = text.rstrip("\n").split("\n\n")
    header = dict(line.split(": ", 1) for line in paragraphs[0].split("\n") if ": " in line)
    faults.check(f"{what} Format", header.get("Format"), COPYRIGHT_FORMAT)
    faults.check(f"{what} Upstream-Name", header.get("Upstream-Name"), "vorlix")
    faults.check(f"{what} paragraphs", len(paragraphs), 2)
    if len(paragraphs) < 2:
        return
    fields = {}
    current = None
    for line in paragraphs[1].split("\n"):
        if line.startswith(" "):
            fields[current].append(line[1:])
        else:
            current, value = line.split(":", 1)
            fields[current] = [value.strip()]
    faults.check(f"{what} Files", fields.get("Files"), ["*"])
    faults.check(f"{what} Copyright", fields.get("Copyright"), [holder])
    license_field = fields.get("License", [None])
    faults.check(f"{what} License", license_field[0], "Expat")
    body = "\n".join("" if line == "." else line for line in license_field[1:])
    if body != permission:
        faults.add(f"{what} License text", "different text", "LICENSE's text after its copyright line")


def check_changelog(faults, what, path, version, maintainer):
    """A Debian changelog compressed with gzip -9n: no name or time in the gzip header;
    its newest entry is for the package's version and signed by its maintainer with a
    date in RFC 5322 form whose weekday is right."""
    import email.utils
    with open(path, "rb") as f:
        head = f.read(10)
    faults.check(f"{what} gzip magic", head[:3], b"\x1f\x8b\x08")
    faults.check(f"{what} gzip FLG (no name: -n)", head[3:4], b"\x00")
    faults.check(f"{what} gzip MTIME (none: -n)", head[4:8], b"\x00\x00\x00\x00")
    faults.check(f"{what} gzip XFL (best compression: -9)", head[8:9], b"\x02")
    with gzip.open(path, "rt", encoding="utf-8") as f:
        lines = f.read().split("\n")
    top = re.fullmatch(r"vorlix \(([^)]+)\) [a-z-]+; urgency=(low|medium|high|emergency|critical)",
                       lines[0])
    faults.check(f"{what} first line's version", top.group(1) if top else lines[0], version)
    trailer = next((line for line in lines if line.startswith(" -- ")), None)
    match = re.fullmatch(r" -- (.+ <[^<>]+>)  (.+)", trailer or "")
    if not match:
        faults.add(f"{what} trailer line", repr(trailer), "' -- NAME <ADDRESS>  DATE'")
        return
    faults.check(f"{what} trailer maintainer", match.group(1), maintainer)
    date = email.utils.parsedate_to_datetime(match.group(2))
    faults.check(f"{what} trailer date", email.utils.format_datetime(date), match.group(2))


def check_lintian(faults, deb):
    """Debian's package checker finds no error. Its warnings are printed as notes."""
    if not shutil.which("lintian"):
        print("note: lintian is not installed (Debian package lintian); not run")
        return
    result = run(["lintian", "--info", deb])
    lines = result.stdout.splitlines()
    errors = [line for line in lines if line.startswith("E: ")]
    for line in lines:
        if line.startswith("W: "):
            print(f"note: lintian: {line}")
    if errors or result.returncode not in (0, 1, 2):
        faults.add(f"lintian({os.path.basename(deb)})", f"{result.returncode}: " + "\n".join(lines),
                   "no error")


def check_package(args):
    """cpack -G DEB: a package named vorlix at the project's version and the package's
    revision, holding a dynamically linked binary, the page, the copyright file and the
    changelog, with the control fields the archive tools expect, and accepted by lintian."""
    if not shutil.which("dpkg-deb"):
        return skip("dpkg-deb is not installed (Debian package dpkg)")
    faults = Faults()
    with open(args.manual, encoding="utf-8") as f:
        manual_source = f.read()
    with open(args.license, encoding="utf-8") as f:
        license_text = f.read()
    version = f"{args.version}-{args.revision}"
    out = os.path.join(args.build, "packaging-out")
    shutil.rmtree(out, ignore_errors=True)
    result = run([args.cpack, "-G", "DEB", "--config", os.path.join(args.build, "CPackConfig.cmake"),
                  "-B", out], cwd=args.build)
    debs = sorted(f for f in os.listdir(out) if f.endswith(".deb")) if os.path.isdir(out) else []
    if result.returncode != 0 or len(debs) != 1:
        faults.add("cpack -G DEB(status, packages)", (result.returncode, debs), "(0, one .deb)")
        print(result.stdout + result.stderr)
        return faults.status()
    deb = os.path.join(out, debs[0])
    arch = run(["dpkg-deb", "-f", deb, "Architecture"]).stdout.strip()
    faults.check(f"file name({deb})", debs[0], f"vorlix_{version}_{arch}.deb")

    def field(name):
        return run(["dpkg-deb", "-f", deb, name]).stdout.rstrip("\n")

    faults.check(f"dpkg-deb -f({debs[0]}) Package", field("Package"), "vorlix")
    faults.check(f"dpkg-deb -f({debs[0]}) Version", field("Version"), version)
    faults.check(f"dpkg-deb -f({debs[0]}) Section", field("Section"), "utils")
    maintainer = field("Maintainer")
    if not re.fullmatch(r"[^<>]+ <[^<>@\s]+@[^<>@\s]+>", maintainer):
        faults.add(f"dpkg-deb -f({debs[0]}) Maintainer", repr(maintainer), "'name <address>'")
    # The package's binary is linked dynamically, so it needs the C library.
    depends = field("Depends")
    if not re.search(r"(^|,\s*)libc6\b", depends):
        faults.add(f"dpkg-deb -f({debs[0]}) Depends", repr(depends), "libc6 among them")
    description = field("Description").split("\n")
    if len(description) < 2 or not description[0].strip() or len(description[0]) > 80:
        faults.add(f"dpkg-deb -f({debs[0]}) Description", repr(description[:2]),
                   "a summary line under 80 characters and an extended description")

    listing = run(["dpkg-deb", "-c", deb]).stdout
    entries = {}
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) >= 6:
            entries[parts[-1]] = (parts[0], parts[1])
    for path, mode in (("./usr/bin/vorlix", "-rwxr-xr-x"), ("./" + COPYRIGHT, "-rw-r--r--"),
                       ("./" + CHANGELOG, "-rw-r--r--"), ("./" + LINTIAN_OVERRIDES, "-rw-r--r--")):
        faults.check(f"dpkg-deb -c({debs[0]}) {path}", entries.get(path), (mode, "root/root"))
    pages = [p for p in ("./usr/share/man/man1/vorlix.1.gz", "./usr/share/man/man1/vorlix.1")
             if p in entries]
    if not pages:
        faults.add(f"dpkg-deb -c({debs[0]}) manual page", "absent",
                   "./usr/share/man/man1/vorlix.1(.gz)")
    else:
        faults.check(f"dpkg-deb -c({debs[0]}) {pages[0]}", entries[pages[0]],
                     ("-rw-r--r--", "root/root"))

    with tempfile.TemporaryDirectory(prefix="vorlix-deb-") as scratch:
        what = f"dpkg-deb -x({debs[0]})"
        unpacked = run(["dpkg-deb", "-x", deb, scratch])
        faults.check(f"{what} status", unpacked.returncode, 0)
        check_tree(faults, what, scratch, "usr", manual_source, args.version,
                   (COPYRIGHT, CHANGELOG, LINTIAN_OVERRIDES))
        binary = os.path.join(scratch, "usr", "bin", "vorlix")
        if os.path.isfile(binary) and not has_program_interpreter(binary):
            faults.add(f"{what} usr/bin/vorlix", "statically linked", "dynamically linked")
        if os.path.isfile(os.path.join(scratch, COPYRIGHT)):
            with open(os.path.join(scratch, COPYRIGHT), encoding="utf-8") as f:
                check_copyright(faults, f"{what} {COPYRIGHT}", f.read(), license_text)
        if os.path.isfile(os.path.join(scratch, CHANGELOG)):
            check_changelog(faults, f"{what} {CHANGELOG}", os.path.join(scratch, CHANGELOG),
                            version, maintainer)
    check_lintian(faults, deb)
    return faults.status()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="check", required=True)
    for name, function in (("manual-format", check_manual_format),
                           ("manual-content", check_manual_content),
                           ("install", check_install), ("package", check_package)):
        p = sub.add_parser(name)
        p.set_defaults(function=function)
        p.add_argument("--manual", required=True, help="the page's source, man/vorlix.1")
        if name == "manual-content":
            p.add_argument("--readme", required=True)
        if name in ("manual-content", "install", "package"):
            p.add_argument("--version", required=True, help="the project's version")
        if name in ("install", "package"):
            p.add_argument("--build", required=True, help="the configured and built tree")
        if name == "install":
            p.add_argument("--cmake", required=True)
        if name == "package":
            p.add_argument("--cpack", required=True)
            p.add_argument("--revision", required=True, help="the package's revision")
            p.add_argument("--license", required=True, help="the project's LICENSE")
    args = parser.parse_args()
    for name in ("manual", "readme", "build", "license"):
        if getattr(args, name, None):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    return args.function(args)


if __name__ == "__main__":
    sys.exit(main())
