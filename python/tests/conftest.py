import os
import sys

# The module from the source tree; the engine from UNTILT_PAGE_LIBRARY.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
