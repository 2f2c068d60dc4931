"""The tool and the module give the same page: the same measurements and
decision, the same angle, region and size, and the same output pixels, in
every pixel format, by every method, with the options that change the
output. One tool run a row, its page written and read back losslessly."""

import functools
import json
import math
import os
import subprocess
import tempfile

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

import tiff_files
import untilt
from pages import text_lines, turned_sheet

TOOL = os.environ.get("UNTILT_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="UNTILT_TOOL names no tool")

FONT_DIR = os.environ.get("UNTILT_TEST_FONT_DIR", "/usr/share/fonts/truetype/dejavu")
WORDS = ("the scanned page was turned a little on the glass so each line of its text runs "
         "downhill and the engine measures how far before it turns the page back").split()


def font_text(degrees, height=360, width=300):
    """Lines of DejaVu Serif words on paper filling the image, turned by
    `degrees`: no sheet edge shows, only the text's direction."""
    path = os.path.join(FONT_DIR, "DejaVuSerif.ttf")
    assert os.path.exists(path), f"no font at {path} (fonts-dejavu-core)"
    font = ImageFont.truetype(path, 11)
    side = int(math.hypot(height, width)) + 8
    canvas = Image.new("L", (side, side), 235)
    draw = ImageDraw.Draw(canvas)
    rng = np.random.default_rng(3)
    for y in range(4, side - 14, 16):
        draw.text((4, y), " ".join(rng.choice(WORDS, 30)), fill=30, font=font)
    turned = canvas.rotate(-degrees, resample=Image.BILINEAR, fillcolor=235)
    left, top = (side - width) // 2, (side - height) // 2
    return np.asarray(turned.crop((left, top, left + width, top + height)))


@functools.lru_cache(maxsize=None)
def drawn(page):
    return {"sheet": lambda: turned_sheet(2.0, 400, 340), "text": lambda: font_text(-1.5),
            "large sheet": lambda: turned_sheet(-1.5), "large sheet 2": lambda: turned_sheet(2.0),
            "drawn lines": lambda: text_lines(2.0)}[page]()


def in_format(gray, fmt):
    """The gray page in `fmt`, and whether it is CMYK: its channels told
    apart by a tint, its 16-bit samples' low bytes and its alpha varying
    from pixel to pixel, so that a channel, a byte or a sample taken from
    the wrong place shows."""
    if fmt == "1-bit":
        return gray > 128, False
    rows, cols = np.indices(gray.shape)
    eight = np.clip(gray.astype(int) + (rows * 7 + cols * 13) % 5 - 2, 0, 255)
    rgb = [eight, eight * 15 // 16, eight * 7 // 8 + 12]
    cmyk = fmt.startswith("cmyk")
    if cmyk:
        black = 255 - np.max(rgb, axis=0)
        channels = [255 - c - black for c in rgb] + [black]
    else:
        channels = rgb if fmt.startswith("rgb") else [eight]
    if "alpha" in fmt or fmt.startswith("rgba"):
        channels.append(200 + (rows * 3 + cols) % 56)
    sixteen = fmt.endswith("16")
    if sixteen:
        channels = [np.clip(c * 257 - 128 + (rows * 31 + cols * 17 + 57 * k) % 256, 0, 65535)
                    for k, c in enumerate(channels)]
    array = np.dstack(channels) if len(channels) > 1 else channels[0]
    return array.astype(np.uint16 if sixteen else np.uint8), cmyk


FORMATS = ["1-bit", "gray8", "rgb8", "gray_alpha8", "rgba8", "cmyk8", "gray16", "gray_alpha16",
           "rgb16", "rgba16", "cmyk16"]
METHODS = ["auto", "border", "text"]

# The module's keywords and the tool's options that say the same.
TOOL_OPTIONS = {
    "method": lambda v: ["--method", v],
    "interpolate": lambda v: ["--interpolate"],
    "crop_only": lambda v: ["--crop-only"],
    "fill": lambda v: ["--fill", v],
    "dark_paper": lambda v: ["--dark-paper"],
    "threshold": lambda v: ["--threshold", str(v)],
    "dpi": lambda v: ["--dpi", str(v)],
    "max_angle": lambda v: ["--max-angle", str(v)],
    "min_angle": lambda v: ["--min-angle", str(v)],
}

# (page, format, the module's keywords, the file the tool reads): every
# format by every method on both pages, then the options that change the
# output, then PNG pages the module takes as PIL images.
ROWS = [(page, fmt, {"method": method}, "tif") for page in ("sheet", "text") for fmt in FORMATS
        for method in METHODS]
ROWS += [
    ("sheet", "gray8", {"interpolate": True}, "tif"),
    ("text", "rgb16", {"interpolate": True}, "tif"),
    ("sheet", "rgba8", {"interpolate": True}, "tif"),
    ("text", "cmyk16", {"interpolate": True}, "tif"),
    ("text", "1-bit", {"interpolate": True}, "tif"),
    ("sheet", "rgb8", {"crop_only": True}, "tif"),
    ("text", "gray_alpha16", {"crop_only": True}, "tif"),
    ("sheet", "1-bit", {"crop_only": True}, "tif"),
    ("sheet", "gray_alpha8", {"fill": "black"}, "tif"),
    ("text", "rgba16", {"fill": "black"}, "tif"),
    ("text", "cmyk8", {"fill": "black"}, "tif"),
    ("sheet", "gray16", {"fill": "black", "interpolate": True}, "tif"),
    ("text", "rgba8", {"fill": "paper"}, "tif"),  # an opaque paper fill where there is alpha
    ("text", "gray8", {"dpi": 150}, "tif"),  # the text is measured at its resolution
    ("sheet", "rgb8", {"threshold": 100, "method": "border"}, "tif"),
    # The angle limits: a page left as it was, and pages cut out unturned.
    ("sheet", "gray8", {"max_angle": 1}, "tif"),
    ("text", "rgba16", {"max_angle": 1}, "tif"),
    ("sheet", "rgb16", {"min_angle": 5}, "tif"),
    ("text", "gray8", {"min_angle": 5}, "tif"),
    ("sheet", "1-bit", {"min_angle": 5, "crop_only": True}, "tif"),
    # PNG files, read by the module through PIL, the same pages as the tool.
    ("large sheet", "gray8", {}, "png"),
    ("drawn lines", "gray8", {}, "png"),
    ("large sheet 2", "gray16", {}, "png"),
    ("large sheet 2", "rgba8", {}, "png"),
    ("drawn lines", "rgba8", {}, "png"),
]


def row_id(row):
    page, fmt, keywords, container = row
    words = [page.replace(" ", "-"), fmt] + [k if v is True else f"{k}={v}"
                                             for k, v in keywords.items()]
    return "-".join(words + ([container] if container != "tif" else []))


ROW_OF = {row_id(row): row for row in ROWS}


@functools.lru_cache(maxsize=None)
def both_ways(name):
    """The row's page through the tool, once, and through the module:
    the tool's run, its report, the page it wrote, and the module's page
    and Result."""
    page, fmt, keywords, container = ROW_OF[name]
    array, cmyk = in_format(drawn(page), fmt)
    with tempfile.TemporaryDirectory() as folder:
        source, out, report = (os.path.join(folder, file) for file in
                               (f"in.{container}", f"out.{container}", "report.json"))
        args = [arg for key, value in keywords.items() for arg in TOOL_OPTIONS[key](value)]
        if container == "tif":
            tiff_files.write(source, array, cmyk)
            image = array
            args += ["--compression", "none"]
        else:
            Image.fromarray(array).save(source)
            image = Image.open(source)
        run = subprocess.run([TOOL, "--report", report, *args, source, out], capture_output=True,
                             text=True)
        with open(report) if os.path.exists(report) else open(os.devnull) as lines:
            said = [json.loads(line) for line in lines]
        written = None
        if run.returncode == 0:
            written = tiff_files.read(out) if container == "tif" else np.asarray(Image.open(out))
        page_out, result = untilt.straighten(image, cmyk=cmyk, **keywords)
    return run, said, written, np.asarray(page_out), result


HELD = ("over_max_angle", "under_min_angle")


def measured(report):
    """What the report says of the measurements, region and size, under the
    Result's names. Where an angle limit held the page back the report's
    region is the page measured, not the one written: it is left out."""
    border, text = report["border"], report["text"]
    held = report["status"] if report["status"] in HELD else None
    return {
        "source": report["source"], "reason": report["reason"],
        "threshold": report["threshold"], "held": held,
        "region": None if held else report["region"],
        "size": report["output_size"],
        "border": [border[k] for k in ("found", "angle_deg", "sides_found", "sides_kept",
                                       "spread_deg")],
        "text": [text[k] for k in ("found", "angle_deg", "clarity", "spread_deg")],
    }


def measured_by(result):
    b, t = result.border, result.text
    region = {"x": result.x, "y": result.y, "width": result.width, "height": result.height}
    return {
        "source": result.source, "reason": result.reason, "threshold": result.threshold,
        "held": result.held, "region": None if result.held else region,
        "size": {"width": result.width, "height": result.height},
        "border": [b.found, b.angle_degrees, b.sides_found, b.sides_kept, b.spread_degrees],
        "text": [t.found, t.angle_degrees, t.clarity, t.spread_degrees],
    }


@pytest.mark.parametrize("name", ROW_OF)
def test_the_tool_gives_the_same_page(name):
    run, said, written, page, result = both_ways(name)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # the page kept as it is, no conversion said
    (report,) = said
    drawing, _, keywords, _ = ROW_OF[name]
    if keywords == {"method": "auto"}:
        # Drawn to be measured one way each, not to agree on nothing found.
        assert result.source == {"sheet": "border", "text": "text"}[drawing]
    # The report's numbers are the doubles themselves (they print exactly).
    assert measured(report) == measured_by(result)
    if result.angle_degrees is None:
        assert report["angle_deg"] is None
    else:
        assert report["angle_deg"] == result.angle_degrees
    # Byte for byte: the same sample type, and the same samples.
    assert written.dtype == page.dtype and written.shape == page.shape
    assert np.array_equal(written, page)


# The report's angle is the engine's own figure, to the bit: an angle turned
# to radians and back may not come back to the same double.
@pytest.mark.parametrize("name", ROW_OF)
def test_the_tool_reports_the_engines_angle(name):
    _, said, _, _, result = both_ways(name)
    assert [report["angle_deg"] for report in said] == [result.angle_degrees]
