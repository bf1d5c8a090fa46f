#!/usr/bin/env python3
"""Writes torvane(5), every setting of Torvane, from the table of settings.

Usage: settings-page.py ROWS_PROGRAM VERSION OUTPUT

The table comes from ROWS_PROGRAM, built with the settings table of common/: it prints
one setting per line, its fields separated by tabs. The page around it is here.
"""
import re
import subprocess
import sys

FIELDS = 5  # name, type, default, range, description


def settings_rows(program):
    """(name, type, default, range, meaning) of every setting, in the table's order."""
    printed = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    rows = []
    for line in printed.splitlines():
        cells = line.split("\t")
        if len(cells) != FIELDS:
            sys.exit(f"settings-page: a row of the settings table has not {FIELDS} fields: {line}")
        rows.append(tuple(cells))
    if not rows:
        sys.exit(f"settings-page: {program} printed no settings")
    return rows


def roff(text):
    """Markdown text of a cell as roff: `code` in bold, quotes and escapes kept."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = re.sub(r"`([^`]*)`", r"\\fB\1\\fR", text)
    text = text.replace('"', "\\(dq")
    return text


def page(rows, version):
    out = [
        f'.TH TORVANE 5 "" "Torvane {version}" "File formats"',
        ".SH NAME",
        "torvane \\- settings of the Torvane anti\\-virus filter",
        ".SH DESCRIPTION",
        "Torvane, the filter module that",
        ".BR webproxy (8)",
        "and",
        ".BR icapd (8)",
        "load, reads its settings from the registry file, a text file in the format of",
        "registry export files:",
        ".IR /var/lib/torvane/registry.reg ,",
        "or the file that the environment variable",
        ".B TORVANE_REGISTRY",
        "names. The values lie under the key",
        ".BR HKEY_LOCAL_MACHINE\\eSOFTWARE\\eBrindlecote\\eTorvane .",
        "Change them with",
        ".BR reg (8)",
        "or the setup program, then restart the service, or ask the proxy for a URL",
        "containing",
        ".B Torvane.reload.config",
        "from an address that",
        ".B MaintenanceFromIP",
        "allows.",
        ".PP",
        "A value stored with another type than the one given here counts as absent, and a",
        "text of more than 255 characters is ignored; the filter logs both. The package",
        "writes production defaults when it is installed and finds no settings.",
        ".SH SETTINGS",
    ]
    for name, kind, default, numbers, meaning in rows:
        out.append(".TP")
        head = f"\\fB{roff(name)}\\fR ({roff(kind)}"
        if default:
            head += f"; default {roff(default)}"
        if numbers:
            head += f"; {roff(numbers)}"
        out.append(head + ")")
        out.append(roff(meaning))
    out += [
        ".SH EXAMPLE",
        ".nf",
        "reg add 'HKLM\\eSOFTWARE\\eBrindlecote\\eTorvane' /v Debug /t REG_SZ /d on /f",
        "reg query 'HKLM\\eSOFTWARE\\eBrindlecote\\eTorvane'",
        ".fi",
        ".SH FILES",
        ".TP",
        ".I /var/lib/torvane/registry.reg",
        "the registry file",
        ".TP",
        ".I /etc/default/torvane",
        "the options of the services torvane\\-proxy and torvane\\-icap",
        ".TP",
        ".I /var/log/torvane/Torvane.log",
        "the debug log of the package's defaults",
        ".SH SEE ALSO",
        ".BR reg (8),",
        ".BR regsvr32 (8),",
        ".BR webproxy (8),",
        ".BR icapd (8)",
    ]
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: settings-page.py ROWS_PROGRAM VERSION OUTPUT")
    program, version, output = sys.argv[1:]
    with open(output, "w", encoding="utf-8") as page_file:
        page_file.write(page(settings_rows(program), version))


if __name__ == "__main__":
    main()
