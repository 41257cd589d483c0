#!/usr/bin/env python3
"""Draws the sixteen menu images of Vellora.bundle: for each action a ".png" of 29x29
pixels and an "@2x.png" of 58x58 pixels, a white glyph on a transparent background for
the dark callout bar of the selection menu. Standard library only (zlib for PNG).

    make-menu-images.py [FOLDER]          write the images (default: Vellora.bundle beside)
    make-menu-images.py --check [FOLDER]  exit 1 when the images there are not these
    make-menu-images.py --preview FILE    one PNG of every glyph, large, on a dark bar

Each glyph is a short list of filled shapes in a 100 x 100 box (y grows downwards),
added to or cut from what came before. Rows are sampled 16 times per pixel and each
sample row's spans are measured exactly across, so edges are smooth at both sizes."""

import math
import os
import struct
import sys
import zlib

SIZES = ((".png", 29), ("@2x.png", 58))
ROWS_PER_PIXEL = 16
INK = (255, 255, 255)

# ---------------------------------------------------------------------------------------
# Shapes: each is a list of closed polygons. Solid outlines wind one way, holes the other,
# so overlapping solids in one shape add up and a hole inside a solid stays open.


def signed_area(points):
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1])) / 2


def solid(points):
    return points if signed_area(points) > 0 else points[::-1]


def hole(points):
    return points[::-1] if signed_area(points) > 0 else points


def arc_points(cx, cy, rx, ry, start, end, tilt=0.0):
    """Points along an ellipse from angle `start` to `end` (degrees, clockwise on screen)."""
    steps = max(8, int(abs(end - start) / 3))
    c, s = math.cos(math.radians(tilt)), math.sin(math.radians(tilt))
    points = []
    for i in range(steps + 1):
        a = math.radians(start + (end - start) * i / steps)
        x, y = rx * math.cos(a), ry * math.sin(a)
        points.append((cx + x * c - y * s, cy + x * s + y * c))
    return points


def circle(cx, cy, r):
    return [solid(arc_points(cx, cy, r, r, 0, 357))]


def ellipse(cx, cy, rx, ry, tilt=0.0):
    return [solid(arc_points(cx, cy, rx, ry, 0, 357, tilt))]


def ring(cx, cy, r, width):
    return [solid(arc_points(cx, cy, r + width / 2, r + width / 2, 0, 357)),
            hole(arc_points(cx, cy, r - width / 2, r - width / 2, 0, 357))]


def rounded_rect(x0, y0, x1, y1, r):
    points = (arc_points(x1 - r, y0 + r, r, r, -90, 0) + arc_points(x1 - r, y1 - r, r, r, 0, 90)
              + arc_points(x0 + r, y1 - r, r, r, 90, 180) + arc_points(x0 + r, y0 + r, r, r, 180, 270))
    return [solid(points)]


def polygon(*points):
    return [solid(list(points))]


def line(points, width, round_caps=True):
    """A stroke through `points`, `width` wide, with round joins (and round or square caps)."""
    shapes = []
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        length = math.hypot(x1 - x0, y1 - y0)
        nx, ny = (y0 - y1) / length * width / 2, (x1 - x0) / length * width / 2
        shapes += polygon((x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny))
    joints = points if round_caps else points[1:-1]
    for x, y in joints:
        shapes += circle(x, y, width / 2)
    return shapes


def arc(cx, cy, r, start, end, width, round_caps=True):
    """A stroke along a circle of radius `r` from angle `start` to `end`."""
    shapes = [solid(arc_points(cx, cy, r + width / 2, r + width / 2, start, end)
                    + arc_points(cx, cy, r - width / 2, r - width / 2, end, start))]
    if round_caps:
        for a in (start, end):
            shapes += circle(cx + r * math.cos(math.radians(a)), cy + r * math.sin(math.radians(a)), width / 2)
    return shapes


def path(start, *segments):
    """A closed outline from `start` through segments: a point (a straight line), or a
    tuple of two or three points (a quadratic or cubic curve ending at its last point)."""
    points = [start]
    for segment in segments:
        if isinstance(segment[0], (int, float)):
            points.append(segment)
            continue
        controls = (points[-1],) + tuple(segment)
        for i in range(1, 17):
            t = i / 16
            layer = list(controls)
            while len(layer) > 1:  # de Casteljau
                layer = [(a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t) for a, b in zip(layer, layer[1:])]
            points.append(layer[0])
    return [solid(points)]


# ---------------------------------------------------------------------------------------
# The glyphs, in the order of the action table. "+" adds a shape, "-" cuts it away.


def twitter():
    body = path((96, 21),
                ((89, 24), (86, 25)),               # upper beak back to the forehead
                ((83, 13), (71, 10), (64, 13)),     # crown
                ((57, 16), (53, 23), (54, 31)),     # back of the head
                ((36, 30), (20, 22), (9, 11)),      # the upper wing out to its tip
                ((8, 24), (15, 34), (26, 40)),
                ((20, 41), (14, 40), (10, 38)),     # the lower wing's tip
                ((13, 49), (21, 57), (33, 61)),
                ((26, 68), (17, 72), (5, 73)),      # the tail
                ((22, 87), (47, 92), (66, 80)),     # belly
                ((81, 70), (88, 54), (87, 38)),     # breast up to the chin
                ((91, 36), (95, 33), (97, 29)),     # lower beak
                ((93, 30), (90, 30), (88, 30)),
                ((92, 27), (95, 24), (96, 21)))
    return [("+", body)]


def facebook():
    return [("+", rounded_rect(8, 8, 92, 92, 16)),
            ("-", line([(60, 98), (60, 42)], 15, round_caps=False)),
            ("-", arc(77, 42, 17, 180, 270, 15, round_caps=False)),
            ("-", polygon((77, 17.5), (84, 17.5), (84, 32.5), (77, 32.5))),
            ("-", polygon((44, 46), (79, 46), (79, 59), (44, 59)))]


def sina_weibo():
    return [("+", ellipse(41, 63, 36, 27, -12)),
            ("-", ellipse(38, 66, 22, 15, -12)),
            ("+", ellipse(35, 67, 9, 8, -12)),
            ("+", arc(64, 37, 17, 275, 365, 8)),
            ("+", arc(64, 37, 31, 275, 365, 8))]


def tencent_weibo():
    # A ring whose left side runs on into a tail that sweeps down and to the left,
    # narrowing to a point, with a dot in the middle of the ring.
    tail = path((30, 40), ((30, 64), (24, 82), (10, 95)), ((33, 90), (44, 70), (44, 40)))
    return [("+", ring(61, 37, 24, 13) + tail),
            ("+", circle(61, 37, 8))]


def mail():
    return [("+", rounded_rect(7, 21, 93, 79, 8)),
            ("-", line([(13, 28), (50, 57), (87, 28)], 6)),
            ("-", line([(13, 73), (39, 50)], 5)),
            ("-", line([(87, 73), (61, 50)], 5))]


def message():
    bubble = ellipse(50, 45, 43, 35)
    tail = path((25, 66), ((25, 78), (19, 86), (9, 92)), ((25, 91), (37, 86), (45, 79)))
    return [("+", bubble + tail)]


def notes():
    return [("+", rounded_rect(16, 8, 84, 92, 8)),
            ("-", line([(16, 26), (84, 26)], 4, round_caps=False)),
            ("-", line([(28, 44), (72, 44)], 5)),
            ("-", line([(28, 60), (72, 60)], 5)),
            ("-", line([(28, 76), (58, 76)], 5))]


def reminders():
    return [("+", line([(8, 24), (16, 32), (30, 14)], 8)),
            ("+", ring(19, 52, 9, 7)),
            ("+", ring(19, 80, 9, 7)),
            ("+", line([(42, 24), (90, 24)], 10)),
            ("+", line([(42, 52), (90, 52)], 10)),
            ("+", line([(42, 80), (90, 80)], 10))]


ACTIONS = [
    ("Twitter", twitter),
    ("Facebook", facebook),
    ("SinaWeibo", sina_weibo),
    ("TencentWeibo", tencent_weibo),
    ("Mail", mail),
    ("Message", message),
    ("Notes", notes),
    ("Reminders", reminders),
]

# ---------------------------------------------------------------------------------------
# Drawing: spans of each sample row, combined in order, summed into pixel coverage.


def edges_of(shape, scale):
    edges = []
    for points in shape:
        scaled = [(x * scale, y * scale) for x, y in points]
        for (x0, y0), (x1, y1) in zip(scaled, scaled[1:] + scaled[:1]):
            if y0 != y1:
                edges.append((x0, y0, x1, y1, 1 if y1 > y0 else -1))
    return edges


def spans_at(edges, y):
    """The stretches of the row at `y` inside the shape (its winding number is not 0)."""
    crossings = []
    for x0, y0, x1, y1, direction in edges:
        if min(y0, y1) <= y < max(y0, y1):
            crossings.append((x0 + (y - y0) * (x1 - x0) / (y1 - y0), direction))
    crossings.sort()
    spans, winding = [], 0
    for x, direction in crossings:
        before, winding = winding, winding + direction
        if before == 0:
            start = x
        elif winding == 0:
            spans.append((start, x))
    return merged(spans)


def merged(spans):
    result = []
    for a, b in sorted(spans):
        if result and a <= result[-1][1]:
            result[-1] = (result[-1][0], max(result[-1][1], b))
        else:
            result.append((a, b))
    return result


def cut(spans, away):
    result = []
    for a, b in spans:
        for c, d in away:
            if d <= a or c >= b:
                continue
            if c > a:
                result.append((a, c))
            a = max(a, d)
            if a >= b:
                break
        if a < b:
            result.append((a, b))
    return result


def coverage(glyph, size):
    scale = size / 100
    steps = [(mode, edges_of(shape, scale)) for mode, shape in glyph]
    cover = [[0.0] * size for _ in range(size)]
    for py in range(size):
        row = cover[py]
        for k in range(ROWS_PER_PIXEL):
            y = py + (k + 0.5) / ROWS_PER_PIXEL
            spans = []
            for mode, edges in steps:
                found = spans_at(edges, y)
                spans = merged(spans + found) if mode == "+" else cut(spans, found)
            for a, b in spans:
                a, b = max(a, 0.0), min(b, float(size))
                for px in range(int(a), min(size, math.ceil(b))):
                    row[px] += (min(b, px + 1) - max(a, px)) / ROWS_PER_PIXEL
    return cover


def pixels(glyph, size):
    """Rows of RGBA bytes: the ink everywhere, its alpha the glyph's coverage."""
    return [b"".join(bytes(INK + (round(min(1.0, c) * 255),)) for c in row) for row in coverage(glyph, size)]


# ---------------------------------------------------------------------------------------
# PNG: 8-bit RGBA, non-interlaced, written and read here.


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(rows, width):
    header = struct.pack(">IIBBBBB", width, len(rows), 8, 6, 0, 0, 0)
    data = b"".join(b"\x00" + row for row in rows)  # filter type None on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(data, 9))
            + chunk(b"IEND", b""))


def read_png(data):
    """The rows of an 8-bit RGBA non-interlaced PNG, or None for anything else."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    offset, header, compressed = 8, None, b""
    while offset + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        offset += 12 + length
    if header is None or header[2:] != (8, 6, 0, 0, 0):
        return None
    width, height = header[:2]
    stride, raw = width * 4, zlib.decompress(compressed)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, current = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = current[i - 4] if i >= 4 else 0
            up, corner = previous[i], previous[i - 4] if i >= 4 else 0
            if kind == 1:
                current[i] = (current[i] + left) & 255
            elif kind == 2:
                current[i] = (current[i] + up) & 255
            elif kind == 3:
                current[i] = (current[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                current[i] = (current[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(bytes(current))
        previous = current
    return rows


# ---------------------------------------------------------------------------------------


def images():
    for name, glyph in ACTIONS:
        for suffix, size in SIZES:
            yield name + suffix, size, pixels(glyph(), size)


def write(folder):
    os.makedirs(folder, exist_ok=True)
    for file_name, size, rows in images():
        with open(os.path.join(folder, file_name), "wb") as out:
            out.write(png(rows, size))


def check(folder):
    """Compares what is in `folder` with what this script draws, allowing one step of
    alpha for floating-point differences between machines."""
    stale = []
    for file_name, size, rows in images():
        try:
            with open(os.path.join(folder, file_name), "rb") as found:
                existing = read_png(found.read())
        except OSError:
            existing = None
        if existing is None or len(existing) != size or any(
                len(a) != len(b) or any(abs(p - q) > 1 for p, q in zip(a, b)) for a, b in zip(existing, rows)):
            stale.append(file_name)
    for file_name in stale:
        print(f"{file_name}: not what make-menu-images.py draws; run it again", file=sys.stderr)
    return not stale


def preview(file_name, size=116, gap=12):
    """Every glyph at `size`, then at both menu sizes, on a bar of the callout's grey."""
    bar = (40, 40, 40)
    sets = [[pixels(glyph(), s) for _, glyph in ACTIONS] for s in (size, 58, 29)]
    width = gap + len(ACTIONS) * (size + gap)
    height = gap + sum(s[0].__len__() + gap for s in sets)
    canvas = [bytearray(bar * width) for _ in range(height)]
    top = gap
    for row_set in sets:
        s = len(row_set[0])
        for index, rows in enumerate(row_set):
            left = gap + index * (size + gap) + (size - s) // 2
            for y, row in enumerate(rows):
                for x in range(s):
                    alpha = row[x * 4 + 3] / 255
                    for c in range(3):
                        canvas[top + y][(left + x) * 3 + c] = round(bar[c] + (INK[c] - bar[c]) * alpha)
        top += s + gap
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    data = b"".join(b"\x00" + bytes(row) for row in canvas)
    with open(file_name, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(data, 9))
                  + chunk(b"IEND", b""))


def main(arguments):
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Vellora.bundle")
    if arguments[:1] == ["--preview"] and len(arguments) == 2:
        preview(arguments[1])
        return 0
    if arguments[:1] == ["--check"]:
        return 0 if check(arguments[1] if len(arguments) > 1 else default) else 1
    write(arguments[0] if arguments else default)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
