"""Stand-in for the host's UI toolkit namespaces
(`import Eto.Forms as forms`, `import Eto.Drawing as drawing`)."""

# so that `import Eto` reaches both
from Eto import Drawing, Forms  # noqa: F401
