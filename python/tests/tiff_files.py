"""Uncompressed TIFF files of every pixel format the engine takes, written
and read without PIL, which keeps neither 16-bit colour nor 16-bit CMYK."""

import struct

import numpy as np

_SHORT, _LONG = 3, 4
_SIZES = {_SHORT: 2, _LONG: 4}
_MIN_IS_WHITE, _MIN_IS_BLACK, _RGB, _SEPARATED = 0, 1, 2, 5


def write(path, pixels, cmyk=False):
    """One page in one strip, little-endian: H x W bool (True is white),
    or H x W (x channels) of uint8 or uint16; a second or a fourth
    channel (not CMYK's) is unassociated alpha."""
    height, width = pixels.shape[:2]
    if pixels.dtype == np.bool_:
        bits, samples, photometric = 1, 1, _MIN_IS_BLACK
        data = np.packbits(pixels, axis=1).tobytes()
    else:
        samples = pixels.shape[2] if pixels.ndim == 3 else 1
        bits = 8 * pixels.dtype.itemsize
        photometric = _SEPARATED if cmyk else _RGB if samples >= 3 else _MIN_IS_BLACK
        data = np.ascontiguousarray(pixels, pixels.dtype.newbyteorder("<")).tobytes()
    alpha = not cmyk and samples in (2, 4)
    entries = [(256, _LONG, [width]), (257, _LONG, [height]), (258, _SHORT, [bits] * samples),
               (259, _SHORT, [1]), (262, _SHORT, [photometric]), (273, _LONG, [8]),
               (277, _SHORT, [samples]), (278, _LONG, [height]), (279, _LONG, [len(data)]),
               (284, _SHORT, [1])]
    if cmyk:
        entries.append((332, _SHORT, [1]))  # InkSet: CMYK
    if alpha:
        entries.append((338, _SHORT, [2]))  # ExtraSamples: unassociated alpha
    ifd = 8 + len(data) + len(data) % 2
    spill = ifd + 2 + 12 * len(entries) + 4  # values over 4 bytes go after the directory
    table, extra = b"", b""
    for tag, kind, values in entries:
        packed = struct.pack("<%d%s" % (len(values), "H" if kind == _SHORT else "I"), *values)
        if len(packed) <= 4:
            table += struct.pack("<HHI", tag, kind, len(values)) + packed.ljust(4, b"\0")
        else:
            table += struct.pack("<HHII", tag, kind, len(values), spill + len(extra))
            extra += packed
    with open(path, "wb") as out:
        out.write(b"II*\0" + struct.pack("<I", ifd) + data + b"\0" * (len(data) % 2))
        out.write(struct.pack("<H", len(entries)) + table + b"\0\0\0\0" + extra)


def read(path):
    """The first page of an uncompressed, striped, interleaved TIFF file,
    as write() takes pages."""
    with open(path, "rb") as f:
        data = f.read()
    order = {b"II": "<", b"MM": ">"}[data[:2]]
    (ifd,) = struct.unpack_from(order + "I", data, 4)
    (count,) = struct.unpack_from(order + "H", data, ifd)
    tags = {}
    for k in range(count):
        tag, kind, n, inline = struct.unpack_from(order + "HHI4s", data, ifd + 2 + 12 * k)
        if kind not in _SIZES:
            continue  # not a size, a count or a code: nothing read here
        where = inline if n * _SIZES[kind] <= 4 else data[struct.unpack(order + "I", inline)[0]:]
        tags[tag] = struct.unpack_from(order + "%d%s" % (n, "H" if kind == _SHORT else "I"),
                                       where)
    assert tags.get(259, (1,))[0] == 1, "compressed"
    assert tags.get(284, (1,))[0] == 1, "planar"
    assert 322 not in tags, "tiled"
    width, height = tags[256][0], tags[257][0]
    bits, samples = tags[258][0], tags.get(277, (1,))[0]
    strips = b"".join(data[o:o + n] for o, n in zip(tags[273], tags[279]))
    if bits == 1:
        rows = np.frombuffer(strips, np.uint8)[:height * ((width + 7) // 8)].reshape(height, -1)
        set_bits = np.unpackbits(rows, axis=1)[:, :width].astype(bool)
        return set_bits if tags[262][0] == _MIN_IS_BLACK else ~set_bits
    sample = np.dtype(order + {8: "u1", 16: "u2"}[bits])
    pixels = np.frombuffer(strips, sample)[:height * width * samples]
    pixels = pixels.reshape((height, width, samples) if samples > 1 else (height, width))
    return pixels.astype(sample.newbyteorder("="))
