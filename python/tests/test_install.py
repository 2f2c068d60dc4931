"""pip installs the module and its batch runner into a virtual environment,
offline, as the README says."""

import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

import untilt

MODULE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(untilt.__file__)))
SKIPPED = shutil.ignore_patterns("build", "*.egg-info", "__pycache__")


def sources(folder):
    """The package's Python files under `folder`, by their path there."""
    return sorted(os.path.relpath(os.path.join(where, name), folder)
                  for where, _, names in os.walk(folder) for name in names
                  if name.endswith(".py"))


class Venv:
    def __init__(self, root, env):
        self.root, self.env = root, env
        self.python = str(root / "bin" / "python")

    def run(self, *args, cwd):
        return subprocess.run([self.python, *args], cwd=cwd, env=self.env, capture_output=True,
                              text=True)


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    pytest.importorskip("ensurepip", reason="venv cannot bring pip (python3-venv is missing)")
    tmp_path = tmp_path_factory.mktemp("install")
    # A copy: pip builds in the folder it is given, and the source tree stays as it is.
    source = tmp_path / "python"
    shutil.copytree(MODULE_DIR, source, ignore=SKIPPED)
    root = tmp_path / "venv"
    # Debian's NumPy, PIL and Dask seen from inside, as the README sets it up.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(root)],
                   check=True)
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    # Nothing fetched, nothing kept outside the test's folder.
    env.update(PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_NO_INPUT="1")
    made = Venv(root, env)
    install = made.run("-m", "pip", "install", "--no-build-isolation", str(source), cwd=tmp_path)
    assert install.returncode == 0, install.stdout + install.stderr
    return made


def test_pip_installs_the_module_into_a_virtual_environment(venv, tmp_path):
    code = ("import numpy, os, untilt\n"
            "print(os.path.dirname(untilt.__file__))\n"
            "print(untilt.measure(numpy.full((40, 30), 200, numpy.uint8)).code)\n")
    run = venv.run("-c", code, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    where, code = run.stdout.split()
    assert where.startswith(str(venv.root)) and os.path.basename(where) == "untilt"
    assert code == "1"  # an even page: no angle, but measured by the engine
    assert not os.path.exists(os.path.join(os.path.dirname(where), "tests"))
    # Every file of the package, its subpackages' too.
    assert sources(where) == sources(os.path.dirname(untilt.__file__))
    version = venv.run("-m", "untilt", "--version", cwd=tmp_path)
    assert version.stdout == f"untilt {untilt.__version__}\n"


def test_pip_installs_the_batch_runner_with_it(venv, tmp_path):
    if importlib.util.find_spec("distributed") is None:
        pytest.skip("Dask's distributed is not installed (python3-distributed)")
    run = venv.run("-c", "import untilt.batch; print(untilt.batch.__file__)", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(str(venv.root)), run.stdout
    usage = venv.run("-m", "untilt.batch", "--help", cwd=tmp_path)
    assert usage.returncode == 0, usage.stderr
    assert usage.stdout.startswith("usage: python3 -m untilt.batch ")
    assert "--max-angle" in usage.stdout  # the tool's page options among its own
