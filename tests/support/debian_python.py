"""Debian's Python modules (python3-selenium, ...) live with Debian's Python:
a script started by another Python that cannot import one re-executes
itself under /usr/bin/python3, before it has started anything a re-execution
would leave behind."""

import importlib
import os
import sys


def use_debian_python_for(module):
    if module in sys.modules or not os.path.exists("/usr/bin/python3") or sys.executable == "/usr/bin/python3":
        return
    try:
        importlib.import_module(module)
    except ImportError:
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
