"""python3 -m untilt: one image file straightened into another."""

import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import untilt
from pages import text_lines, turned_sheet

MODULE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(untilt.__file__)))


def run_module(cwd, *args):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    return subprocess.run([sys.executable, "-m", "untilt", *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True)


def scanner_exif(orientation=None):
    exif = Image.Exif()
    exif[0x0131] = "scanner"  # Software
    if orientation:
        exif[0x0112] = orientation
    return exif.tobytes()


PROFILE = b"an ICC profile, byte for byte"


def sheet_image(mode):
    sheet = turned_sheet(2.0)
    if mode == "I;16":
        return Image.fromarray(sheet.astype(np.uint16) * 257 + 1)
    return Image.fromarray(sheet).convert(mode)


# PIL keeps a TIFF's EXIF among its own tags, not in the image's info.
@pytest.mark.parametrize("suffix, mode, lossless, exif_kept", [
    (".png", "L", True, True),
    (".tif", "RGB", True, False),
    (".jpg", "RGB", False, True),
    (".png", "I;16", True, True),
    (".png", "RGBA", True, True),
    (".tif", "CMYK", True, False),
])
def test_a_file_straightened_keeps_its_resolution_profile_and_exif(tmp_path, suffix, mode,
                                                                   lossless, exif_kept):
    given = tmp_path / ("in" + suffix)
    sheet_image(mode).save(given, dpi=(300, 300), icc_profile=PROFILE, exif=scanner_exif())
    run = run_module(tmp_path, given.name, "out" + suffix)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("in" + suffix + ": 2.00 deg, page ")
    written = Image.open(tmp_path / ("out" + suffix))
    page, _ = untilt.straighten(Image.open(given))
    assert written.size == page.size and written.mode == Image.open(given).mode
    assert written.info["dpi"] == pytest.approx((300, 300), abs=0.01)
    assert written.info["icc_profile"] == PROFILE
    if exif_kept:
        assert written.getexif().get(0x0131) == "scanner"
    if lossless:
        assert np.array_equal(np.asarray(written), np.asarray(page))
    # As any new file, not as the private temporary it was written through.
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(tmp_path / ("out" + suffix)).st_mode & 0o777 == 0o666 & ~umask
    assert sorted(os.listdir(tmp_path)) == sorted(["in" + suffix, "out" + suffix])


def save(folder, name, array):
    Image.fromarray(array).save(folder / name)
    return name


@pytest.mark.parametrize("page, options, keywords", [
    (text_lines(2.5), [], {}),
    (text_lines(2.5), ["--method", "text", "--fill", "black", "--interpolate"],
     {"method": "text", "fill": "black", "interpolate": True}),
    (text_lines(2.5), ["--crop-only", "--threshold", "100"], {"crop_only": True, "threshold": 100}),
    (text_lines(2.5), ["--max-text-angle", "3", "--no-end-runs"],
     {"max_text_angle": 3, "no_end_runs": True}),
    (255 - turned_sheet(-1.5), ["--dark-paper", "--method", "border"],
     {"dark_paper": True, "method": "border"}),
])
def test_options_reach_the_engine(tmp_path, page, options, keywords):
    name = save(tmp_path, "page.png", page)
    run = run_module(tmp_path, *options, name, "out.png")
    assert run.returncode == 0, run.stderr
    expected, _ = untilt.straighten(page, **keywords)
    assert np.array_equal(np.asarray(Image.open(tmp_path / "out.png")), expected)


# Each page's line, as the tool prints it for the same file and options.
@pytest.mark.parametrize("image, options", [
    (turned_sheet(-1.5), []),
    (turned_sheet(-1.5), ["--measure"]),
    (turned_sheet(3.0), ["--crop-only"]),
    (text_lines(2.0), []),
    (text_lines(2.0), ["--method", "border", "--measure"]),
    (np.full((200, 300), 10, np.uint8), ["--threshold", "100"]),
])
def test_lines_as_the_tool_prints_them(tmp_path, image, options):
    tool = os.environ.get("UNTILT_TOOL")
    if not tool:
        pytest.skip("UNTILT_TOOL names no tool")
    name = save(tmp_path, "page.png", image)
    outputs = [] if "--measure" in options else ["out.png"]
    run = run_module(tmp_path, *options, name, *outputs)
    assert run.returncode == 0, run.stderr
    by_tool = subprocess.run([tool, *options, name, *outputs], cwd=tmp_path, capture_output=True,
                             text=True, check=True)
    assert run.stdout == by_tool.stdout


def test_pages_are_turned_upright_by_their_orientation(tmp_path):
    upright = text_lines(2.0)
    # Orientation 6: the stored pixels are to be turned a quarter clockwise.
    Image.fromarray(np.rot90(upright)).save(tmp_path / "turned.png", exif=scanner_exif(6))
    run = run_module(tmp_path, "turned.png", "out.png")
    assert run.returncode == 0, run.stderr
    written = Image.open(tmp_path / "out.png")
    assert np.array_equal(np.asarray(written), untilt.straighten(upright)[0])
    assert written.getexif().get(0x0112, 1) == 1
    assert written.getexif().get(0x0131) == "scanner"


def write_bytes(folder, name, data):
    (folder / name).write_bytes(data)
    return name


def make_folder(folder, name):
    (folder / name).mkdir()
    return name


def two_pages(folder):
    first = Image.fromarray(turned_sheet(1.0))
    first.save(folder / "two.tif", save_all=True, append_images=[first])
    return "two.tif"


def folder_contents(folder):
    return {path.name: path.read_bytes() if path.is_file() else "folder"
            for path in folder.iterdir()}


# (arguments, given the folder; exit status; what standard error says)
@pytest.mark.parametrize("arguments, status, said", [
    (lambda d: [], 2, "usage"),
    (lambda d: [save(d, "a.png", turned_sheet(1.0))], 2, "expected INPUT and OUTPUT"),
    (lambda d: ["a.png", "b.png", "c.png"], 2, "expected INPUT and OUTPUT"),
    (lambda d: ["--method", "sideways", "a.png", "b.png"], 2, "--method"),
    (lambda d: ["--fill", "white", "a.png", "b.png"], 2, "--fill"),
    (lambda d: ["--threshold", "300", "a.png", "b.png"], 2, "0 to 255"),
    (lambda d: ["--max-text-angle", "90", "a.png", "b.png"], 2, "1 to 45"),
    (lambda d: ["--planar", "a.png", "b.png"], 2, "unrecognized"),
    (lambda d: [save(d, "a.png", turned_sheet(1.0)), "./a.png"], 2, "never overwritten"),
    (lambda d: ["missing.png", "out.png"], 1, "untilt: missing.png: No such file or directory"),
    (lambda d: [write_bytes(d, "notes.png", b"not an image"), "out.png"], 1,
     "untilt: notes.png: cannot identify image file"),
    (lambda d: [two_pages(d), "out.tif"], 1, "untilt: two.tif: it holds 2 pages"),
    (lambda d: [save(d, "a.png", turned_sheet(1.0)), "no/such/folder/out.png"], 1,
     "untilt: a.png: No such file or directory"),
    (lambda d: [save(d, "a.png", turned_sheet(1.0)), make_folder(d, "out.png")], 1,
     "untilt: a.png: Is a directory"),
    # PIL cannot write 16-bit JPEG: the earlier output stays as it was.
    (lambda d: [save(d, "a.png", turned_sheet(1.0).astype(np.uint16) * 257),
                write_bytes(d, "out.jpg", b"earlier output")], 1,
     "untilt: a.png: cannot write mode I as JPEG"),
])
def test_failures_exit_with_a_status_and_one_line(tmp_path, arguments, status, said):
    args = arguments(tmp_path)
    before = folder_contents(tmp_path)
    run = run_module(tmp_path, *args)
    assert run.returncode == status
    assert said in run.stderr
    if status == 1:
        assert run.stderr.count("\n") == 1 and run.stdout == ""
    # Nothing written, nothing left behind.
    assert folder_contents(tmp_path) == before


XMP = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
       b'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"/></x:xmpmeta>')


def marker(number, data):
    return bytes([0xFF, number]) + (len(data) + 2).to_bytes(2, "big") + data


# A JPEG comes out coded as it came in: the same tables (its quality), its
# sampling, its comment, its XMP and IPTC; a JPEG made from a PNG gets the
# tool's quality.
@pytest.mark.parametrize("mode, subsampling", [("RGB", 2), ("RGB", 0), ("L", None)])
def test_a_jpeg_keeps_its_coding_and_markers(tmp_path, mode, subsampling):
    xmp = marker(0xE1, b"http://ns.adobe.com/xap/1.0/\x00" + XMP)
    iptc = marker(0xED, b"Photoshop 3.0\x00" + b"8BIM\x04\x04\x00\x00\x00\x00\x00\x05"
                  + b"\x1c\x02\x05\x00\x00\x00")
    saved = dict(quality=70, comment=b"scanned at the desk", extra=xmp + iptc)
    if subsampling is not None:
        saved["subsampling"] = subsampling
    sheet_image(mode).save(tmp_path / "in.jpg", **saved)
    run = run_module(tmp_path, "in.jpg", "out.jpg")
    assert run.returncode == 0, run.stderr
    given, written = Image.open(tmp_path / "in.jpg"), Image.open(tmp_path / "out.jpg")
    assert written.quantization == given.quantization
    from PIL import JpegImagePlugin
    assert JpegImagePlugin.get_sampling(written) == JpegImagePlugin.get_sampling(given)
    assert written.info.get("comment") == b"scanned at the desk"
    markers = [(name, data) for name, data in written.applist]
    assert ("APP1", xmp[4:]) in markers and ("APP13", iptc[4:]) in markers

    sheet_image(mode).save(tmp_path / "in.png")
    assert run_module(tmp_path, "in.png", "png.jpg").returncode == 0
    made = Image.open(tmp_path / "png.jpg")
    reference = tmp_path / "reference.jpg"
    made.save(reference, quality=92)
    assert made.quantization == Image.open(reference).quantization
