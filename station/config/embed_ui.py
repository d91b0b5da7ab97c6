#!/usr/bin/env python3
"""Turns a static UI export into a GResource manifest and the file table.

Usage: embed_ui.py EXPORT_DIR RESOURCE_PREFIX OUT_XML OUT_CPP

The table lists every key ("/" + relative path), the hashes of every ".js"
file and, per HTML page, the hashes of its inline scripts in document order.
Hashes are taken from the exact bytes that will be served, so the policy
always matches the build.
"""
import base64
import hashlib
import html.parser
import os
import sys


def script_hash(data: bytes) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode() + "'"


class InlineScripts(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.scripts = []
        self._current = None

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            self._current = []

    def handle_data(self, data):
        if self._current is not None:
            self._current.append(data)

    def handle_endtag(self, tag):
        if tag == "script" and self._current is not None:
            text = "".join(self._current)
            if text:
                self.scripts.append(text)
            self._current = None


def cpp_string(s: str) -> str:
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    export, prefix, out_xml, out_cpp = sys.argv[1:5]
    keys = []
    for root, dirs, files in os.walk(export):
        dirs.sort()
        for name in sorted(files):
            rel = os.path.relpath(os.path.join(root, name), export).replace(os.sep, "/")
            keys.append(rel)
    keys.sort()
    if "index.html" not in keys:
        sys.exit(f"embed_ui.py: {export} has no index.html")

    global_hashes = []
    pages = []
    for rel in keys:
        with open(os.path.join(export, rel), "rb") as f:
            data = f.read()
        if rel.endswith(".js"):
            global_hashes.append(script_hash(data))
        if rel.endswith(".html"):
            parser = InlineScripts()
            parser.feed(data.decode("utf-8", errors="replace"))
            parser.close()
            pages.append((rel, [script_hash(s.encode("utf-8")) for s in parser.scripts]))

    with open(out_xml, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<gresources>\n')
        f.write(f'  <gresource prefix="{prefix}">\n')
        for rel in keys:
            esc = rel.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            f.write(f'    <file compressed="true">{esc}</file>\n')
        f.write("  </gresource>\n</gresources>\n")

    with open(out_cpp, "w", encoding="utf-8") as f:
        f.write("// Generated from the UI export at build time. Do not edit.\n")
        f.write('#include "app/embedded_files.hpp"\n\nnamespace maelo::app {\n\n')
        f.write("const EmbeddedTable& embedded_table() {\n  static const EmbeddedTable table{\n")
        f.write(f"      {cpp_string(prefix)},\n      {{\n")
        for rel in keys:
            f.write(f"          {cpp_string('/' + rel)},\n")
        f.write("      },\n      {\n")
        for h in global_hashes:
            f.write(f"          {cpp_string(h)},\n")
        f.write("      },\n      {\n")
        for rel, hashes in pages:
            f.write(f"          {{{cpp_string('/' + rel)}, {{")
            f.write(", ".join(cpp_string(h) for h in hashes))
            f.write("}},\n")
        f.write("      },\n  };\n  return table;\n}\n\n}  // namespace maelo::app\n")


if __name__ == "__main__":
    main()
