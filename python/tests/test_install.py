"""pip installs the module into a virtual environment, offline."""

import os
import shutil
import subprocess
import sys

import pytest

import untilt

MODULE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(untilt.__file__)))


def test_pip_installs_the_module_into_a_virtual_environment(tmp_path):
    pytest.importorskip("ensurepip", reason="venv cannot bring pip (python3-venv is missing)")
    # A copy: pip builds in the folder it is given, and the source tree stays as it is.
    source = tmp_path / "python"
    shutil.copytree(MODULE_DIR, source,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    # Nothing fetched, nothing kept outside the test's folder.
    env.update(PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_NO_INPUT="1")
    install = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", str(source)],
                             env=env, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr

    code = ("import numpy, os, untilt\n"
            "print(os.path.dirname(untilt.__file__))\n"
            "print(untilt.measure(numpy.full((40, 30), 200, numpy.uint8)).code)\n")
    run = subprocess.run([python, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr
    where, code = run.stdout.split()
    assert where.startswith(str(venv)) and os.path.basename(where) == "untilt"
    assert code == "1"  # an even page: no angle, but measured by the engine
    assert not os.path.exists(os.path.join(os.path.dirname(where), "tests"))
    version = subprocess.run([python, "-m", "untilt", "--version"], cwd=tmp_path, env=env,
                             capture_output=True, text=True)
    assert version.stdout == f"untilt {untilt.__version__}\n"
