"""Straighten scanned pages with the untilt page engine.

    import numpy as np, untilt
    page, result = untilt.straighten(np.asarray(scan))   # H x W uint8
    print(result.angle_degrees, result.source, result.width, result.height)

`straighten` takes a NumPy array or a PIL image, gray, colour, CMYK or
1-bit, 8 or 16 bits a sample, with or without alpha, and returns the
straightened page of the same kind with a `Result`; `measure` returns the
`Result` alone. Each page is measured by its sheet's borders and by its text
lines, and the engine decides which to trust, as the command-line tool does.
`python3 -m untilt IN OUT` straightens one image file into another.

The engine's shared library is looked for beside this module (where an
installation puts it), then at the path in the environment variable
UNTILT_PAGE_LIBRARY, then through the system's loader path. Each thread has
a context of its own, so threads straighten pages in parallel.
"""

from __future__ import annotations

import ctypes
import math
import os
import threading
from dataclasses import dataclass
from typing import Any, Optional, Tuple

import numpy as np

__all__ = ["straighten", "measure", "Result", "Border", "Text", "Orientation", "EngineError",
           "load_library"]
__version__ = "1.0.0"

# Pixel formats, as untilt.h and untilt_page.h number them.
FMT_BILEVEL = 1
FMT_GRAY8 = 8
FMT_RGB24 = 24
FMT_RGB_PLANAR = 124
FMT_GRAY_ALPHA8 = 0x102
FMT_RGBA8 = 0x104
FMT_CMYK8 = 0x114
FMT_GRAY16 = 0x201
FMT_GRAY_ALPHA16 = 0x202
FMT_RGB16 = 0x203
FMT_RGBA16 = 0x204
FMT_CMYK16 = 0x214

# The interleaved formats by (bytes a sample, channels, CMYK): what an
# array's shape and sample type map to.
_INTERLEAVED = {
    (1, 1, False): FMT_GRAY8, (1, 2, False): FMT_GRAY_ALPHA8, (1, 3, False): FMT_RGB24,
    (1, 4, False): FMT_RGBA8, (1, 4, True): FMT_CMYK8,
    (2, 1, False): FMT_GRAY16, (2, 2, False): FMT_GRAY_ALPHA16, (2, 3, False): FMT_RGB16,
    (2, 4, False): FMT_RGBA16, (2, 4, True): FMT_CMYK16,
}
_PIXEL_BYTES = {fmt: size * channels for (size, channels, _), fmt in _INTERLEAVED.items()}
_WITH_ALPHA = {FMT_GRAY_ALPHA8, FMT_RGBA8, FMT_GRAY_ALPHA16, FMT_RGBA16}

# PIL modes taken as they are; "P" and "PA" are converted first.
_PIL_MODES = ("1", "L", "LA", "RGB", "RGBA", "CMYK", "I;16", "I;16B", "I")

# What a PIL image's info keeps through the straightening: the page's
# pixels change, not what they mean or how large they were scanned.
_KEPT_INFO = ("dpi", "icc_profile", "exif")

# Every size crosses into the library as an int32, and the library refuses
# buffers over this many bytes; past it ctypes would wrap sizes silently.
_INT32_MAX = 2**31 - 1

_LIBRARY_NAME = "libuntilt-page.so.1"

from ._records import (_FILL_BLACK, _FILL_OPAQUE_PAPER, _FILL_PAPER, _GATES, _METHODS,
                       _OPT_CROP_ONLY, _OPT_DARK_PAPER, _OPT_FILL, _OPT_INTERPOLATE,
                       _OPT_MAX_ANGLE, _OPT_MAX_TEXT_ANGLE, _OPT_METHOD, _OPT_MIN_ANGLE,
                       _OPT_NO_END_RUNS, _OPT_ORIENT, _OPT_THRESHOLD, _OPTION_NAMES, _SIDES,
                       _SOURCES, _Image, _Result, _Side, _SlantInfo)


class EngineError(ValueError):
    """The engine refused an image or an option. `code` is its error number,
    one of untilt_page.h's UNTILT_PAGE_ERR_* (3 for a pixel format the
    engine does not know)."""

    def __init__(self, message: str, code: int):
        super().__init__(message)
        self.code = code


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
class Orientation:
    """How far the page as stored lies turned clockwise from upright, told
    from its text: 0, 90, 180 or 270 degrees, or None where the page does
    not show it clearly (no text, too few lines, letters that lean neither
    way); how sure, 0 to 1 (0.5 or more where degrees are given); and why,
    in words."""

    degrees: Optional[int]
    confidence: float
    reason: str


@dataclass(frozen=True)
class Result:
    """What the engine measured and decided. `code` is 0 when the page was
    (or would be) turned by a measured angle and 1 when neither measurement
    held. `source` says which measurement set the angle ("border", "text"
    or "none") and `reason` why. The angle is positive when the page's lines
    descend to the right. The region is the page's size in the straightened
    image, with the corner the library reports for a border (the corner of
    the part cut out, for a page under min_angle). `held` says
    when max_angle or min_angle held the angle back: "over_max_angle" (the
    page left as it was) or "under_min_angle" (not turned; its sheet cut
    out where the border finds one); None otherwise. `orientation` says how
    the page lies (an Orientation)."""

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
    held: Optional[str] = None
    orientation: Optional[Orientation] = None


_library: Optional[ctypes.CDLL] = None
_loading = threading.Lock()
_local = threading.local()


def _candidates():
    """(path, where it came from) in the order they are tried."""
    yield os.path.join(os.path.dirname(os.path.abspath(__file__)), _LIBRARY_NAME), None
    from_env = os.environ.get("UNTILT_PAGE_LIBRARY")
    if from_env:
        yield from_env, "UNTILT_PAGE_LIBRARY"
    else:
        yield _LIBRARY_NAME, None


def _declare(lib: ctypes.CDLL) -> None:
    image, result = ctypes.POINTER(_Image), ctypes.POINTER(_Result)
    for name, restype, argtypes in (
            ("untilt_page_new", ctypes.c_void_p, []),
            ("untilt_page_free", None, [ctypes.c_void_p]),
            ("untilt_page_set_option", ctypes.c_int, [ctypes.c_void_p, ctypes.c_int,
                                                      ctypes.c_double]),
            ("untilt_page_measure", ctypes.c_int, [ctypes.c_void_p, image, result]),
            ("untilt_page_straighten", ctypes.c_int, [ctypes.c_void_p, image, ctypes.c_void_p,
                                                      ctypes.c_size_t, result]),
            ("untilt_page_reason_text", ctypes.c_char_p, [ctypes.c_int]),
            ("untilt_page_orientation_text", ctypes.c_char_p, [ctypes.c_int]),
            ("untilt_page_last_error", ctypes.c_char_p, [ctypes.c_void_p])):
        function = getattr(lib, name)
        function.restype, function.argtypes = restype, argtypes


def load_library() -> ctypes.CDLL:
    """The engine's shared library, loaded once. A path in
    UNTILT_PAGE_LIBRARY that cannot be loaded is an error naming it, not a
    reason to try the loader's path: the variable was set to be used."""
    global _library
    with _loading:
        if _library is not None:
            return _library
        errors = []
        for path, named_by in _candidates():
            if os.sep in path and not os.path.exists(path):
                if named_by:
                    errors.append(f"{named_by}={path}: no such file")
                continue
            try:
                lib = ctypes.CDLL(path)
            except OSError as error:
                errors.append(f"{named_by}={path}: {error}" if named_by else f"{path}: {error}")
                continue
            _declare(lib)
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


def _palette_mode(image: Any) -> str:
    """The mode a palette image is straightened in: gray when every colour
    it uses is gray, with alpha when it has transparency."""
    alpha = image.mode == "PA" or "transparency" in image.info or image.palette.mode == "RGBA"
    indices = np.asarray(image)
    used = np.unique(indices[..., 0] if image.mode == "PA" else indices)
    palette = np.asarray(image.getpalette("RGB") or [], np.uint8).reshape(-1, 3)
    colours = palette[used[used < len(palette)]]
    gray = bool(np.all(colours == colours[:, :1]))
    return ("LA" if alpha else "L") if gray else ("RGBA" if alpha else "RGB")


def _pil_pixels(image: Any, cmyk: bool) -> Tuple[np.ndarray, str]:
    """A PIL image's pixels as an array, and the mode they go back in."""
    if cmyk and image.mode != "CMYK":
        raise ValueError(f"cmyk=True is for arrays; a PIL image's mode says it is CMYK, "
                         f"and {image.mode!r} does not")
    if image.mode in ("P", "PA"):
        mode = _palette_mode(image)
        # Through RGB(A), so that the palette's transparency becomes alpha.
        image = image.convert("RGBA" if "A" in mode else "RGB").convert(mode)
    if image.mode not in _PIL_MODES:
        raise ValueError(f"PIL image mode {image.mode!r} is not supported; the modes taken are "
                         + ", ".join(_PIL_MODES) + ", P and PA")
    pixels = np.asarray(image)
    if image.mode == "I":
        # 32-bit integers, but PNG and TIFF readers put 16-bit gray there.
        if pixels.size and (pixels.min() < 0 or pixels.max() > 65535):
            raise ValueError("a PIL image of mode 'I' must hold 16-bit values, 0 to 65535")
        pixels = pixels.astype(np.uint16)
    return pixels, image.mode


def _pixel_format(pixels: np.ndarray, cmyk: bool) -> int:
    if pixels.dtype == np.bool_ and pixels.ndim == 2 and not cmyk:
        return FMT_BILEVEL
    channels = {2: 1, 3: pixels.shape[-1]}.get(pixels.ndim, 0)
    if cmyk and channels != 4:
        raise ValueError(f"cmyk=True needs H x W x 4 samples, not shape {pixels.shape}")
    key = (pixels.dtype.itemsize, channels, cmyk)
    if pixels.dtype.kind == "u" and key in _INTERLEAVED:
        return _INTERLEAVED[key]
    raise ValueError(
        f"expected H x W, H x W x 2, H x W x 3 or H x W x 4 of uint8 or uint16, or H x W bool, "
        f"not shape {pixels.shape} of {pixels.dtype}")


def _row_bytes(fmt: int, width: int) -> int:
    """Bytes of one row's pixels (one plane row for planar), as the library counts them."""
    if fmt == FMT_BILEVEL:
        return (width + 7) // 8
    return width * _PIXEL_BYTES.get(fmt, 1)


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


def _fail(ctx: _Context, code: int, what: str) -> EngineError:
    return EngineError(what + ctx.lib.untilt_page_last_error(ctx.handle).decode(), code)


def _result(ctx: _Context, out: _Result) -> Result:
    turned = out.source != 0
    return Result(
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
        _GATES.get(out.gate),
        Orientation(int(out.orientation_deg) if out.orientation_deg >= 0 else None,
                    float(out.orientation_confidence),
                    ctx.lib.untilt_page_orientation_text(out.orientation_reason).decode()),
    )


def _dpi_of(image: Any) -> float:
    """A PIL image's resolution as the tool takes a file's: the vertical one
    where it is given."""
    dpi = image.info.get("dpi") or (0, 0)
    try:
        x, y = (float(d) for d in dpi)
    except (TypeError, ValueError):
        return 0.0
    # A file's nonsense (NaN, negative, infinite) is no resolution at all.
    x, y = (d if math.isfinite(d) and d > 0 else 0.0 for d in (x, y))
    return y or x


# The tool's --dpi range; 0 is the caller's "unknown".
_DPI_MAX = 100000


def _is_number(value: Any) -> bool:
    return (isinstance(value, (int, float, np.integer, np.floating))
            and not isinstance(value, (bool, np.bool_)))


_FLAGS = ("interpolate", "crop_only", "dark_paper", "no_end_runs", "measure_only", "cmyk",
          "orient")


@dataclass(frozen=True)
class _Options:
    """One call's options under the public functions' names, checked as a
    whole when the record is made; what depends on the image's format is
    checked by engine_options, once the format is known."""

    threshold: Any
    interpolate: bool
    fill: Optional[str]
    crop_only: bool
    dark_paper: bool
    no_end_runs: bool
    method: str
    max_text_angle: float
    dpi: float
    measure_only: bool
    cmyk: bool
    max_angle: Optional[float] = None
    min_angle: Optional[float] = None
    orient: bool = False

    def __post_init__(self):
        for name in _FLAGS:
            value = getattr(self, name)
            # 1 and 0 pass for True and False.
            if not isinstance(value, (bool, np.bool_, int, np.integer)) or value not in (0, 1):
                raise TypeError(f"{name} must be True or False, not {value!r}")
        level = self.threshold
        if not (isinstance(level, str) and level == "auto"):
            if isinstance(level, (bool, np.bool_)) or not isinstance(level, (int, np.integer)):
                raise TypeError(f"threshold must be an int or 'auto', not {level!r}")
            if not 0 <= level <= 255:
                raise ValueError(f"threshold must be 0..255 or 'auto', not {level}")
        if self.fill not in (None, "paper", "black"):
            raise ValueError(f"fill must be 'paper' or 'black', not {self.fill!r}")
        if not isinstance(self.method, str) or self.method not in _METHODS:
            raise ValueError(f"method must be 'auto', 'border' or 'text', not {self.method!r}")
        # Its range is the engine's to say, in its own words.
        if not _is_number(self.max_text_angle):
            raise TypeError(f"max_text_angle must be a number, not {self.max_text_angle!r}")
        for name in ("max_angle", "min_angle"):
            value = getattr(self, name)
            if value is not None and not _is_number(value):
                raise TypeError(f"{name} must be a number or None, not {value!r}")
        if not _is_number(self.dpi):
            raise TypeError(f"dpi must be a number, not {self.dpi!r}")
        if not (self.dpi == 0 or 1 <= self.dpi <= _DPI_MAX):  # NaN fails both
            raise ValueError(f"dpi must be 0 (unknown) or from 1 to {_DPI_MAX}, "
                             f"not {self.dpi!r}")

    def engine_options(self, fmt: int) -> Tuple[Tuple[int, float], ...]:
        """The engine's (option, value) pairs for an image of the format."""
        if self.dark_paper and fmt == FMT_BILEVEL:
            raise ValueError("dark_paper needs a gray or colour image")
        # Alpha stays transparent where the page does not reach unless a
        # fill was asked for: asking for one is asking for an opaque page.
        if self.fill is None:
            fill = _FILL_PAPER
        elif self.fill == "black":
            fill = _FILL_BLACK
        else:
            fill = _FILL_OPAQUE_PAPER if fmt in _WITH_ALPHA else _FILL_PAPER
        threshold = -1 if isinstance(self.threshold, str) else int(self.threshold)
        return ((_OPT_METHOD, _METHODS[self.method]), (_OPT_THRESHOLD, threshold),
                (_OPT_DARK_PAPER, bool(self.dark_paper)),
                (_OPT_INTERPOLATE, bool(self.interpolate)), (_OPT_FILL, fill),
                (_OPT_NO_END_RUNS, bool(self.no_end_runs)),
                (_OPT_MAX_TEXT_ANGLE, float(self.max_text_angle)),
                (_OPT_CROP_ONLY, bool(self.crop_only)),
                (_OPT_MAX_ANGLE, -1.0 if self.max_angle is None else float(self.max_angle)),
                (_OPT_MIN_ANGLE, -1.0 if self.min_angle is None else float(self.min_angle)),
                (_OPT_ORIENT, bool(self.orient)))


def _run(image: Any, options: _Options):
    pil, mode = None, None
    dpi, cmyk = float(options.dpi), bool(options.cmyk)
    if isinstance(image, np.ndarray):
        pixels = image
    else:
        try:
            from PIL import Image as pil
        except ImportError:  # pragma: no cover - PIL is optional
            pass
        if pil is None or not isinstance(image, pil.Image):
            raise TypeError(f"expected a NumPy array or a PIL image, not {type(image).__name__}")
        pixels, mode = _pil_pixels(image, cmyk)
        cmyk = mode == "CMYK"
        dpi = dpi or _dpi_of(image)
    fmt = _pixel_format(pixels, cmyk)
    height, width = pixels.shape[:2]
    if height == 0 or width == 0:
        raise ValueError("the image is empty")
    engine_options = options.engine_options(fmt)
    # Before any copy: a view of a huge image must not be packed first.
    stride = _check_sizes(fmt, width, height)

    if fmt == FMT_BILEVEL:
        source = np.ascontiguousarray(np.packbits(pixels, axis=1))  # first pixel high, True set
    else:
        # The engine reads 16-bit samples in the machine's byte order.
        source = np.ascontiguousarray(pixels, pixels.dtype.newbyteorder("="))
    assert source.nbytes == stride * height

    ctx = _context()
    for option, value in engine_options:
        code = ctx.lib.untilt_page_set_option(ctx.handle, option, float(value))
        if code != 0:
            name = _OPTION_NAMES[option]
            raise _fail(ctx, code, f"{name}={getattr(options, name)!r}: ")
    picture = _Image(source.ctypes.data, fmt, width, height, stride, float(dpi or 0))
    out = _Result()
    out.size = ctypes.sizeof(_Result)
    output = None if options.measure_only else np.empty_like(source)
    if output is None:
        code = ctx.lib.untilt_page_measure(ctx.handle, ctypes.byref(picture), ctypes.byref(out))
    else:
        code = ctx.lib.untilt_page_straighten(ctx.handle, ctypes.byref(picture), output.ctypes.data,
                                              output.nbytes, ctypes.byref(out))
    if code != 0:
        raise _fail(ctx, code, "untilt refused the image: ")
    result = _result(ctx, out)
    if output is None:
        return None, result

    # The page region, at the output's top-left corner.
    page_h, page_w = out.region_height, out.region_width
    if fmt == FMT_BILEVEL:
        page = np.unpackbits(output, axis=1)[:page_h, :page_w].astype(bool)
    else:
        page = output[:page_h, :page_w].astype(pixels.dtype)  # the caller's byte order again
    quarters = 0
    if options.orient and result.orientation.degrees:
        # Lying turned clockwise: turned back counter-clockwise, as rot90 turns.
        quarters = result.orientation.degrees // 90
        page = np.ascontiguousarray(np.rot90(page, quarters))
    return _give_back(page, image, pil, mode, quarters % 2 == 1), result


def _give_back(page: np.ndarray, image: Any, pil: Any, mode: Optional[str], swapped: bool = False):
    """The page as the caller gave the image: an array, or a PIL image of
    the mode straightened, with the input's resolution (its two figures
    swapped where a quarter turn swapped the sides), profile and EXIF."""
    if pil is None:
        return page
    if mode == "I":
        page = page.astype(np.int32)
    # fromarray tells the other modes by shape and type; four 8-bit channels
    # it takes for RGBA.
    picture = pil.fromarray(page, "CMYK" if mode == "CMYK" else None)
    assert picture.mode == mode, (picture.mode, mode)
    picture.info.update({key: image.info[key] for key in _KEPT_INFO if key in image.info})
    if swapped and isinstance(picture.info.get("dpi"), tuple) and len(picture.info["dpi"]) == 2:
        picture.info["dpi"] = picture.info["dpi"][::-1]
    return picture


def straighten(image: Any, *, threshold: Any = "auto", interpolate: bool = False,
               fill: Optional[str] = None, crop_only: bool = False, dark_paper: bool = False,
               no_end_runs: bool = False, measure_only: bool = False, method: str = "auto",
               max_text_angle: float = 45, dpi: float = 0, cmyk: bool = False,
               max_angle: Optional[float] = None, min_angle: Optional[float] = None,
               orient: bool = False):
    """Straighten one scanned page; returns (page, result).

    image, one of:
      - a NumPy array: H x W bool (1-bit, True is white); H x W gray,
        H x W x 2 gray and alpha, H x W x 3 RGB, or H x W x 4 RGBA (CMYK
        with cmyk=True, 0 = no ink), of uint8 or uint16 samples (either
        byte order);
      - a PIL image of mode "1", "L", "LA", "RGB", "RGBA", "CMYK", "I;16",
        "I;16B" or "I" (holding values 0 to 65535), or "P"/"PA", which is
        converted first: to "L" (or "LA" with transparency) when every
        colour it uses is gray, else to "RGB" (or "RGBA").
      Alpha, CMYK and 16-bit images are measured on an 8-bit copy (gray for
      gray and CMYK, RGB for RGB) and straightened at their own depth,
      channel by channel; alpha is not premultiplied.

    page: the straightened page cut to its region, of the input's kind: an
    array of the same dtype and channels, or a PIL image of the same
    mode (a palette image's converted mode) whose .info keeps the input's
    "dpi", "icc_profile" and "exif". None with measure_only.

    result: a Result with
      code           0 when a measured angle was applied, 1 when neither
                     measurement held (the page is then the whole image);
      angle_degrees, angle_radians
                     the turn, None when code is 1. Positive when the page's
                     lines descend to the right (the sheet lies turned
                     clockwise); the page is turned back by it to level;
      x, y, width, height
                     the page region: width x height is the page's size; x,
                     y the corner the library reports for a border (else 0);
      source         "border", "text" or "none": what set the angle;
      reason         why the decision went as it did, in words;
      threshold      the paper threshold the border measurement used;
      border         Border(found, angle_degrees, sides_found, sides_kept,
                     spread_degrees);
      text           Text(found, angle_degrees, clarity, spread_degrees);
      held           None, or "over_max_angle" or "under_min_angle" when
                     max_angle or min_angle held the angle back;
      orientation    Orientation(degrees, confidence, reason): how far the
                     page lies turned clockwise from upright, by its text
                     (degrees None where unsure, and with method "border"
                     unless orient=True).

    The options are keywords: straighten(image, threshold=128). The flags
    (interpolate, crop_only, dark_paper, no_end_runs, measure_only, cmyk,
    orient) are True or False; an option of the wrong type raises TypeError.

    orient: the page comes back upright: turned back by the orientation's
    quarter turns, pixel for pixel (90 and 270 swap its sides, and a PIL
    image's two resolution figures), where the orientation is sure, and as
    straightened where it is not; a page lying sideways is straightened by
    its text as its lines run, and the orientation is read with
    method="border" too. The result's region is the page's before that
    turn.

    threshold: the paper threshold 0..255 (compared with the 8-bit copy's
    samples), or "auto" for one chosen from the image (Otsu's method, as the
    tool chooses it). fill: what the page does not cover, "paper" or
    "black"; left as None, it is the paper's tone and, in an image with
    alpha, transparent; given, it is opaque. method: "auto" decides between
    the border and the text, "border" is the library alone, "text" the text
    alone. max_text_angle: the degrees the text sweep covers (1 to 45, 45
    by default).
    max_angle, min_angle: None, or degrees from 0 to 90: a page measured as
    more skewed than max_angle is left as it was, one straighter than
    min_angle is not turned (its sheet, where the border finds one, is cut
    out unturned), as the tool's --max-angle and --min-angle do. dpi:
    the image's resolution, 1 to 100000, or 0 when unknown (a PIL image's
    own is used then); anything else, NaN or a negative number, raises
    ValueError. Images the library cannot take (a side or a row's bytes over
    2**31 - 1, or more bytes than that in all) raise ValueError before any
    copy; what the engine itself refuses raises EngineError, a ValueError.
    """
    return _run(image, _Options(threshold=threshold, interpolate=interpolate, fill=fill,
                                crop_only=crop_only, dark_paper=dark_paper,
                                no_end_runs=no_end_runs, method=method,
                                max_text_angle=max_text_angle, dpi=dpi,
                                measure_only=measure_only, cmyk=cmyk, max_angle=max_angle,
                                min_angle=min_angle, orient=orient))


def measure(image: Any, *, threshold: Any = "auto", dark_paper: bool = False,
            no_end_runs: bool = False, method: str = "auto", max_text_angle: float = 45,
            dpi: float = 0, cmyk: bool = False, max_angle: Optional[float] = None,
            min_angle: Optional[float] = None) -> Result:
    """Measure one scanned page, writing nothing; returns its Result. It
    takes the images and the measuring options straighten takes, as
    keywords (see there, and for the Result's fields)."""
    return _run(image, _Options(threshold=threshold, interpolate=False, fill=None,
                                crop_only=False, dark_paper=dark_paper,
                                no_end_runs=no_end_runs, method=method,
                                max_text_angle=max_text_angle, dpi=dpi, measure_only=True,
                                cmyk=cmyk, max_angle=max_angle, min_angle=min_angle))[1]
