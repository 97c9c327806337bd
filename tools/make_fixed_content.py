#!/usr/bin/env python3
"""Draws the web server's fixed files (images, the site icon, the three movies and the embedding
script) and writes them as a C++ source of byte arrays for the web library.

Every picture is drawn here from simple shapes; each file is padded to its published size with the
format's own comment block (GIF comment extension, PNG tEXt chunk, JPEG COM segment, SWF Metadata
tag, a script comment), so a page that knows the sizes gets exactly those bytes.

Usage: make_fixed_content.py OUTPUT.cpp   (or --dump FOLDER to write the files themselves)
"""
import struct
import sys
import zlib
from pathlib import Path


# ---- GIF: a two-bit palette picture, coded with a clear code after every two pixels so that every
# code stays three bits wide (no compression, but any decoder reads it).
def gif(width, height, palette, pixels, size):
    codes = []
    for i in range(0, len(pixels), 2):
        codes.append(4)
        codes.extend(pixels[i:i + 2])
    codes.append(5)
    bits = 0
    count = 0
    data = bytearray()
    for code in codes:
        bits |= code << count
        count += 3
        while count >= 8:
            data.append(bits & 0xFF)
            bits >>= 8
            count -= 8
    if count:
        data.append(bits & 0xFF)
    blocks = bytearray()
    for i in range(0, len(data), 255):
        part = data[i:i + 255]
        blocks += bytes([len(part)]) + part
    blocks += b"\x00"
    table = b"".join(bytes(c) for c in palette)
    head = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x81, 0, 0) + table
    image = b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x02" + bytes(blocks)
    plain = len(head) + len(image) + 1
    pad = size - plain
    assert 5 <= pad <= 259, pad
    comment = b"\x21\xfe" + bytes([pad - 4]) + b"T" * (pad - 4) + b"\x00"
    out = head + comment + image + b"\x3b"
    assert len(out) == size
    return out


# ---- PNG
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png(width, height, depth, colour, rows, size):
    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
    idat = chunk(b"IDAT", zlib.compress(raw, 9))
    plain = 8 + len(ihdr) + len(idat) + 12
    pad = size - plain - 12 - len(b"Comment\x00")
    assert pad >= 0, (size, plain)
    text = chunk(b"tEXt", b"Comment\x00" + b"T" * pad)
    out = b"\x89PNG\r\n\x1a\n" + ihdr + text + idat + chunk(b"IEND", b"")
    assert len(out) == size
    return out


def rgba_rows(width, height, paint):
    return [b"".join(bytes(paint(x, y)) for x in range(width)) for y in range(height)]


def bit_rows(width, height, paint):
    rows = []
    for y in range(height):
        row = bytearray((width + 7) // 8)
        for x in range(width):
            if paint(x, y):
                row[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(row))
    return rows


# ---- JPEG: baseline, one grey component, flat 8x8 blocks (DC only; every block ends at once).
DC_BITS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
DC_VALUES = list(range(12))


def huffman_codes(bits, values):
    codes = {}
    code = 0
    k = 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            codes[values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


def jpeg(width, height, shade, size):
    dc = huffman_codes(DC_BITS, DC_VALUES)
    writer = {"acc": 0, "n": 0, "out": bytearray()}

    def put(value, length):
        for i in range(length - 1, -1, -1):
            writer["acc"] = (writer["acc"] << 1) | ((value >> i) & 1)
            writer["n"] += 1
            if writer["n"] == 8:
                byte = writer["acc"]
                writer["out"].append(byte)
                if byte == 0xFF:
                    writer["out"].append(0)
                writer["acc"] = 0
                writer["n"] = 0

    previous = 0
    for by in range(height // 8):
        for bx in range(width // 8):
            # The DC coefficient of a flat block is 8 times its level around 128 (quantizer 1).
            level = (shade(bx, by) - 128) * 8
            diff = level - previous
            previous = level
            category = abs(diff).bit_length()
            put(*dc[category])
            if category:
                put(diff if diff > 0 else diff + (1 << category) - 1, category)
            put(0, 1)  # end of block: the only code of the AC table
    while writer["n"]:
        put(1, 1)
    entropy = bytes(writer["out"])

    def segment(marker, body):
        return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body

    dqt = segment(0xDB, b"\x00" + b"\x01" * 64)
    sof = segment(0xC0, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    dht = segment(0xC4, b"\x00" + bytes(DC_BITS) + bytes(DC_VALUES) + b"\x10" + bytes([1] + [0] * 15) + b"\x00")
    sos = segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
    app0 = segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    plain = 2 + len(app0) + len(dqt) + len(sof) + len(dht) + len(sos) + len(entropy) + 2
    pad = size - plain - 4
    assert pad >= 0, (size, plain)
    com = segment(0xFE, b"T" * pad)
    out = b"\xff\xd8" + app0 + com + dqt + sof + dht + sos + entropy + b"\xff\xd9"
    assert len(out) == size
    return out


# ---- SWF: an empty movie of one frame; the Metadata tag carries its description and the padding.
def swf(width, height, title, size):
    nbits = 16
    values = [0, width * 20, 0, height * 20]
    acc = nbits
    count = 5
    for v in values:
        acc = (acc << nbits) | (v & ((1 << nbits) - 1))
        count += nbits
    pad_bits = (8 - count % 8) % 8
    acc <<= pad_bits
    count += pad_bits
    rect = acc.to_bytes(count // 8, "big")
    head_rest = rect + struct.pack("<HH", 24 << 8, 1)

    def short_tag(code, body):
        return struct.pack("<H", (code << 6) | len(body)) + body

    attributes = short_tag(69, struct.pack("<I", 0x10))
    background = short_tag(9, b"\xff\xff\xff")
    show = short_tag(1, b"")
    end = b"\x00\x00"
    fixed = 8 + len(head_rest) + len(attributes) + len(background) + 6 + len(show) + len(end)
    text = ("<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
            "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title>" + title +
            "</dc:title></rdf:Description></rdf:RDF>").encode()
    pad = size - fixed - len(text) - 1
    assert pad >= 0, (size, fixed)
    body = text + b" " * pad + b"\x00"
    metadata = struct.pack("<HI", (77 << 6) | 0x3F, len(body)) + body
    movie = attributes + metadata + background + show + end
    out = b"FWS" + bytes([9]) + struct.pack("<I", 8 + len(head_rest) + len(movie)) + head_rest + movie
    assert len(out) == size, (len(out), size)
    return out


# ---- The embedding script: the pages call swfobject.embedSWF; no plug-in exists in today's
# browsers, so it leaves the alternative content in place and reports that nothing was embedded.
SCRIPT = r"""/* swfobject.js: the embedding interface the player pages call. Browsers no longer run
   Flash movies, so embedSWF keeps the page's alternative content visible and tells the caller,
   through the optional callback, that no movie was embedded. */
var swfobject = (function () {
  "use strict";
  function byId(id) {
    return typeof id === "string" ? document.getElementById(id) : null;
  }
  function showAlternative(id) {
    var element = byId(id);
    if (element && element.style) {
      element.style.display = "block";
      element.style.visibility = "visible";
    }
    return element;
  }
  function whenReady(action) {
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", action);
    } else {
      action();
    }
  }
  return {
    embedSWF: function (url, id, width, height, version, expressInstall, flashvars, params, attributes, callback) {
      whenReady(function () {
        var element = showAlternative(id);
        if (typeof callback === "function") {
          callback({ success: false, id: id, ref: element });
        }
      });
    },
    hasFlashPlayerVersion: function () {
      return false;
    },
    getFlashPlayerVersion: function () {
      return { major: 0, minor: 0, release: 0 };
    },
    registerObject: function (id, version, expressInstall, callback) {
      whenReady(function () {
        var element = showAlternative(id);
        if (typeof callback === "function") {
          callback({ success: false, id: id, ref: element });
        }
      });
    },
    getObjectById: function (id) {
      return byId(id);
    },
    removeSWF: function (id) {
      var element = byId(id);
      if (element && element.parentNode) {
        element.parentNode.removeChild(element);
      }
    },
    addDomLoadEvent: whenReady,
    addLoadEvent: function (action) {
      window.addEventListener("load", action);
    },
    getQueryParamValue: function (name) {
      var query = window.location.search.substring(1).split("&");
      for (var i = 0; i < query.length; i++) {
        var pair = query[i].split("=");
        if (decodeURIComponent(pair[0]) === name) {
          return pair.length > 1 ? decodeURIComponent(pair[1]) : "";
        }
      }
      return "";
    }
  };
})();
"""


def script(size):
    text = SCRIPT.encode()
    line = b"/*" + b" " * 76 + b"*/\n"
    while len(text) + len(line) <= size - 6:
        text += line
    rest = size - len(text)
    assert rest >= 5, rest
    text += b"/*" + b" " * (rest - 5) + b"*/\n"
    assert len(text) == size
    return text


def icon(size):
    def paint(x, y):
        inside = (x - 7.5) ** 2 + (y - 7.5) ** 2 <= 49
        lens = (x - 7.5) ** 2 + (y - 7.5) ** 2 <= 9
        if lens:
            return (255, 255, 255, 255)
        return (30, 90, 170, 255) if inside else (0, 0, 0, 0)

    picture = png(16, 16, 8, 6, rgba_rows(16, 16, paint), size - 22)
    head = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(picture), 22)
    return head + picture


def files():
    white, black, blue, yellow = (255, 255, 255), (0, 0, 0), (40, 90, 200), (230, 190, 40)
    arrow = [1 if (abs(y - 6) <= x // 2 and x < 12) or (4 <= y <= 8 and x >= 6 and x < 14) else 0
             for y in range(13) for x in range(14)]
    folder = [2 if (y == 2 and 1 <= x <= 6) or (3 <= y <= 12 and 1 <= x <= 14) else 0
              for y in range(14) for x in range(16)]
    folder = [1 if v and (y in (2, 3, 12) or x in (1, 14)) else v
              for (y, x), v in zip(((y, x) for y in range(14) for x in range(16)), folder)]
    return [
        ("/swfobject.js", "text/javascript", script(10071)),
        ("/expressInstall.swf", "application/x-shockwave-flash", swf(214, 137, "Express install", 773)),
        ("/playfile.swf", "application/x-shockwave-flash", swf(320, 240, "File player", 3474)),
        ("/playstream.swf", "application/x-shockwave-flash", swf(320, 240, "Stream player", 4184)),
        ("/images/back.gif", "image/gif", gif(14, 13, [white, black, blue, yellow], arrow, 216)),
        ("/images/folder.gif", "image/gif", gif(16, 14, [white, black, yellow, blue], folder, 225)),
        ("/images/film.png", "image/png",
         png(16, 16, 1, 0, bit_rows(16, 16, lambda x, y: x in (0, 1, 14, 15) and y % 3 != 0 or 3 <= x <= 12), 101)),
        ("/images/text.jpg", "image/jpg", jpeg(32, 32, lambda bx, by: 250 if bx in (1, 2) and by > 0 else 90, 844)),
        ("/images/hand_point.png", "image/png",
         png(16, 16, 8, 6, rgba_rows(16, 16, lambda x, y: (240, 200, 160, 255) if (6 <= x <= 8 and y <= 8) or
                                     (3 <= x <= 12 and 7 <= y <= 15) else (0, 0, 0, 0)), 602)),
        ("/images/tape.png", "image/png",
         png(16, 16, 1, 0, bit_rows(16, 16, lambda x, y: ((x - 4) ** 2 + (y - 8) ** 2 <= 6) or
                                    ((x - 11) ** 2 + (y - 8) ** 2 <= 6) or y in (3, 13)), 140)),
        ("/images/xml.jpg", "image/jpg", jpeg(32, 32, lambda bx, by: 60 if (bx + by) % 2 else 230, 768)),
        ("/images/windows_small.jpg", "image/jpg", jpeg(32, 32, lambda bx, by: 40 + 50 * bx + 20 * by, 889)),
    ]


def write_source(path):
    lines = [
        "// Generated by tools/make_fixed_content.py; do not edit.",
        "#include \"web/FixedContentData.h\"",
        "",
        "namespace tvx",
        "{",
        "namespace",
        "{",
    ]
    entries = files()
    named = [("FILE%d" % i, data) for i, (_, _, data) in enumerate(entries)] + [("ICON", icon(1078))]
    for name, data in named:
        lines.append("const uint8_t %s[%d] = {" % (name, len(data)))
        for i in range(0, len(data), 24):
            lines.append("    " + ",".join("0x%02x" % b for b in data[i:i + 24]) + ",")
        lines.append("};")
    lines += ["} // namespace", "", "const SFixedFileBytes FIXED_FILES[FIXED_FILES_COUNT] = {"]
    for i, (url, kind, data) in enumerate(entries):
        lines.append("    {\"%s\", \"%s\", FILE%d, sizeof(FILE%d)}," % (url, kind, i, i))
    lines += ["};", "", "const SFixedFileBytes BUILT_IN_ICON = {\"/favicon.ico\", \"image/vnd.microsoft.icon\", ICON,",
              "                                      sizeof(ICON)};", "", "} // namespace tvx", ""]
    assert len(entries) == 12
    Path(path).write_text("\n".join(lines))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--dump":
        folder = Path(sys.argv[2])
        for url, _, data in files() + [("/favicon.ico", "", icon(1078))]:
            target = folder / url.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
        return 0
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    write_source(sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
