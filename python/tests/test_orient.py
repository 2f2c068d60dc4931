"""The page's orientation through the module: reported in the Result, and
orient=True turning the page upright."""

import numpy as np
import pytest
from PIL import Image

import untilt
from pages import turned_sheet
from test_tool_agrees import font_text


def lying(quarters):
    """A page of DejaVu text lying turned clockwise by `quarters` quarter turns."""
    return np.ascontiguousarray(np.rot90(font_text(-1.5), -quarters))


@pytest.mark.parametrize("quarters", [0, 1, 2, 3])
def test_the_orientation_of_a_text_page_is_told(quarters):
    orientation = untilt.measure(lying(quarters)).orientation
    assert orientation.degrees == 90 * quarters
    assert orientation.confidence >= 0.5


@pytest.mark.parametrize("quarters", [1, 2, 3])
def test_orient_gives_the_straightened_page_turned_upright(quarters):
    image = lying(quarters)
    as_it_lies, result = untilt.straighten(image)
    upright, oriented = untilt.straighten(image, orient=True)
    assert oriented.orientation.degrees == 90 * quarters
    if quarters == 2:
        # Upside down, the page is straightened as it is, then turned.
        assert oriented == result
        assert np.array_equal(upright, np.rot90(as_it_lies, 2))
    else:
        # Sideways, it is straightened by its text as its lines run.
        assert oriented.source == "text"
        assert oriented.angle_degrees == pytest.approx(-1.5, abs=0.1)
        assert upright.shape == (oriented.width, oriented.height)
    again = untilt.measure(upright)
    assert again.orientation.degrees == 0
    assert again.text.angle_degrees == pytest.approx(0, abs=0.1)


def test_a_pil_page_turned_a_quarter_swaps_its_resolution():
    picture = Image.fromarray(lying(1))
    picture.info["dpi"] = (300, 200)
    page, result = untilt.straighten(picture, orient=True)
    assert result.orientation.degrees == 90
    assert page.size == (result.height, result.width)
    assert page.info["dpi"] == (200, 300)


def test_a_page_without_text_is_left_as_it_lies():
    image = turned_sheet(2.0)
    page, result = untilt.straighten(image, orient=True)
    assert result.orientation.degrees is None
    assert result.orientation.confidence < 0.5
    assert np.array_equal(page, untilt.straighten(image)[0])


def test_the_border_alone_reads_the_orientation_only_for_orient():
    image = lying(2)
    alone = untilt.measure(image, method="border").orientation
    assert alone.degrees is None and alone.reason == "the text was not read"
    page, result = untilt.straighten(image, method="border", orient=True)
    assert result.orientation.degrees == 180


def test_orient_is_a_flag():
    with pytest.raises(TypeError, match="orient must be True or False"):
        untilt.straighten(lying(0), orient="yes")
