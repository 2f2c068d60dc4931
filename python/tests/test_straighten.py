"""The Python module over the shared library."""

import json
import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from PIL import Image

import untilt


def turned_sheet(degrees, height=700, width=600, paper=225, background=20):
    """A light sheet turned by `degrees` (top border descending to the right)
    on a dark background."""
    rows, cols = np.mgrid[0:height, 0:width]
    dx, dy = cols + 0.5 - width / 2, rows + 0.5 - height / 2
    a = math.radians(degrees)
    x = math.cos(a) * dx + math.sin(a) * dy
    y = -math.sin(a) * dx + math.cos(a) * dy
    inside = (np.abs(x) < width * 0.35) & (np.abs(y) < height * 0.38)
    return np.where(inside, paper, background).astype(np.uint8)


@pytest.mark.parametrize("kind", ["gray", "rgb", "bool"])
@pytest.mark.parametrize("degrees", [-3.0, 0.0, 2.5])
def test_numpy_arrays_straighten(kind, degrees):
    gray = turned_sheet(degrees)
    image = {"gray": gray, "rgb": np.dstack([gray, gray, gray]), "bool": gray > 128}[kind]
    page, result = untilt.straighten(image)
    assert result.code == 0
    assert result.angle_degrees == pytest.approx(degrees, abs=0.1)
    assert result.angle_radians == pytest.approx(math.radians(result.angle_degrees))
    assert page.dtype == image.dtype and page.ndim == image.ndim
    assert page.shape[:2] == (result.height, result.width)
    # Upright: the page region is paper almost everywhere.
    paper = page if kind == "bool" else page.reshape(page.shape[0], page.shape[1], -1)[..., 0] > 128
    assert paper.mean() > 0.98


@pytest.mark.parametrize("mode", ["1", "L", "RGB"])
def test_pil_images_come_back_as_pil(mode):
    image = Image.fromarray(turned_sheet(1.5)).convert(mode)
    page, result = untilt.straighten(image, interpolate=True)
    assert isinstance(page, Image.Image) and page.mode == mode
    assert page.size == (result.width, result.height)
    assert result.angle_degrees == pytest.approx(1.5, abs=0.1)


def test_all_background_gives_no_angle_and_the_whole_image():
    image = np.full((300, 200), 10, np.uint8)
    page, result = untilt.straighten(image, threshold=100)
    assert result.code == 1 and result.angle_degrees is None and result.angle_radians is None
    assert (result.width, result.height) == (200, 300)
    assert np.array_equal(page, image)


def test_measure_only_returns_no_image():
    page, result = untilt.straighten(turned_sheet(-2.0), measure_only=True)
    assert page is None
    assert result.angle_degrees == pytest.approx(-2.0, abs=0.1)


def test_options_reach_the_library():
    image = turned_sheet(3.0)
    cropped, crop = untilt.straighten(image, crop_only=True)
    turned, _ = untilt.straighten(image)
    assert crop.code == 0 and cropped.shape == (crop.height, crop.width)
    assert not np.array_equal(cropped[:50, :50], turned[:50, :50])
    dark = 255 - image
    _, on_dark = untilt.straighten(dark, dark_paper=True, threshold=128)
    assert on_dark.angle_degrees == pytest.approx(3.0, abs=0.1)
    filled, _ = untilt.straighten(image, fill="paper")
    assert filled.min() > 128  # no black corners left by the turn


@pytest.mark.parametrize("image, kwargs, error", [
    ([[1, 2], [3, 4]], {}, TypeError),
    (np.zeros((10, 10, 4), np.uint8), {}, ValueError),
    (np.zeros((10, 10), np.float32), {}, ValueError),
    (np.zeros((0, 10), np.uint8), {}, ValueError),
    (np.zeros((10, 10), bool), {"dark_paper": True}, ValueError),
    (np.zeros((10, 10), np.uint8), {"fill": "white"}, ValueError),
    (np.zeros((10, 10), np.uint8), {"threshold": 300}, ValueError),
    (np.zeros((10, 10), np.uint8), {"threshold": "high"}, TypeError),
    (Image.new("RGBA", (10, 10)), {}, ValueError),
])
def test_bad_arguments_raise(image, kwargs, error):
    with pytest.raises(error):
        untilt.straighten(image, **kwargs)


def huge(shape, dtype=np.uint8):
    """A read-only view of one element repeated: any shape, no memory."""
    return np.broadcast_to(np.zeros((), dtype), shape)


# Sizes cross into the library as int32 values and its buffers hold at most
# 2**31 - 1 bytes; past that a size would wrap instead of being refused.
@pytest.mark.parametrize("image, limit", [
    (huge((1, 2**32 + 64)), "the width"),  # would wrap to a 64-pixel page
    (huge((1, 2**31), bool), "the width"),  # its rows of 2**28 bytes would pass
    (huge((2**31, 1)), "the height"),
    (huge((1, 2**31 // 3 + 1, 3)), "stride limit"),  # 3 bytes a pixel
    (huge((2**15, 2**16)), "stride x height"),
    (huge((2**16, 2**18), bool), "stride x height"),  # 8 pixels a byte
])
def test_sizes_beyond_the_library_raise(image, limit):
    with pytest.raises(ValueError, match=limit) as raised:
        untilt.straighten(image, threshold=128)
    assert "2147483647" in str(raised.value)


# The limits are inclusive: the largest accepted sizes pass, one more fails.
# Planar images count three plane rows per image row. Checked on the sizes
# alone, as an image at the limit takes 2 GB.
@pytest.mark.parametrize("fmt, width, height, limit", [
    (untilt.FMT_GRAY8, 2**31 - 1, 1, None),
    (untilt.FMT_GRAY8, 2**31 - 1, 2, "stride x height"),
    (untilt.FMT_GRAY8, 1, 2**31 - 1, None),
    (untilt.FMT_RGB24, (2**31 - 1) // 3, 1, None),
    (untilt.FMT_RGB24, (2**31 - 1) // 3 + 1, 1, "stride limit"),
    (untilt.FMT_BILEVEL, 2**31 - 1, 7, None),  # rows of 2**28 bytes
    (untilt.FMT_BILEVEL, 2**31 - 1, 8, "stride x height"),
    (untilt.FMT_RGB_PLANAR, 2**16, 10922, None),
    (untilt.FMT_RGB_PLANAR, 2**16, 10923, "3 x stride x height"),
])
def test_size_limits_are_inclusive(fmt, width, height, limit):
    if limit is None:
        untilt._check_sizes(fmt, width, height)
    else:
        with pytest.raises(ValueError, match=limit):
            untilt._check_sizes(fmt, width, height)


def text_lines(degrees, height=900, width=700, seed=1):
    """Lines of words of random lengths, turned by `degrees`, on paper that
    fills the whole image: no sheet edge shows, only the text's direction."""
    rng = np.random.default_rng(seed)
    pitch, span = 24, 3 * max(width, height)
    lines = span // pitch + 1
    words = np.zeros((lines, span), bool)
    for k in range(lines):
        x = int(rng.integers(0, 40))
        while x < span:
            length = int(rng.integers(12, 70))
            words[k, x:x + length] = True
            x += length + int(rng.integers(8, 16))
    rows, cols = np.mgrid[0:height, 0:width]
    dx, dy = cols + 0.5 - width / 2, rows + 0.5 - height / 2
    a = math.radians(degrees)
    x = (math.cos(a) * dx + math.sin(a) * dy + span / 2).astype(int)
    y = -math.sin(a) * dx + math.cos(a) * dy + span / 2
    ink = ((y % pitch) < 3) & words[(y // pitch).astype(int), x]
    margin = (np.abs(dx) < width * 0.42) & (np.abs(dy) < height * 0.45)
    return np.where(ink & margin, 30, 235).astype(np.uint8)


@pytest.mark.parametrize("degrees", [-2.5, 1.0])
def test_pages_without_a_sheet_edge_go_by_their_text(degrees):
    result = untilt.measure(text_lines(degrees))
    assert result.source == "text", result.reason
    assert result.angle_degrees == pytest.approx(degrees, abs=0.05)
    assert result.text.found and result.text.clarity > 0
    assert not result.border.found or result.border.sides_kept < 4
    border_only = untilt.measure(text_lines(degrees), method="border")
    assert border_only.source != "text"


def test_sheets_go_by_their_border():
    result = untilt.measure(turned_sheet(2.0))
    assert result.source == "border"
    assert result.border.found and result.border.sides_kept == 4
    assert result.angle_degrees == pytest.approx(2.0, abs=0.1)
    assert result.threshold > 20


def test_the_tool_gives_the_same_page(tmp_path):
    tool = os.environ.get("UNTILT_TOOL")
    if not tool:
        pytest.skip("UNTILT_TOOL names no tool")
    for name, image in (("sheet", turned_sheet(-1.5)), ("text", text_lines(2.0))):
        path, out = tmp_path / f"{name}.png", tmp_path / f"{name}-out.png"
        Image.fromarray(image).save(path)
        run = subprocess.run([tool, "--report", "-", str(path), str(out)], capture_output=True,
                             text=True, check=True)
        report = json.loads(run.stdout)
        page, result = untilt.straighten(image)
        assert report["source"] == result.source, name
        assert report["angle_deg"] == pytest.approx(result.angle_degrees, abs=1e-9), name
        assert report["threshold"] == result.threshold, name
        assert np.array_equal(np.asarray(Image.open(out)), page), name


def test_threads_each_have_a_context():
    images = [turned_sheet(d) for d in (-2.0, -1.0, 1.0, 2.0)]
    expected = [untilt.straighten(im)[1] for im in images]
    got = [None] * len(images)

    def work(k):
        for _ in range(3):
            got[k] = untilt.straighten(images[k])[1]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(images))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == expected


def load_in_child(library_path):
    env = dict(os.environ, UNTILT_PAGE_LIBRARY=library_path)
    code = ("import untilt\n"
            "try:\n    print('loaded', untilt.load_library()._name)\n"
            "except OSError as e:\n    print(e)\n")
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          cwd=os.path.dirname(os.path.dirname(untilt.__file__))).stdout


def test_library_found_through_the_environment(tmp_path):
    real = untilt.load_library()._name
    assert load_in_child(real).strip() == "loaded " + real
    missing = load_in_child(str(tmp_path / "missing.so"))
    # Without a system-wide installation the search fails with a clear message.
    assert missing.startswith("loaded ") or "cannot load the untilt page engine" in missing
