"""Pages the tests draw."""

import math

import numpy as np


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
