"""The module's ctypes mirror of untilt_page.h against the header itself: a
C program compiled from it says where each member lies, how large it is
and of which type, and what the constants are. The module's own facts of
the pixel formats are checked the same way, against the engine's table of
them (formats/pixel_formats.h)."""

import ctypes
import json
import os
import re
import shlex
import shutil
import subprocess

import pytest

import untilt

INCLUDE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(untilt.__file__))),
                           os.pardir, "include")
ENGINE_DIR = os.path.join(INCLUDE_DIR, os.pardir, "engine")

# The mirrored records: the module's structure, and the C type it stands for.
RECORDS = {"untilt_page_image": untilt._Image, "untilt_page_result": untilt._Result,
           "untilt_page_side": untilt._Side, "slant_info": untilt._SlantInfo}

# What each ctypes type stands for, by the names the C program gives types.
KINDS = {ctypes.c_int32: "int32", ctypes.c_double: "double", ctypes.c_size_t: "size_t",
         ctypes.c_void_p: "pointer", untilt._SlantInfo: "slant_info",
         untilt._Side: "untilt_page_side"}


def kind_of(ctype):
    """The C program's name for a member's type; an array is named by its
    element type, as it decays in C."""
    if issubclass(ctype, ctypes.Array):
        return kind_of(ctype._type_) + " array"
    return KINDS.get(ctype, ctype.__name__)

# The constants the module numbers as the headers do, by their C names.
CONSTANTS = {
    **{name if name in ("FMT_BILEVEL", "FMT_GRAY8", "FMT_RGB24", "FMT_RGB_PLANAR")
       else "UNTILT_PAGE_" + name: getattr(untilt, name)
       for name in dir(untilt) if name.startswith("FMT_")},
    "UNTILT_PAGE_OPT_METHOD": untilt._OPT_METHOD,
    "UNTILT_PAGE_OPT_THRESHOLD": untilt._OPT_THRESHOLD,
    "UNTILT_PAGE_OPT_DARK_PAPER": untilt._OPT_DARK_PAPER,
    "UNTILT_PAGE_OPT_INTERPOLATE": untilt._OPT_INTERPOLATE,
    "UNTILT_PAGE_OPT_FILL": untilt._OPT_FILL,
    "UNTILT_PAGE_OPT_NO_END_RUNS": untilt._OPT_NO_END_RUNS,
    "UNTILT_PAGE_OPT_MAX_TEXT_ANGLE": untilt._OPT_MAX_TEXT_ANGLE,
    "UNTILT_PAGE_OPT_CROP_ONLY": untilt._OPT_CROP_ONLY,
    "UNTILT_PAGE_OPT_MAX_ANGLE": untilt._OPT_MAX_ANGLE,
    "UNTILT_PAGE_OPT_MIN_ANGLE": untilt._OPT_MIN_ANGLE,
    "UNTILT_PAGE_OPT_ORIENT": untilt._OPT_ORIENT,
    "UNTILT_PAGE_SIDES": untilt._SIDES,
    **{"UNTILT_PAGE_METHOD_" + word.upper(): number for word, number in untilt._METHODS.items()},
    "UNTILT_PAGE_FILL_PAPER": untilt._FILL_PAPER,
    "UNTILT_PAGE_FILL_BLACK": untilt._FILL_BLACK,
    "UNTILT_PAGE_FILL_OPAQUE_PAPER": untilt._FILL_OPAQUE_PAPER,
    **{"UNTILT_PAGE_SOURCE_" + word.upper(): number for number, word in untilt._SOURCES.items()},
    "UNTILT_PAGE_GATE_NONE": 0,
    **{"UNTILT_PAGE_GATE_" + word.upper().removesuffix("_ANGLE"): number
       for number, word in untilt._GATES.items() if word},
}


# The C program's macros: a line of JSON for each record, member and constant.
C_MACROS = r"""
#include <stddef.h>
#include <stdio.h>
#include "untilt_page.h"
#define KIND(x) _Generic((x), int32_t: "int32", double: "double", size_t: "size_t", \
                         const uint8_t*: "pointer", slant_info: "slant_info", \
                         untilt_page_side: "untilt_page_side", double*: "double array", \
                         untilt_page_side*: "untilt_page_side array", default: "other")
#define RECORD(T) printf("[\"record\", \"%s\", %zu, %zu]\n", #T, sizeof(T), _Alignof(T))
#define MEMBER(T, m) printf("[\"member\", \"%s\", \"%s\", %zu, %zu, \"%s\"]\n", #T, #m, \
                            offsetof(T, m), sizeof(((T*)0)->m), KIND(((T*)0)->m))
#define CONSTANT(c) printf("[\"constant\", \"%s\", %ld]\n", #c, (long)(c))
"""


def header_members(header, c_name):
    """The members of the record `c_name` as the header declares them, in order."""
    body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (c_name, c_name), header, re.S)
    assert body, f"the headers declare no typedef struct {c_name}"
    declarations = re.sub(r"/\*.*?\*/", "", body.group(1), flags=re.S).split(";")
    # An array's name stands before its bounds.
    return [re.findall(r"\w+", re.sub(r"\[.*?\]", "", name))[-1]
            for declaration in declarations if declaration.strip()
            for name in declaration.split(",")]


def c_program(header):
    """The C program for the records' members as the header lists them, and
    the constants the module mirrors; a constant the header lacks fails its
    compile."""
    lines = ["int main(void) {"]
    for c_name in RECORDS:
        lines.append(f"    RECORD({c_name});")
        lines += [f"    MEMBER({c_name}, {member});"
                  for member in header_members(header, c_name)]
    lines += [f"    CONSTANT({name});" for name in CONSTANTS]
    lines += ["    return 0;", "}"]
    return C_MACROS + "\n".join(lines) + "\n"


def read_layout(output):
    """The C program's lines as {"records": {type: {"size", "align",
    "members": {name: [offset, size, kind]}}}, "constants": {name: value}}."""
    layout = {"records": {}, "constants": {}}
    for line in output.splitlines():
        what, name, *values = json.loads(line)
        if what == "record":
            layout["records"][name] = {"size": values[0], "align": values[1], "members": {}}
        elif what == "member":
            layout["records"][name]["members"][values[0]] = values[1:]
        else:
            layout["constants"][name] = values[0]
    return layout


def compiler(variable="CC", commands=("cc", "gcc", "clang")):
    for command in (os.environ.get(variable), *commands):
        if command and shutil.which(shlex.split(command)[0]):
            return shlex.split(command)
    return None


@pytest.fixture(scope="module")
def c_layout(tmp_path_factory):
    if not os.path.exists(os.path.join(INCLUDE_DIR, "untilt_page.h")):
        pytest.skip(f"untilt_page.h is not in {os.path.normpath(INCLUDE_DIR)}")
    cc = compiler()
    if cc is None:
        pytest.skip("no C compiler to read untilt_page.h's layout with (cc, gcc, clang or $CC)")
    folder = tmp_path_factory.mktemp("layout")
    # The records the engine's header takes from the library's are declared there.
    headers = ""
    for name in ("untilt.h", "untilt_page.h"):
        with open(os.path.join(INCLUDE_DIR, name)) as f:
            headers += f.read()
    (folder / "layout.c").write_text(c_program(headers))
    build = subprocess.run([*cc, "-std=c11", "-I", INCLUDE_DIR, "-o", str(folder / "layout"),
                            str(folder / "layout.c")], capture_output=True, text=True)
    assert build.returncode == 0, build.stderr  # a constant the header lacks
    run = subprocess.run([str(folder / "layout")], capture_output=True, text=True, check=True)
    return read_layout(run.stdout)


@pytest.mark.parametrize("c_name", RECORDS)
def test_the_records_lie_in_memory_as_the_header_lays_them_out(c_layout, c_name):
    structure, c = RECORDS[c_name], c_layout["records"][c_name]
    mirrored = {name: [getattr(structure, name).offset, getattr(structure, name).size,
                       kind_of(kind)]
                for name, kind in structure._fields_}
    assert mirrored == c["members"]
    # The whole record: a member the header adds at the end changes its size.
    assert (ctypes.sizeof(structure), ctypes.alignment(structure)) == (c["size"], c["align"])


# The tables the module keeps whole: a name the header adds must reach them.
TABLES = {"UNTILT_PAGE_METHOD_": set(untilt._METHODS),
          "UNTILT_PAGE_SOURCE_": set(untilt._SOURCES.values())}


@pytest.mark.parametrize("prefix", TABLES)
def test_the_module_mirrors_every_method_and_source_the_header_names(prefix):
    header = os.path.join(INCLUDE_DIR, "untilt_page.h")
    if not os.path.exists(header):
        pytest.skip(f"untilt_page.h is not in {os.path.normpath(INCLUDE_DIR)}")
    with open(header) as f:
        named = set(re.findall(r"\b%s(\w+)\s*=" % prefix, f.read()))
    assert named == {word.upper() for word in TABLES[prefix]}


def test_the_constants_are_numbered_as_the_header_numbers_them(c_layout):
    assert CONSTANTS == c_layout["constants"]


# The widths each format's row is counted at: around a byte of 1-bit pixels.
WIDTHS = (1, 7, 8, 9, 1000)

# The C++ program for the engine's table: a line of JSON a format, its
# facts, its bytes a pixel and its bytes a row at each of WIDTHS.
CXX_FORMATS = r"""
#include <cstdio>
#include "formats/pixel_formats.h"
int main() {
    for (const untilt::page::pixel_format& f : untilt::page::pixel_formats) {
        std::printf("[%d, %d, %d, %d, %d, %d, %lld, [", f.code, f.channels, f.sample_bits,
                    f.alpha, f.cmyk, f.planes, (long long)untilt::page::pixel_bytes(f.code));
        const long long widths[] = {WIDTHS};
        const char* comma = "";
        for (long long width : widths) {
            std::printf("%s%lld", comma, (long long)untilt::page::pixel_row_bytes(f.code, width));
            comma = ", ";
        }
        std::printf("]]\n");
    }
}
"""


@pytest.fixture(scope="module")
def c_formats(tmp_path_factory):
    """The engine's table as {code: {"channels", "bits", "alpha", "cmyk",
    "planes", "pixel", "rows"}}."""
    header = os.path.join(ENGINE_DIR, "formats", "pixel_formats.h")
    if not os.path.exists(header):
        pytest.skip(f"{os.path.normpath(header)} is not there")
    cxx = compiler("CXX", ("c++", "g++", "clang++"))
    if cxx is None:
        pytest.skip("no C++ compiler to read the format table with (c++, g++, clang++ or $CXX)")
    folder = tmp_path_factory.mktemp("formats")
    (folder / "formats.cpp").write_text(
        CXX_FORMATS.replace("WIDTHS", ", ".join(map(str, WIDTHS))))
    build = subprocess.run([*cxx, "-std=c++20", "-I", INCLUDE_DIR, "-I", ENGINE_DIR, "-o",
                            str(folder / "formats"), str(folder / "formats.cpp")],
                           capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(folder / "formats")], capture_output=True, text=True, check=True)
    table = {}
    for line in run.stdout.splitlines():
        code, channels, bits, alpha, cmyk, planes, pixel, rows = json.loads(line)
        table[code] = {"channels": channels, "bits": bits, "alpha": bool(alpha),
                       "cmyk": bool(cmyk), "planes": planes, "pixel": pixel, "rows": rows}
    return table


def test_the_module_numbers_every_format_of_the_table(c_formats):
    assert {getattr(untilt, name) for name in dir(untilt) if name.startswith("FMT_")} == \
        set(c_formats)


def test_the_formats_facts_are_the_tables(c_formats):
    # The arrays' formats: every one of whole bytes in a single plane.
    arrays = {code: f for code, f in c_formats.items() if f["planes"] == 1 and f["bits"] >= 8}
    assert untilt._INTERLEAVED == {(f["bits"] // 8, f["channels"], f["cmyk"]): code
                                   for code, f in arrays.items()}
    assert untilt._PIXEL_BYTES == {code: f["pixel"] for code, f in arrays.items()}
    assert untilt._WITH_ALPHA == {code for code, f in c_formats.items() if f["alpha"]}


@pytest.mark.parametrize("width", WIDTHS)
def test_rows_are_counted_as_the_table_counts_them(c_formats, width):
    assert {code: untilt._row_bytes(code, width) for code in c_formats} == \
        {code: f["rows"][WIDTHS.index(width)] for code, f in c_formats.items()}
