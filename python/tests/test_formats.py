"""Alpha, CMYK and 16-bit pages, from NumPy and from PIL, and what a PIL
image's info carries through."""

import numpy as np
import pytest
from PIL import Image

import untilt
from pages import text_lines, turned_sheet

# Two tones each, as the 8-bit pages hold them: paper and background, paper and ink.
SHEET = turned_sheet(2.0)
TEXT = text_lines(1.5)


def deep(eight, channel):
    """16-bit samples whose 8-bit copy is `eight`, with a low byte that
    differs by channel: an 8-bit round trip, or channels mixed up, shows."""
    return eight.astype(np.uint16) * 257 + channel + 1


def sample_page(dtype, colours, alpha, eight):
    """An array of `colours` ("gray", "rgb" or "cmyk"), with alpha or not,
    whose 8-bit copy (what the engine measures) is `eight`; and that copy
    as the library's format."""
    sixteen = np.dtype(dtype).itemsize == 2
    tone = (lambda k: deep(eight, k)) if sixteen else (lambda k: eight)
    if colours == "cmyk":
        # No colour ink; black ink where the page is dark. The copy is the
        # brightness: all but the black.
        ink = deep(255 - eight, 3) if sixteen else 255 - eight
        channels = [np.zeros_like(ink)] * 3 + [ink]
    else:
        channels = [tone(k) for k in range(3 if colours == "rgb" else 1)]
    if alpha:
        # Not quite opaque: the alpha is the page's own, carried through.
        channels.append(np.full_like(channels[0], np.iinfo(channels[0].dtype).max - 7))
    array = np.dstack(channels) if len(channels) > 1 else channels[0]
    copy = np.dstack([eight] * 3) if colours == "rgb" else eight
    return array.astype(dtype), copy


SAMPLE_FORMATS = [
    ("gray16", np.uint16, "gray", False),
    (">gray16", ">u2", "gray", False),  # the other byte order, given back in it
    ("gray_alpha8", np.uint8, "gray", True),
    ("gray_alpha16", np.uint16, "gray", True),
    ("rgb16", np.uint16, "rgb", False),
    ("rgba8", np.uint8, "rgb", True),
    ("rgba16", np.uint16, "rgb", True),
    ("cmyk8", np.uint8, "cmyk", False),
    ("cmyk16", np.uint16, "cmyk", False),
]


@pytest.mark.parametrize("name, dtype, colours, alpha", SAMPLE_FORMATS)
@pytest.mark.parametrize("method", ["border", "text"])
def test_sample_formats_go_as_their_8_bit_copy(name, dtype, colours, alpha, method):
    eight = SHEET if method == "border" else TEXT
    array, copy = sample_page(dtype, colours, alpha, eight)
    cmyk = colours == "cmyk"
    page, result = untilt.straighten(array, method=method, cmyk=cmyk)
    copy_page, copy_result = untilt.straighten(copy, method=method)
    assert result == copy_result
    assert result.angle_degrees == pytest.approx(2.0 if method == "border" else 1.5, abs=0.1)
    assert page.dtype == array.dtype and page.shape[2:] == array.shape[2:]
    assert page.shape[:2] == (result.height, result.width)
    # The same geometry, each colour channel at its own depth: where the
    # copy's page has a tone, the page has that tone's samples.
    page = page.reshape(page.shape[0], page.shape[1], -1)
    source = array.reshape(array.shape[0], array.shape[1], -1)
    copy_gray = copy_page.reshape(copy_page.shape[0], copy_page.shape[1], -1)[..., 0]
    for k in range(source.shape[2] - alpha):
        tone_of = np.zeros(256, array.dtype)
        tone_of[eight.ravel()] = source[..., k].ravel()  # one sample value per tone
        expected = tone_of[copy_gray]
        assert np.array_equal(page[..., k], expected), (name, k)
    if alpha:
        # The page's own alpha, and transparent only where the scan does not reach.
        opaque = np.iinfo(array.dtype).max - 7
        assert set(np.unique(page[..., -1])) <= {0, opaque}
        assert page[result.height // 2, result.width // 2, -1] == opaque
    assert untilt.measure(array, method=method, cmyk=cmyk) == untilt.measure(copy, method=method)


def turned_text(dtype, colours):
    """A text page with alpha, turned about its centre: its corners lie
    outside the scan and take the fill."""
    array, _ = sample_page(dtype, colours, colours != "cmyk", text_lines(2.5))
    return array


@pytest.mark.parametrize("dtype, colours", [(np.uint8, "rgb"), (np.uint16, "gray"),
                                            (np.uint8, "cmyk")])
@pytest.mark.parametrize("fill", [None, "paper", "black"])
def test_the_fill_of_pages_with_alpha_and_cmyk(dtype, colours, fill):
    array = turned_text(dtype, colours)
    page, result = untilt.straighten(array, method="text", fill=fill, cmyk=colours == "cmyk")
    assert result.source == "text"
    full = np.iinfo(array.dtype).max
    page = page.reshape(page.shape[0], page.shape[1], -1)
    source = array.reshape(array.shape[0], array.shape[1], -1)
    corner = page[0, 0]
    if colours == "cmyk":
        # No ink for paper; black is all black ink.
        assert list(corner) == ([0, 0, 0, full] if fill == "black" else list(source[0, 0]))
        return
    paper = source[0, 0, :-1]  # the margin: paper everywhere
    assert list(corner[:-1]) == ([0] * len(paper) if fill == "black" else list(paper))
    # Unasked, what the scan does not cover is transparent; asked, opaque.
    assert corner[-1] == (0 if fill is None else full)
    assert page[page.shape[0] // 2, page.shape[1] // 2, -1] == full - 7


def test_an_asked_paper_fill_changes_nothing_without_alpha():
    array = deep(text_lines(2.5), 0)
    assert np.array_equal(untilt.straighten(array, method="text")[0],
                          untilt.straighten(array, method="text", fill="paper")[0])


def palette(colours, transparency=None):
    """The sheet as a palette image of two colours."""
    image = Image.fromarray((SHEET > 128).astype(np.uint8), "P")
    image.putpalette([c for colour in colours for c in colour])
    if transparency is not None:
        image.info["transparency"] = transparency
    return image


GRAY = [(20, 20, 20), (225, 225, 225)]
BLUE = [(10, 20, 60), (225, 225, 200)]

# A PIL image, the mode it comes back in, and what is straightened for it.
PIL_CASES = [
    (Image.fromarray(SHEET).convert("LA"), "LA", np.uint8),
    (Image.fromarray(SHEET).convert("RGBA"), "RGBA", np.uint8),
    (Image.fromarray(SHEET).convert("CMYK"), "CMYK", np.uint8),
    (Image.fromarray(deep(SHEET, 0)), "I;16", np.uint16),
    (Image.fromarray(deep(SHEET, 0).astype(">u2")), "I;16B", ">u2"),
    (Image.fromarray(deep(SHEET, 0).astype(np.int32)), "I", np.uint16),
    (palette(GRAY), "L", np.uint8),
    (palette(BLUE), "RGB", np.uint8),
    (palette(GRAY, transparency=0), "LA", np.uint8),
    (palette(BLUE, transparency=0), "RGBA", np.uint8),
]


@pytest.mark.parametrize("image, mode, dtype", PIL_CASES,
                         ids=[f"{c[0].mode}-{c[1]}" for c in PIL_CASES])
def test_pil_modes_go_as_their_arrays(image, mode, dtype):
    page, result = untilt.straighten(image)
    assert isinstance(page, Image.Image) and page.mode == mode
    assert page.size == (result.width, result.height)
    assert result.angle_degrees == pytest.approx(2.0, abs=0.1)
    pixels = np.asarray(image if image.mode != "P" else image.convert(mode))
    array_page, array_result = untilt.straighten(pixels.astype(dtype), cmyk=mode == "CMYK")
    assert result == array_result
    assert np.array_equal(np.asarray(page), array_page)
    if mode in ("LA", "RGBA") and image.mode == "P":
        # The transparent colour is the background, which the cut leaves out.
        assert np.asarray(page)[..., -1].min() == 255


@pytest.mark.parametrize("image", [Image.fromarray(SHEET).convert("RGB"), palette(BLUE),
                                   Image.fromarray(SHEET > 128)],
                         ids=["RGB", "P", "1"])
def test_pil_info_keeps_resolution_profile_and_exif(image):
    exif = Image.Exif()
    exif[0x0131] = "scanner"  # Software
    info = {"dpi": (300.0, 300.0), "icc_profile": b"profile bytes", "exif": exif.tobytes()}
    image.info.update(info, gamma=0.45)
    page, _ = untilt.straighten(image)
    assert {key: page.info.get(key) for key in info} == info
    assert "gamma" not in page.info  # what the pixels are, not how a file held them


def test_a_pil_image_gives_the_engine_its_resolution(monkeypatch):
    image = Image.fromarray(SHEET)
    given = []
    real = untilt._Image

    def record(*fields):
        given.append(fields[-1])
        return real(*fields)

    monkeypatch.setattr(untilt, "_Image", record)
    image.info["dpi"] = (200.0, 300.0)
    untilt.measure(image)
    untilt.measure(image, dpi=150)
    image.info["dpi"] = (200.0, 0)
    untilt.measure(image)
    # A file's nonsense is no resolution, not the caller's mistake.
    image.info["dpi"] = (float("nan"), -300.0)
    untilt.measure(image)
    image.info["dpi"] = (200.0, float("nan"))
    untilt.measure(image)
    assert given == [300.0, 150.0, 200.0, 0.0, 200.0]
