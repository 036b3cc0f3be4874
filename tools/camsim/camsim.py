#!/usr/bin/env python3
"""Start one simulated camera: tools/camsim/camsim.py --help"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from camsim.__main__ import main  # noqa: E402

sys.exit(main())
