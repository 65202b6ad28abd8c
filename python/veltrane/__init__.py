"""veltrane: decision trees, random forests and gradient boosting for tabular data."""

from veltrane import _core
from veltrane._core import *  # noqa: F401,F403

__all__ = list(_core.__all__)
