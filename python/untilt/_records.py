"""The engine's C records and numbers as ctypes mirrors them: untilt_page.h's
structures, options and codes (python/tests/test_layout.py checks them
against the header)."""

import ctypes

# Options and codes, as untilt_page.h numbers them.
_OPT_METHOD, _OPT_THRESHOLD, _OPT_DARK_PAPER, _OPT_INTERPOLATE = 1, 2, 3, 4
_OPT_FILL, _OPT_NO_END_RUNS, _OPT_MAX_TEXT_ANGLE, _OPT_CROP_ONLY = 5, 6, 7, 8
_OPT_MAX_ANGLE, _OPT_MIN_ANGLE, _OPT_ORIENT = 9, 10, 11
_METHODS = {"auto": 0, "border": 1, "text": 2}
_FILL_PAPER, _FILL_BLACK, _FILL_OPAQUE_PAPER = 0, 1, 2
_SOURCES = {0: "none", 1: "border", 2: "text", 3: "given"}
_GATES = {0: None, 1: "over_max_angle", 2: "under_min_angle"}
# The keyword each option is given by, for the engine's refusals.
_OPTION_NAMES = {_OPT_METHOD: "method", _OPT_THRESHOLD: "threshold", _OPT_DARK_PAPER: "dark_paper",
                 _OPT_INTERPOLATE: "interpolate", _OPT_FILL: "fill",
                 _OPT_NO_END_RUNS: "no_end_runs", _OPT_MAX_TEXT_ANGLE: "max_text_angle",
                 _OPT_CROP_ONLY: "crop_only", _OPT_MAX_ANGLE: "max_angle",
                 _OPT_MIN_ANGLE: "min_angle", _OPT_ORIENT: "orient"}
_SIDES = 4



class _Image(ctypes.Structure):
    _fields_ = [
        ("pixels", ctypes.c_void_p),
        ("format", ctypes.c_int32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("stride", ctypes.c_int32),
        ("dpi", ctypes.c_double),
    ]


class _SlantInfo(ctypes.Structure):
    _fields_ = [
        ("slant", ctypes.c_double),
        ("x", ctypes.c_int32),
        ("y", ctypes.c_int32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
    ]


class _Side(ctypes.Structure):
    _fields_ = [
        ("found", ctypes.c_int32),
        ("kept", ctypes.c_int32),
        ("intercept", ctypes.c_double),
        ("slope", ctypes.c_double),
        ("angle_rad", ctypes.c_double),
        ("run_length", ctypes.c_int32),
        ("group", ctypes.c_int32),
        ("weight", ctypes.c_int32),
        ("votes", ctypes.c_int32),
        ("vote_angle_rad", ctypes.c_double),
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
        ("gate", ctypes.c_int32),
        ("border_status", ctypes.c_int32),
        ("page", _SlantInfo),
        ("region_tilt_rad", ctypes.c_double),
        ("source_anchor_x", ctypes.c_int32),
        ("source_anchor_y", ctypes.c_int32),
        ("dest_anchor_x", ctypes.c_int32),
        ("dest_anchor_y", ctypes.c_int32),
        ("sides", _Side * _SIDES),
        ("vote_winner", ctypes.c_int32),
        ("vote_votes", ctypes.c_int32),
        ("work_x", ctypes.c_int32),
        ("work_y", ctypes.c_int32),
        ("work_width", ctypes.c_int32),
        ("work_height", ctypes.c_int32),
        ("text_halves_deg", ctypes.c_double * 4),
        ("text_work_dpi", ctypes.c_double),
        ("orientation_deg", ctypes.c_int32),
        ("orientation_reason", ctypes.c_int32),
        ("orientation_confidence", ctypes.c_double),
    ]
