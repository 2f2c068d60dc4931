import os
import sys

# The module from the source tree; the library from UNTILT_LIBRARY.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
