"""Stand-in for the host's namespace (`import Rhino` or `import Rhino.UI`)."""

from Rhino import UI  # noqa: F401  (so that `import Rhino` reaches Rhino.UI)
