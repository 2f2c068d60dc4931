"""Straighten scanned pages with the untilt library.

    import numpy as np, untilt
    page, result = untilt.straighten(np.asarray(scan))   # H x W uint8
    print(result.angle_degrees, result.width, result.height)

`straighten` takes a NumPy array (H x W uint8 gray, H x W x 3 uint8 colour,
H x W bool for 1-bit with True as white) or a PIL image (modes "1", "L",
"RGB") and returns the straightened page of the same kind with a `Result`.

The shared library is looked for beside this module (where an installation
puts it), then at the path in the environment variable UNTILT_LIBRARY, then
through the system's loader path.
"""

from __future__ import annotations

import ctypes
import os
import threading
from dataclasses import dataclass
from typing import Any, Optional, Tuple

import numpy as np

__all__ = ["straighten", "Result", "load_library"]
__version__ = "1.0.0"

FMT_BILEVEL = 1
FMT_GRAY8 = 8
FMT_RGB24 = 24
FMT_RGB_PLANAR = 124

# Every size crosses into the library as an int32, and the library refuses
# buffers over this many bytes; past it ctypes would wrap sizes silently.
_INT32_MAX = 2**31 - 1

MODE_INTERPOLATE = 0x01
MODE_PAPER_FILL = 0x02
MODE_NO_END_RUNS = 0x04
MODE_CROP_ONLY = 0x08
MODE_DARK_PAPER = 0x10

SLANT_NONE = 10.0
_LIBRARY_NAME = "libuntilt.so.1"


class _SlantInfo(ctypes.Structure):
    _fields_ = [
        ("slant", ctypes.c_double),
        ("x", ctypes.c_int32),
        ("y", ctypes.c_int32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
    ]


@dataclass(frozen=True)
class Result:
    """What the library measured. `code` is 0 when an angle was measured and
    1 when none was; the region is the page's place in the straightened
    image (or in the source, when nothing was rotated)."""

    code: int
    angle_degrees: Optional[float]
    angle_radians: Optional[float]
    x: int
    y: int
    width: int
    height: int


# The library keeps one state per process: calls must not overlap.
_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def _candidates():
    yield os.path.join(os.path.dirname(os.path.abspath(__file__)), _LIBRARY_NAME)
    from_env = os.environ.get("UNTILT_LIBRARY")
    if from_env:
        yield from_env
    yield _LIBRARY_NAME


def load_library() -> ctypes.CDLL:
    """The shared library, loaded once."""
    global _library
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
        lib.un_tilt.restype = ctypes.c_int32
        lib.un_tilt.argtypes = [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32,
            ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
        ]
        lib.unt_modeset.restype = ctypes.c_int32
        lib.unt_modeset.argtypes = [ctypes.c_int32]
        lib.unt_getinfo.restype = ctypes.c_int32
        lib.unt_getinfo.argtypes = [ctypes.POINTER(_SlantInfo)]
        _library = lib
        return lib
    raise OSError("cannot load the untilt library (" + "; ".join(errors or ["not found"]) + ")")


def _otsu_threshold(samples: np.ndarray) -> int:
    """The threshold that best splits the samples' histogram in two (Otsu):
    paper is brighter than it."""
    histogram = np.bincount(samples.ravel(), minlength=256).astype(np.float64)
    total = histogram.sum()
    if total == 0:
        return 128
    levels = np.arange(256, dtype=np.float64)
    below = np.cumsum(histogram)               # samples <= t
    below_sum = np.cumsum(histogram * levels)
    above = total - below
    with np.errstate(divide="ignore", invalid="ignore"):
        mean_below = below_sum / below
        mean_above = (below_sum[-1] - below_sum) / above
        spread = below * above * (mean_below - mean_above) ** 2
    spread[~np.isfinite(spread)] = -1.0
    return int(np.argmax(spread))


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


def straighten(image: Any, threshold: Any = "auto", interpolate: bool = False,
               fill: str = "black", crop_only: bool = False, dark_paper: bool = False,
               no_end_runs: bool = False, measure_only: bool = False):
    """Straighten one scanned page; returns (image, result).

    threshold: the paper threshold 0..255, or "auto" for one chosen from the
    image (Otsu's method). fill: "black" or "paper", the tone of the output
    the page does not cover. With measure_only the image returned is None.
    Images the library cannot take (a side or a row's bytes over 2**31 - 1,
    or more bytes than that in all) raise ValueError before any copy.
    """
    pixels, kind = _as_array(image)
    fmt = _pixel_format(pixels)
    height, width = pixels.shape[:2]
    if height == 0 or width == 0:
        raise ValueError("the image is empty")
    if fill not in ("black", "paper"):
        raise ValueError(f"fill must be 'black' or 'paper', not {fill!r}")
    if dark_paper and fmt == FMT_BILEVEL:
        raise ValueError("dark_paper needs a gray or colour image")
    # Before any copy: a view of a huge image must not be packed first.
    stride = _check_sizes(fmt, width, height)

    if fmt == FMT_BILEVEL:
        source = np.packbits(pixels, axis=1)  # most significant bit first, True set
        level = 128  # not used for 1-bit pages
    else:
        source = np.ascontiguousarray(pixels).reshape(height, -1)
        if threshold == "auto":
            level = _otsu_threshold(source)
        elif isinstance(threshold, (int, np.integer)) and not isinstance(threshold, bool):
            level = int(threshold)
            if not 0 <= level <= 255:
                raise ValueError(f"threshold must be 0..255 or 'auto', not {level}")
        else:
            raise TypeError(f"threshold must be an int or 'auto', not {threshold!r}")
    source = np.ascontiguousarray(source)
    assert source.shape[1] == stride

    mode = ((MODE_INTERPOLATE if interpolate else 0) | (MODE_PAPER_FILL if fill == "paper" else 0)
            | (MODE_NO_END_RUNS if no_end_runs else 0) | (MODE_CROP_ONLY if crop_only else 0)
            | (MODE_DARK_PAPER if dark_paper else 0))
    output = None if measure_only else np.empty_like(source)
    info = _SlantInfo()
    lib = load_library()
    with _lock:
        lib.unt_modeset(mode)
        code = lib.un_tilt(source.ctypes.data, None if output is None else output.ctypes.data,
                           stride, width, height, fmt, level)
        lib.unt_getinfo(ctypes.byref(info))
    if code < 0:
        raise ValueError(f"untilt refused the image ({width} x {height}, format {fmt})")

    measured = info.slant != SLANT_NONE
    result = Result(code, float(np.degrees(info.slant)) if measured else None,
                    float(info.slant) if measured else None,
                    info.x, info.y, info.width, info.height)
    if output is None:
        return None, result

    # The page region, at the output's top-left corner, clamped to the image.
    page_h = max(0, min(info.height, height))
    page_w = max(0, min(info.width, width))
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
