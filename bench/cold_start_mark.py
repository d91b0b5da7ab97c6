#!/usr/bin/env python3
# Copies a UI export and makes its entry script log a mark as its first line,
# one at DOMContentLoaded and one once the sign-in card's button is in the
# page, for the cold start bench: cold_start_mark.py SOURCE_DIR DEST_DIR
import re
import shutil
import sys
from pathlib import Path

src, dst = Path(sys.argv[1]), Path(sys.argv[2])
shutil.rmtree(dst, ignore_errors=True)
shutil.copytree(src, dst)
html = (dst / "index.html").read_text()
m = re.search(r'<script type="module"[^>]*\bsrc="/([^"]+)"', html)
if not m:
    sys.exit("no entry script in index.html")
entry = dst / m.group(1)
entry.write_text(
    'console.log("MAELO-FIRST-SCRIPT");'
    'document.addEventListener("DOMContentLoaded",()=>console.log("MAELO-DOM-READY"));'
    # The sign-in card's button in the page and enabled: the card works.
    'new MutationObserver((_,o)=>{if([...document.querySelectorAll("button")].some(b=>'
    'b.textContent.trim()==="Sign In"&&!b.disabled)){o.disconnect();console.log("MAELO-CARD")}})'
    '.observe(document.documentElement,{subtree:true,childList:true});\n' + entry.read_text()
)
