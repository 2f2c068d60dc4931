"""python3 -m untilt: straighten one image file into another, as the untilt
tool does, with PIL reading and writing the files."""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from typing import List, Optional

import untilt

# What the written file carries over from the one read.
_SAVED_INFO = ("dpi", "icc_profile", "exif")

# The tool's own JPEG quality when the input's is not known; PIL's default
# is lower than scans are usually kept at.
_JPEG_QUALITY = 92


def _threshold(text: str):
    if text == "auto":
        return text
    try:
        level = int(text)
    except ValueError:
        level = -1
    if not 0 <= level <= 255:
        raise argparse.ArgumentTypeError(f"expected 0 to 255 or auto, not {text!r}")
    return level


def _text_angle(text: str) -> float:
    try:
        degrees = float(text)
    except ValueError:
        degrees = 0
    if not 1 <= degrees <= 45:
        raise argparse.ArgumentTypeError(f"expected 1 to 45 degrees, not {text!r}")
    return degrees


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m untilt",
        usage="%(prog)s [OPTIONS] INPUT OUTPUT\n       %(prog)s [OPTIONS] --measure INPUT...",
        description="Straightens a scanned page: measures its skew by the sheet's borders and "
                    "by its text, and writes the page turned straight and cut to the sheet. "
                    "Files are read and written by PIL; the output's format follows its name, "
                    "and its resolution, ICC profile and EXIF follow the input (JPEG to JPEG "
                    "also its tables, sampling, comment, XMP and IPTC).",
        epilog="Exit status: 0 when done (a page with no angle found counts), 1 when the file "
               "failed, 2 for a usage error.")
    parser.add_argument("paths", nargs="+", metavar="INPUT OUTPUT", help=argparse.SUPPRESS)
    parser.add_argument("--measure", action="store_true", help="measure only; write no image")
    parser.add_argument("--method", choices=sorted(untilt._METHODS), default="auto",
                        help="how the angle is found: by the borders, by the text, or (auto) by "
                             "whichever checks out")
    parser.add_argument("--fill", choices=("paper", "black"),
                        help="what the page does not cover (default: the paper's tone, "
                             "transparent in an image with alpha; given, it is opaque)")
    parser.add_argument("--threshold", type=_threshold, default="auto", metavar="N|auto",
                        help="paper threshold, 0 to 255, or auto (the default)")
    parser.add_argument("--max-text-angle", type=_text_angle, default=45, metavar="DEG",
                        help="the text is looked for within +-DEG, 1 to 45 (45, the default, "
                             "looks as far as it goes)")
    parser.add_argument("--dark-paper", action="store_true",
                        help="the sheet is darker than the background")
    parser.add_argument("--no-end-runs", action="store_true",
                        help="skip the analysis of the top border's ends")
    parser.add_argument("--interpolate", action="store_true",
                        help="bilinear sampling instead of the nearest pixel")
    parser.add_argument("--crop-only", action="store_true",
                        help="cut the page out without turning it")
    parser.add_argument("-q", "--quiet", action="store_true", help="print no line for the page")
    parser.add_argument("--version", action="version", version=f"untilt {untilt.__version__}")
    return parser


def _summary(path: str, result: untilt.Result, crop_only: bool) -> str:
    """The tool's line for a page."""
    region = f"{result.width}x{result.height} at ({result.x},{result.y})"
    if result.angle_degrees is None:
        return f"{path}: no angle found, region {region}"
    # Rounded first, so that a tiny negative angle does not print as -0.00.
    line = f"{path}: {round(result.angle_degrees, 2) + 0.0:.2f} deg"
    if result.source == "text":
        line += " by its text"
    line += ", page " + region
    return line + (", cut out unrotated" if crop_only else "")


# JPEG markers a JPEG output carries over from a JPEG input, as the tool's
# writer does: XMP (APP1) and IPTC (APP13, Photoshop's resources).
_KEPT_MARKERS = (("APP1", b"http://ns.adobe.com/xap/1.0/\x00"), ("APP13", b"Photoshop 3.0\x00"))


def _jpeg_coding(opened) -> dict:
    """How a JPEG input was coded, for a JPEG output to be coded alike: its
    quantization tables (its quality, exactly), its sampling, its comment
    and the markers the tool keeps."""
    from PIL import JpegImagePlugin

    coding = {"qtables": opened.quantization}
    sampling = JpegImagePlugin.get_sampling(opened)
    if sampling != -1:
        coding["subsampling"] = sampling
    if opened.info.get("comment"):
        coding["comment"] = opened.info["comment"]
    extra = b""
    for name, head in _KEPT_MARKERS:
        for marker, data in getattr(opened, "applist", []):
            if marker == name and data.startswith(head) and len(data) + 2 <= 0xFFFF:
                number = 0xE0 + int(name[3:])
                extra += bytes([0xFF, number]) + (len(data) + 2).to_bytes(2, "big") + data
    if extra:
        coding["extra"] = extra
    return coding


def _read(path: str):
    """The page upright, its format, and how a JPEG input was coded (mode
    and coding), or None."""
    from PIL import Image, ImageOps

    with Image.open(path) as opened:
        pages = getattr(opened, "n_frames", 1)
        if pages > 1:
            raise ValueError(f"it holds {pages} pages; the untilt tool straightens each of them")
        opened.load()
        jpeg = (opened.mode, _jpeg_coding(opened)) if opened.format == "JPEG" else None
        # Upright first, as the tool turns a page by its orientation: the
        # measurement takes the text's lines to run across.
        return ImageOps.exif_transpose(opened), opened.format, jpeg


def _write(page, path: str, fallback_format: Optional[str], jpeg=None) -> None:
    """The page to `path`, through a temporary file beside it, so that no
    half-written file is ever left under the output's name. A JPEG output
    of a JPEG input of the same mode is coded as the input was."""
    from PIL import Image

    extension = os.path.splitext(path)[1].lower()
    format = Image.registered_extensions().get(extension, fallback_format)
    options = {key: page.info[key] for key in _SAVED_INFO if page.info.get(key)}
    if format == "JPEG":
        if jpeg is not None and jpeg[0] == page.mode:
            options.update(jpeg[1])
        else:
            options["quality"] = _JPEG_QUALITY
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".untilt-", suffix=extension)
    try:
        with os.fdopen(handle, "wb") as file:
            page.save(file, format=format, **options)
        # mkstemp makes the file private; the output gets what a new file would.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def _one(input_path: str, output_path: Optional[str], args) -> str:
    """Straightens (or measures) one file; returns its summary line."""
    image, format, jpeg = _read(input_path)
    options = dict(threshold=args.threshold, dark_paper=args.dark_paper,
                   no_end_runs=args.no_end_runs, method=args.method,
                   max_text_angle=args.max_text_angle)
    if output_path is None:
        return _summary(input_path, untilt.measure(image, **options), False)
    page, result = untilt.straighten(image, interpolate=args.interpolate, fill=args.fill,
                                     crop_only=args.crop_only, **options)
    _write(page, output_path, format, jpeg)
    return _summary(input_path, result, args.crop_only)


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.measure:
        jobs = [(path, None) for path in args.paths]
    elif len(args.paths) == 2:
        jobs = [tuple(args.paths)]
        if _same_file(*args.paths):
            parser.error(f"{args.paths[1]} is the input; the input is never overwritten")
    else:
        parser.error("expected INPUT and OUTPUT (or --measure INPUT...)")
    status = 0
    for input_path, output_path in jobs:
        try:
            line = _one(input_path, output_path, args)
        except Exception as error:  # PIL's readers and writers raise many kinds
            # An OSError's own words, without the path it names twice.
            said = error.strerror if isinstance(error, OSError) and error.filename else error
            reason = " ".join(str(said).split()) or type(error).__name__
            print(f"untilt: {input_path}: {reason}", file=sys.stderr)
            status = 1
            continue
        if not args.quiet:
            print(line)
    return status


if __name__ == "__main__":
    sys.exit(main())
