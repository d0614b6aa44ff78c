#!/usr/bin/env python3
"""Writes the sample catalogue in its two layouts.

build/   text exports for the database-build start mode (packed into a zip by pack.sh)
import/  the same catalogue as downloaded update files for the run-time import

Rows are ended by "$$$", fields separated by a tab; field 1 is a row number that the readers
ignore (the line break after each "$$$" lands in it). Run it again after editing the tables.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
URL = "http://catalogue.example.invalid"
# Where the sample programs install; a version rule reads the file version of the program there.
PROGRAM_FILES = "C:\\Program Files"

CATEGORIES = [  # id, name, parent, order
    (1, "Internet", 0, 1),
    (2, "Office", 0, 2),
    (3, "Multimedia", 0, 3),
    (4, "System tools", 0, 4),
    (5, "Development", 0, 5),
    (6, "Security", 0, 6),
]

# id, name, category, summary, exe, versions (oldest first), praise, medium, criticize
PROGRAMS = [
    (101, "Ambervale Browser", 1, "Light web browser with tabs", "ambervale.exe", ["3.1.0", "3.2.4"], 120, 30, 8),
    (102, "Skylark Mail", 1, "Mail client for several accounts", "skylark.exe", ["5.0.2"], 40, 12, 5),
    (103, "Ferrygate FTP", 1, "File transfer client", "ferrygate.exe", ["2.7.1", "2.8.0"], 15, 4, 2),
    (104, "Rookwood Chat", 1, "Group chat and voice calls", "rookchat.exe", ["1.9.3", "2.0.0"], 66, 20, 14),
    (105, "Tidewater Downloader", 1, "Download accelerator", "tidedl.exe", ["4.4.0"], 9, 9, 9),
    (106, "Larkspur Reader", 1, "News feed reader", "larkspur.exe", ["0.9.8", "1.0.1"], 3, 1, 0),
    (201, "Brightfern Writer", 2, "Word processor", "bfwriter.exe", ["6.0.0", "6.1.2"], 210, 45, 20),
    (202, "Brightfern Sheets", 2, "Spreadsheet", "bfsheets.exe", ["6.0.0", "6.1.2"], 150, 33, 11),
    (203, "Quillpad Notes", 2, "Notes with folders and tags", "quillpad.exe", ["2.3.5"], 80, 10, 2),
    (204, "Orchard PDF", 2, "PDF viewer and printer", "orchardpdf.exe", ["11.2.0", "11.3.1"], 95, 25, 30),
    (205, "Miller's Ledger", 2, "Household accounts book", "ledger.exe", ["1.4.0"], 12, 3, 1),
    (206, "Cinderbox Dictionary", 2, "离线词典 (offline dictionary)", "cdict.exe", ["3.0.0", "3.0.7"], 44, 5, 3),
    (301, "Cobaltine Player", 3, "Audio and video player", "cobaltine.exe", ["8.8.0", "9.0.1"], 330, 60, 25),
    (302, "Heronsgate Music", 3, "Music library and tagger", "heronmusic.exe", ["4.0.0"], 70, 15, 6),
    (303, "Pebblestone Viewer", 3, "Image viewer", "pebbleview.exe", ["2.2.2", "2.3.0"], 58, 7, 4),
    (304, "Glassmoor Recorder", 3, "Screen and sound recorder", "glassrec.exe", ["1.1.0"], 21, 6, 9),
    (305, "Willowmere Converter", 3, "Video format converter", "willowconv.exe", ["5.5.1", "5.6.0"], 34, 11, 13),
    (306, "Saltmarsh Paint", 3, "Painting and photo retouch", "saltpaint.exe", ["7.0.3"], 48, 8, 2),
    (401, "Ironbridge Archiver", 4, "Zip and 7z archiver", "ironarc.exe", ["19.0.0", "19.2.0"], 410, 40, 12),
    (402, "Ashcombe Cleaner", 4, "Disk clean-up", "ashclean.exe", ["3.3.0"], 25, 19, 31),
    (403, "Foxglove Uninstaller", 4, "Removes programs and leftovers", "foxun.exe", ["2.0.4", "2.1.0"], 61, 14, 5),
    (404, "Kestrel Disk Info", 4, "Disk health and temperatures", "kestrel.exe", ["6.2.0"], 18, 2, 1),
    (405, "Marram Search", 4, "Instant file name search", "marram.exe", ["1.4.1", "1.5.0"], 140, 9, 3),
    (406, "Thornbury Clipboard", 4, "Clipboard history", "thornclip.exe", ["0.8.0"], 7, 2, 0),
    (501, "Slatecode Editor", 5, "Text and source code editor", "slatecode.exe", ["8.4.0", "8.5.2"], 260, 22, 7),
    (502, "Gullhaven Git Client", 5, "Version control client", "gullgit.exe", ["2.40.0", "2.41.1"], 90, 18, 10),
    (503, "Nettlefield Compiler Kit", 5, "Compilers and build tools", "nettlekit.exe", ["13.1.0"], 35, 8, 6),
    (504, "Quarrydale Hex", 5, "Hex editor", "qhex.exe", ["2.0.0"], 16, 1, 1),
    (505, "Brackenridge DB Browser", 5, "Browser for database files", "brackendb.exe", ["3.12.0", "3.12.2"], 29, 4, 2),
    (601, "Wardenfell Antivirus", 6, "Virus scanner with live guard", "wardav.exe", ["12.0.1", "12.1.0"], 180, 50, 40),
    (602, "Lockridge Passwords", 6, "Password safe", "lockpw.exe", ["2.54.0"], 75, 6, 2),
    (603, "Hollowmere Firewall", 6, "Application firewall", "hollowfw.exe", ["4.2.0", "4.3.1"], 22, 10, 8),
    (604, "Cairnwick Encrypt", 6, "Encrypted file containers", "cairnenc.exe", ["1.25.9"], 31, 3, 1),
]

MUST_CATEGORIES = [(1, "First steps", 0, 1), (2, "Keep it safe", 0, 2)]
MUST_ENTRIES = [  # id, category, software, order
    (1, 1, 101, 1), (2, 1, 201, 2), (3, 1, 301, 3), (4, 1, 401, 4),
    (5, 2, 601, 1), (6, 2, 602, 2), (7, 2, 403, 3), (8, 2, 405, 4),
]


def rows(records):
    return "".join("%d\t%s$$$\n" % (n + 1, "\t".join(str(f) for f in r)) for n, r in enumerate(records))


def write(folder, name, records):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w", encoding="utf-8", newline="") as f:
        f.write(rows(records))


def software_columns(p):
    sid, name, cat, summary, exe = p[:5]
    uninstall = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name
    # software_id .. software_helpstring, the 16 columns both layouts share
    return [sid, name, 2052 if "离线" in summary else 1033, 0, cat, name.split()[0], 0,
            "reguninst", uninstall, "DisplayVersion", "", "", "", "", summary, "Help for " + name]


def versions():
    out = []  # (softver_id, software_id, name, version, preverid, size, downloads, exe)
    for p in PROGRAMS:
        prev = 0
        for i, v in enumerate(p[5]):
            vid = p[0] * 10 + i + 1
            out.append((vid, p[0], p[1], v, prev, 1048576 * (3 + (p[0] + i) % 90), 1000 * (p[0] % 37 + i), p[4]))
            prev = vid
    return out


def build_layout(folder):
    write(folder, "insert_all_softall_category.txt", [c + (1, sum(1 for p in PROGRAMS if p[2] == c[0])) for c in CATEGORIES])
    write(folder, "insert_all_software.txt",
          [software_columns(p) + [p[6], p[7], p[8], "", "", "", "", "%s/icons/%d.png" % (URL, p[0]), 100 - i, 1]
           for i, p in enumerate(PROGRAMS)])
    write(folder, "insert_all_software_version.txt",
          [[v[0], v[1], v[2] + " " + v[3], "Release " + v[3], v[3].split(".")[-1], v[3], v[4], 1, 255,
            "cid%06d" % v[0], v[5], v[6], "%s/files/%d/setup.exe" % (URL, v[0]), "2026-10-0%d" % (1 + v[0] % 9),
            "setup.exe", "setup.exe /S", 1] for v in versions()])
    write(folder, "insert_all_software_expression.txt",
          [[p[0] * 10, "reguninst", software_columns(p)[8], "DisplayName", "", "", "", "stringcontain", p[1], 1, p[0], 1]
           for p in PROGRAMS])
    write(folder, "insert_all_software_version_expression.txt",
          [[v[0], v[0], "file", PROGRAM_FILES + "\\%s\\%s" % (v[2], v[7]), "version", "", "", "", "versionequal", v[3] + ".0", 1, 0, 1]
           for v in versions()])
    write(folder, "insert_all_mustinstall_category.txt", [c + (1,) for c in MUST_CATEGORIES])
    write(folder, "insert_all_mustinstall.txt", [e + (1,) for e in MUST_ENTRIES])
    write(folder, "update_frequecny_software.txt",
          [[p[0], p[6] + 1, p[7], p[8], "0.0", "", "", "web"] for p in PROGRAMS[:10]])


def import_layout(folder):
    write(folder, "insert_all_softall_category.txt", [c + (1, sum(1 for p in PROGRAMS if p[2] == c[0])) for c in CATEGORIES])
    write(folder, "insert_all_software.txt",
          [software_columns(p) + ["", p[6], p[7], p[8], "", "", "", "", "%s/icons/%d.png" % (URL, p[0]), "", 100 - i, 1]
           for i, p in enumerate(PROGRAMS)])
    # An incremental software file: a new summary for one program, and one program withdrawn.
    changed = list(PROGRAMS[0])
    changed[3] = "Light web browser with tabs and reader view"
    write(folder, "insert_software.txt",
          [software_columns(changed) + ["", "%s/icons/%d.png" % (URL, changed[0]), "", 100, 1],
           software_columns(PROGRAMS[-1]) + ["", "%s/icons/%d.png" % (URL, PROGRAMS[-1][0]), "", 1, 0]])
    write(folder, "insert_all_software_version.txt",
          [[v[0], v[1], v[2] + " " + v[3], "Release " + v[3], v[3].split(".")[-1], v[3], v[4], 1, 255,
            "cid%06d" % v[0], v[5], v[6], "%s/files/%d/setup.exe" % (URL, v[0]), "",
            "2026-10-0%d" % (1 + v[0] % 9), 1, "", "setup.exe", "setup.exe /S", ""] for v in versions()])
    write(folder, "insert_all_software_expression.txt",
          [[p[0] * 10, "reguninst", software_columns(p)[8], "DisplayName", "", "", "", "stringcontain", p[1], 1, p[0], 1]
           for p in PROGRAMS])
    write(folder, "insert_all_software_version_expression.txt",
          [[v[0], v[0], "file", PROGRAM_FILES + "\\%s\\%s" % (v[2], v[7]), "version", "", "", "", "versionequal", v[3] + ".0", 1, 1, 0]
           for v in versions()])
    write(folder, "insert_all_mustinstall_category.txt", [c + (1,) for c in MUST_CATEGORIES])
    write(folder, "insert_all_mustinstall.txt", [e + (1,) for e in MUST_ENTRIES])
    write(folder, "update_frequecny_software.txt",
          [[p[0], p[6] + 1, p[7], p[8], "0.0", "", "", "web"] for p in PROGRAMS[:10]])


if __name__ == "__main__":
    build_layout(os.path.join(HERE, "build"))
    import_layout(os.path.join(HERE, "import"))
