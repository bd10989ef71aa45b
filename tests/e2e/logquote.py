"""The agent's quoting of caller-supplied text in log lines, for expected lines: a
double-quoted literal with \\" \\\\ \\n \\t and friends, \\xNN for other ASCII controls, and
\\uNNNN or \\UNNNNNNNN for every other code point that is not printable (letters, marks,
numbers, punctuation, symbols and the ASCII space are)."""

from __future__ import annotations

import unicodedata

_SHORT = {'"': '\\"', "\\": "\\\\", "\a": "\\a", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
          "\t": "\\t", "\v": "\\v"}


def quote(text: str) -> str:
    out = ['"']
    for ch in text:
        cp = ord(ch)
        if ch in _SHORT:
            out.append(_SHORT[ch])
        elif ch == " " or unicodedata.category(ch)[0] not in "CZ":
            out.append(ch)
        elif cp < 0x80:
            out.append(f"\\x{cp:02x}")
        elif cp < 0x10000:
            out.append(f"\\u{cp:04x}")
        else:
            out.append(f"\\U{cp:08x}")
    out.append('"')
    return "".join(out)


def log_text(text: str) -> str:
    """Outside text as a log line writes it: as it is when it is not empty and every
    character is printable, else quote(text)."""
    if text and all(ch == " " or unicodedata.category(ch)[0] not in "CZ" for ch in text):
        return text
    return quote(text)
