"""Stand-in for the host's UI namespace: the main window that owns modal
dialogs (`Rhino.UI.RhinoEtoApp.MainWindow`)."""

__all__ = ["RhinoEtoApp"]


class _MainWindow(object):
    """The host's main window. Only its identity matters here: modal dialogs
    must be shown with it as their owner."""
    __slots__ = ()

    @property
    def Title(self):
        return u"Rhinoceros"

    def __repr__(self):
        return "<Rhino.UI.RhinoEtoApp.MainWindow>"


class RhinoEtoApp(object):
    """The host's toolkit application; `MainWindow` is its main window."""
    MainWindow = _MainWindow()
