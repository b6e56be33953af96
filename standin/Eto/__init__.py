"""Stand-in for the host's UI toolkit namespace
(`import Eto.Forms as forms`)."""

from Eto import Forms  # noqa: F401  (so that `import Eto` reaches Eto.Forms)
