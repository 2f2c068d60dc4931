"""The Python module over the shared library."""

import ctypes
import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from PIL import Image

import untilt
from pages import text_lines, turned_sheet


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


def mode_i(value):
    """A PIL image of 32-bit integers holding `value`."""
    return Image.fromarray(np.full((10, 10), value, np.int32))


@pytest.mark.parametrize("image, kwargs, error, match", [
    ([[1, 2], [3, 4]], {}, TypeError, "NumPy array or a PIL image"),
    (np.zeros((10, 10, 5), np.uint8), {}, ValueError, "not shape"),
    (np.zeros((10, 10), np.float32), {}, ValueError, "of float32"),
    (np.zeros((10, 10), np.int16), {}, ValueError, "of int16"),
    (np.zeros((10, 10, 3), np.uint32), {}, ValueError, "of uint32"),
    (np.zeros((0, 10), np.uint8), {}, ValueError, "empty"),
    (np.zeros((10, 10), bool), {"dark_paper": True}, ValueError, "dark_paper"),
    (np.zeros((10, 10), np.uint8), {"fill": "white"}, ValueError, "fill"),
    (np.zeros((10, 10), np.uint8), {"method": "sideways"}, ValueError, "method"),
    (np.zeros((10, 10), np.uint8), {"threshold": 300}, ValueError, "threshold"),
    (np.zeros((10, 10), np.uint8), {"threshold": "high"}, TypeError, "threshold"),
    (np.zeros((10, 10), np.uint8), {"threshold": True}, TypeError, "threshold"),
    # A flag is True or False (or 1 or 0), never a word that reads as one.
    (np.zeros((10, 10), np.uint8), {"interpolate": "no"}, TypeError, "interpolate must be"),
    (np.zeros((10, 10), np.uint8), {"crop_only": 2}, TypeError, "crop_only must be"),
    (np.zeros((10, 10), np.uint8), {"max_text_angle": "10"}, TypeError, "max_text_angle"),
    # A resolution is 0 (unknown) or what the tool's --dpi takes, never NaN.
    (np.zeros((10, 10), np.uint8), {"dpi": -300}, ValueError, "dpi must be .* not -300"),
    (np.zeros((10, 10), np.uint8), {"dpi": float("nan")}, ValueError, "dpi must be .* not nan"),
    (np.zeros((10, 10), np.uint8), {"dpi": float("inf")}, ValueError, "dpi"),
    (np.zeros((10, 10), np.uint8), {"dpi": 0.5}, ValueError, "dpi"),
    (np.zeros((10, 10), np.uint8), {"dpi": 100001}, ValueError, "dpi"),
    (np.zeros((10, 10), np.uint8), {"dpi": "300"}, TypeError, "dpi"),
    (Image.new("L", (10, 10)), {"dpi": -1}, ValueError, "dpi"),
    # What the engine itself refuses, in its words.
    (np.zeros((10, 10), np.uint8), {"max_text_angle": 90}, untilt.EngineError,
     "^max_text_angle=90: option value out of range$"),
    (np.zeros((10, 10), np.uint8), {"min_angle": 91}, untilt.EngineError,
     "^min_angle=91: option value out of range$"),
    # CMYK is four channels, and a PIL image says for itself what it is.
    (np.zeros((10, 10, 3), np.uint8), {"cmyk": True}, ValueError, "H x W x 4"),
    (np.zeros((10, 10), bool), {"cmyk": True}, ValueError, "H x W x 4"),
    (Image.new("RGBA", (10, 10)), {"cmyk": True}, ValueError, "for arrays"),
    (Image.new("F", (10, 10)), {}, ValueError, "mode 'F'"),
    (Image.new("YCbCr", (10, 10)), {}, ValueError, "mode 'YCbCr'"),
    # Mode "I" is taken for the 16-bit gray that readers put there.
    (mode_i(65536), {}, ValueError, "16-bit"),
    (mode_i(-1), {}, ValueError, "16-bit"),
])
def test_bad_arguments_raise(image, kwargs, error, match):
    with pytest.raises(error, match=match):
        untilt.straighten(image, **kwargs)


@pytest.mark.parametrize("dpi", [-1, float("nan")])
def test_measure_refuses_a_bad_dpi_too(dpi):
    with pytest.raises(ValueError, match="dpi"):
        untilt.measure(np.zeros((10, 10), np.uint8), dpi=dpi)


def test_options_are_keywords_only():
    image = turned_sheet(1.0)
    for call in (untilt.straighten, untilt.measure):
        with pytest.raises(TypeError, match="positional"):
            call(image, 128)


OPT = {"method": 1, "threshold": 2, "dark_paper": 3, "interpolate": 4, "fill": 5,
       "no_end_runs": 6, "max_text_angle": 7, "crop_only": 8, "max_angle": 9, "min_angle": 10}
DEFAULTS = {"method": 0, "threshold": -1, "dark_paper": 0, "interpolate": 0, "fill": 0,
            "no_end_runs": 0, "max_text_angle": 45, "crop_only": 0, "max_angle": -1,
            "min_angle": -1}

# Calls one after another on this thread's context, which keeps what the
# last call set: each call sets every option, or an earlier one's value
# would show here.
OPTION_CALLS = [
    (untilt.straighten, {"interpolate": True, "crop_only": True, "fill": "black"},
     {"interpolate": 1, "crop_only": 1, "fill": 1}),
    (untilt.measure, {"dark_paper": True, "threshold": 90, "method": "text"},
     {"dark_paper": 1, "threshold": 90, "method": 2}),
    (untilt.straighten, {"no_end_runs": True, "max_text_angle": 30, "method": "border"},
     {"no_end_runs": 1, "max_text_angle": 30, "method": 1}),
    (untilt.measure, {"max_angle": 10, "min_angle": 0.5}, {"max_angle": 10, "min_angle": 0.5}),
    (untilt.measure, {}, {}),
]


def engine_option(option):
    lib = ctypes.CDLL(untilt.load_library()._name)  # its own prototypes, not the module's
    lib.untilt_page_get_option.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_double)]
    value = ctypes.c_double()
    assert lib.untilt_page_get_option(untilt._context().handle, option, ctypes.byref(value)) == 0
    return value.value


def test_each_option_reaches_the_engine_by_its_name():
    for call, keywords, changed in OPTION_CALLS:
        call(turned_sheet(1.0), **keywords)
        got = {name: engine_option(option) for name, option in OPT.items()}
        assert got == {**DEFAULTS, **changed}, (call.__name__, keywords)
    # An asked paper fill is an opaque one where there is alpha.
    sheet = turned_sheet(1.0)
    untilt.straighten(np.dstack([sheet] * 3 + [np.full_like(sheet, 255)]), fill="paper")
    assert engine_option(OPT["fill"]) == 2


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
    (huge((1, 2**28, 4), np.uint16), "stride limit"),  # 8 bytes a pixel: 2**31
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
    (untilt.FMT_RGBA16, (2**31 - 1) // 8, 1, None),  # 8 bytes a pixel
    (untilt.FMT_RGBA16, (2**31 - 1) // 8 + 1, 1, "stride limit"),
    (untilt.FMT_GRAY_ALPHA8, 2**15, 2**15 - 1, None),
    (untilt.FMT_GRAY_ALPHA8, 2**15, 2**15, "stride x height"),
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


@pytest.mark.parametrize("degrees", [-2.5, 1.0])
def test_pages_without_a_sheet_edge_go_by_their_text(degrees):
    result = untilt.measure(text_lines(degrees))
    assert result.source == "text", result.reason
    assert result.angle_degrees == pytest.approx(degrees, abs=0.05)
    assert result.text.found and result.text.clarity > 0
    assert not result.border.found or result.border.sides_kept < 4
    border_only = untilt.measure(text_lines(degrees), method="border")
    assert border_only.source != "text"


@pytest.mark.parametrize("degrees", [0.0, 2.0])
def test_measure_gives_the_region_straighten_writes(degrees):
    # Dark background along the top and the left, where the text leaves
    # only paper: the page turned by its text is cut to its sheet.
    image = text_lines(degrees)
    image[:40] = 20
    image[:, :40] = 20
    page, written = untilt.straighten(image)
    measured = untilt.measure(image)
    assert written.source == measured.source == "text", written.reason
    assert page.shape == (written.height, written.width) == (measured.height, measured.width)
    assert page.shape[0] < image.shape[0] and page.shape[1] < image.shape[1]


def test_sheets_go_by_their_border():
    result = untilt.measure(turned_sheet(2.0))
    assert result.source == "border"
    assert result.border.found and result.border.sides_kept == 4
    assert result.angle_degrees == pytest.approx(2.0, abs=0.1)
    assert result.threshold > 20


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
    # A path set and wrong is named, and no other library is taken instead.
    not_a_library = tmp_path / "notes.txt"
    not_a_library.write_text("not a shared object")
    for wrong in (tmp_path / "missing.so", not_a_library):
        said = load_in_child(str(wrong))
        assert said.startswith("cannot load the untilt page engine"), said
        assert f"UNTILT_PAGE_LIBRARY={wrong}: " in said
