"""Straighten scanned pages with the untilt page engine.

    import numpy as np, untilt
    page, result = untilt.straighten(np.asarray(scan))   # H x W uint8
    print(result.angle_degrees, result.source, result.width, result.height)

`straighten` takes a NumPy array (H x W uint8 gray, H x W x 3 uint8 colour,
H x W bool for 1-bit with True as white) or a PIL image (modes "1", "L",
"RGB") and returns the straightened page of the same kind with a `Result`;
`measure` returns the `Result` alone. Each page is measured by its sheet's
borders and by its text lines, and the engine decides which to trust, as
the command-line tool does.

The engine's shared library is looked for beside this module (where an
installation puts it), then at the path in the environment variable
UNTILT_PAGE_LIBRARY, then through the system's loader path. Each thread has
a context of its own, so threads straighten pages in parallel.
"""

from __future__ import annotations

import ctypes
import os
import threading
from dataclasses import dataclass
from typing import Any, Optional, Tuple

import numpy as np

__all__ = ["straighten", "measure", "Result", "Border", "Text", "load_library"]
__version__ = "1.0.0"

FMT_BILEVEL = 1
FMT_GRAY8 = 8
FMT_RGB24 = 24
FMT_RGB_PLANAR = 124

# Every size crosses into the library as an int32, and the library refuses
# buffers over this many bytes; past it ctypes would wrap sizes silently.
_INT32_MAX = 2**31 - 1

_LIBRARY_NAME = "libuntilt-page.so.1"

# Options and codes, as untilt_page.h numbers them.
_OPT_METHOD, _OPT_THRESHOLD, _OPT_DARK_PAPER, _OPT_INTERPOLATE = 1, 2, 3, 4
_OPT_FILL, _OPT_NO_END_RUNS, _OPT_MAX_TEXT_ANGLE, _OPT_CROP_ONLY = 5, 6, 7, 8
_METHODS = {"auto": 0, "border": 1, "text": 2}
_FILLS = {"paper": 0, "black": 1}
_SOURCES = {0: "none", 1: "border", 2: "text"}


class _Image(ctypes.Structure):
    _fields_ = [
        ("pixels", ctypes.c_void_p),
        ("format", ctypes.c_int32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("stride", ctypes.c_int32),
        ("dpi", ctypes.c_double),
    ]


class _Result(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("source", ctypes.c_int32),
        ("reason", ctypes.c_int32),
        ("angle_deg", ctypes.c_double),
        ("threshold", ctypes.c_int32),
        ("threshold_auto", ctypes.c_int32),
        ("border_found", ctypes.c_int32),
        ("border_angle_deg", ctypes.c_double),
        ("border_sides_found", ctypes.c_int32),
        ("border_sides_kept", ctypes.c_int32),
        ("border_spread_deg", ctypes.c_double),
        ("text_found", ctypes.c_int32),
        ("text_angle_deg", ctypes.c_double),
        ("text_clarity", ctypes.c_double),
        ("text_spread_deg", ctypes.c_double),
        ("region_x", ctypes.c_int32),
        ("region_y", ctypes.c_int32),
        ("region_width", ctypes.c_int32),
        ("region_height", ctypes.c_int32),
    ]


@dataclass(frozen=True)
class Border:
    """The measurement by the sheet's borders: whether the library found an
    angle, the sides it found and kept, and how far the kept sides differ."""

    found: bool
    angle_degrees: Optional[float]
    sides_found: int
    sides_kept: int
    spread_degrees: float


@dataclass(frozen=True)
class Text:
    """The measurement by the text's lines: their angle, how clearly they
    stand out, and how far the page's halves differ."""

    found: bool
    angle_degrees: Optional[float]
    clarity: float
    spread_degrees: float


@dataclass(frozen=True)
class Result:
    """What the engine measured and decided. `code` is 0 when the page was
    (or would be) turned by a measured angle and 1 when neither measurement
    held. `source` says which measurement set the angle ("border", "text"
    or "none") and `reason` why. The region is the page's size in the
    straightened image, with the corner the library reports for a border."""

    code: int
    angle_degrees: Optional[float]
    angle_radians: Optional[float]
    x: int
    y: int
    width: int
    height: int
    source: str
    reason: str
    threshold: int
    border: Border
    text: Text


_library: Optional[ctypes.CDLL] = None
_loading = threading.Lock()
_local = threading.local()


def _candidates():
    yield os.path.join(os.path.dirname(os.path.abspath(__file__)), _LIBRARY_NAME)
    from_env = os.environ.get("UNTILT_PAGE_LIBRARY")
    if from_env:
        yield from_env
    yield _LIBRARY_NAME


def load_library() -> ctypes.CDLL:
    """The engine's shared library, loaded once."""
    global _library
    with _loading:
        if _library is not None:
            return _library
        errors = []
        for path in _candidates():
            if os.sep in path and not os.path.exists(path):
                continue
            try:
                lib = ctypes.CDLL(path)
            except OSError as error:
                errors.append(f"{path}: {error}")
                continue
            lib.untilt_page_new.restype = ctypes.c_void_p
            lib.untilt_page_new.argtypes = []
            lib.untilt_page_free.restype = None
            lib.untilt_page_free.argtypes = [ctypes.c_void_p]
            lib.untilt_page_set_option.restype = ctypes.c_int
            lib.untilt_page_set_option.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_double]
            for name in ("untilt_page_measure",):
                getattr(lib, name).restype = ctypes.c_int
                getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.POINTER(_Image),
                                               ctypes.POINTER(_Result)]
            lib.untilt_page_straighten.restype = ctypes.c_int
            lib.untilt_page_straighten.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Image),
                                                   ctypes.c_void_p, ctypes.c_size_t,
                                                   ctypes.POINTER(_Result)]
            lib.untilt_page_reason_text.restype = ctypes.c_char_p
            lib.untilt_page_reason_text.argtypes = [ctypes.c_int]
            lib.untilt_page_last_error.restype = ctypes.c_char_p
            lib.untilt_page_last_error.argtypes = [ctypes.c_void_p]
            _library = lib
            return lib
        raise OSError("cannot load the untilt page engine ("
                      + "; ".join(errors or ["not found"]) + ")")


class _Context:
    """One engine context, freed with its thread's local storage."""

    def __init__(self, lib: ctypes.CDLL):
        self.lib = lib
        self.handle = lib.untilt_page_new()
        if not self.handle:
            raise MemoryError("cannot create an untilt page engine context")

    def __del__(self):
        if getattr(self, "handle", None):
            self.lib.untilt_page_free(self.handle)
            self.handle = None


def _context() -> _Context:
    """This thread's context: contexts share nothing, so threads need no lock
    (ctypes lets go of the GIL during the call)."""
    ctx = getattr(_local, "context", None)
    if ctx is None:
        ctx = _local.context = _Context(load_library())
    return ctx

def _as_array(image: Any) -> Tuple[np.ndarray, str]:
    """The pixels as a NumPy array, and how to give the result back."""
    if isinstance(image, np.ndarray):
        return image, "numpy"
    try:
        from PIL import Image
    except ImportError:  # pragma: no cover - PIL is optional
        Image = None
    if Image is not None and isinstance(image, Image.Image):
        if image.mode not in ("1", "L", "RGB"):
            raise ValueError(
                f"PIL image mode {image.mode!r} is not supported; "
                "convert it to '1', 'L' or 'RGB' first")
        return np.asarray(image), "pil:" + image.mode
    raise TypeError(f"expected a NumPy array or a PIL image, not {type(image).__name__}")


def _pixel_format(pixels: np.ndarray) -> int:
    if pixels.dtype == np.bool_ and pixels.ndim == 2:
        return FMT_BILEVEL
    if pixels.dtype == np.uint8 and pixels.ndim == 2:
        return FMT_GRAY8
    if pixels.dtype == np.uint8 and pixels.ndim == 3 and pixels.shape[2] == 3:
        return FMT_RGB24
    raise ValueError(
        f"expected H x W uint8, H x W x 3 uint8 or H x W bool, "
        f"not shape {pixels.shape} of {pixels.dtype}")


def _row_bytes(fmt: int, width: int) -> int:
    """Bytes of one row's pixels (one plane row for planar), as the library counts them."""
    if fmt == FMT_BILEVEL:
        return (width + 7) // 8
    return 3 * width if fmt == FMT_RGB24 else width


def _check_sizes(fmt: int, width: int, height: int) -> int:
    """The stride of the packed rows, once width, height, stride and the
    buffer's bytes are all known to be within what the library takes."""
    if width > _INT32_MAX:
        raise ValueError(f"the width {width} is over the limit of {_INT32_MAX} pixels")
    if height > _INT32_MAX:
        raise ValueError(f"the height {height} is over the limit of {_INT32_MAX} rows")
    stride = _row_bytes(fmt, width)
    if stride > _INT32_MAX:
        raise ValueError(f"a row of {stride} bytes is over the stride limit of {_INT32_MAX} bytes")
    planes = 3 if fmt == FMT_RGB_PLANAR else 1
    total = planes * stride * height
    if total > _INT32_MAX:
        what = "3 x stride x height" if planes == 3 else "stride x height"
        raise ValueError(f"the image needs {total} bytes ({what}), over the limit of "
                         f"{_INT32_MAX} bytes")
    return stride


def _set(ctx: _Context, option: int, value: float) -> None:
    if ctx.lib.untilt_page_set_option(ctx.handle, option, float(value)) != 0:
        raise ValueError(ctx.lib.untilt_page_last_error(ctx.handle).decode())


def _run(image: Any, threshold: Any, interpolate: bool, fill: str, crop_only: bool,
         dark_paper: bool, no_end_runs: bool, method: str, max_text_angle: float,
         dpi: float, measure_only: bool):
    pixels, kind = _as_array(image)
    fmt = _pixel_format(pixels)
    height, width = pixels.shape[:2]
    if height == 0 or width == 0:
        raise ValueError("the image is empty")
    if fill not in _FILLS:
        raise ValueError(f"fill must be 'paper' or 'black', not {fill!r}")
    if method not in _METHODS:
        raise ValueError(f"method must be 'auto', 'border' or 'text', not {method!r}")
    if dark_paper and fmt == FMT_BILEVEL:
        raise ValueError("dark_paper needs a gray or colour image")
    if threshold == "auto":
        level = -1
    elif isinstance(threshold, (int, np.integer)) and not isinstance(threshold, bool):
        level = int(threshold)
        if not 0 <= level <= 255:
            raise ValueError(f"threshold must be 0..255 or 'auto', not {level}")
    else:
        raise TypeError(f"threshold must be an int or 'auto', not {threshold!r}")
    # Before any copy: a view of a huge image must not be packed first.
    stride = _check_sizes(fmt, width, height)

    if fmt == FMT_BILEVEL:
        source = np.packbits(pixels, axis=1)  # most significant bit first, True set
    else:
        source = np.ascontiguousarray(pixels).reshape(height, -1)
    source = np.ascontiguousarray(source)
    assert source.shape[1] == stride

    ctx = _context()
    for option, value in ((_OPT_METHOD, _METHODS[method]), (_OPT_THRESHOLD, level),
                          (_OPT_DARK_PAPER, dark_paper), (_OPT_INTERPOLATE, interpolate),
                          (_OPT_FILL, _FILLS[fill]), (_OPT_NO_END_RUNS, no_end_runs),
                          (_OPT_MAX_TEXT_ANGLE, max_text_angle), (_OPT_CROP_ONLY, crop_only)):
        _set(ctx, option, value)
    picture = _Image(source.ctypes.data, fmt, width, height, stride, float(dpi or 0))
    out = _Result()
    out.size = ctypes.sizeof(_Result)
    output = None if measure_only else np.empty_like(source)
    if output is None:
        code = ctx.lib.untilt_page_measure(ctx.handle, ctypes.byref(picture), ctypes.byref(out))
    else:
        code = ctx.lib.untilt_page_straighten(ctx.handle, ctypes.byref(picture), output.ctypes.data,
                                              output.nbytes, ctypes.byref(out))
    if code != 0:
        raise ValueError("untilt refused the image: "
                         + ctx.lib.untilt_page_last_error(ctx.handle).decode())

    turned = out.source != 0
    result = Result(
        0 if turned else 1,
        float(out.angle_deg) if turned else None,
        float(np.radians(out.angle_deg)) if turned else None,
        out.region_x, out.region_y, out.region_width, out.region_height,
        _SOURCES.get(out.source, "none"),
        ctx.lib.untilt_page_reason_text(out.reason).decode(),
        out.threshold,
        Border(bool(out.border_found),
               float(out.border_angle_deg) if out.border_found else None,
               out.border_sides_found, out.border_sides_kept, float(out.border_spread_deg)),
        Text(bool(out.text_found), float(out.text_angle_deg) if out.text_found else None,
             float(out.text_clarity), float(out.text_spread_deg)),
    )
    if output is None:
        return None, result

    # The page region, at the output's top-left corner.
    page_h, page_w = out.region_height, out.region_width
    if fmt == FMT_BILEVEL:
        page = np.unpackbits(output, axis=1)[:page_h, :page_w].astype(bool)
    elif fmt == FMT_RGB24:
        page = output.reshape(height, width, 3)[:page_h, :page_w].copy()
    else:
        page = output[:page_h, :page_w].copy()
    if kind.startswith("pil:"):
        from PIL import Image
        return Image.fromarray(page), result
    return page, result


def straighten(image: Any, threshold: Any = "auto", interpolate: bool = False,
               fill: str = "paper", crop_only: bool = False, dark_paper: bool = False,
               no_end_runs: bool = False, measure_only: bool = False, method: str = "auto",
               max_text_angle: float = 15, dpi: float = 0):
    """Straighten one scanned page; returns (image, result).

    threshold: the paper threshold 0..255, or "auto" for one chosen from the
    image (Otsu's method, as the tool chooses it). fill: "paper" or "black",
    the tone of the output the page does not cover. method: "auto" decides
    between the border and the text, "border" is the library alone, "text"
    the text alone. max_text_angle: the degrees the text sweep covers (1 to
    45). dpi: the image's resolution, 0 when unknown. With measure_only the
    image returned is None. Images the library cannot take (a side or a
    row's bytes over 2**31 - 1, or more bytes than that in all) raise
    ValueError before any copy.
    """
    return _run(image, threshold, interpolate, fill, crop_only, dark_paper, no_end_runs, method,
                max_text_angle, dpi, measure_only)


def measure(image: Any, threshold: Any = "auto", dark_paper: bool = False,
            no_end_runs: bool = False, method: str = "auto", max_text_angle: float = 15,
            dpi: float = 0) -> Result:
    """Measure one scanned page, writing nothing; returns its Result."""
    return _run(image, threshold, False, "paper", False, dark_paper, no_end_runs, method,
                max_text_angle, dpi, True)[1]
