"""Stand-in for the parts of the Eto.Forms toolkit that the command uses.

Behaves as the toolkit documents it, nothing more:

- Explicit members only. Assigning or reading a member that the toolkit class
  does not have raises AttributeError. Classes derived from the toolkit's
  classes (like the command's dialog) may hold attributes of their own, as in
  the host.
- Constructors take property values as keywords (`Label(Text="...")`), as the
  host's engine allows. A derived class need not call the base constructor:
  the toolkit object is set up in `__new__`.
- Events (`Click`, `SelectedIndexChanged`, a text box's `TextChanged`, a
  dialog's `Closing` and `Closed`) are plain attributes holding an
  `Event`; handlers are attached with `+=` and detached with `-=` and are
  called with `(sender, event_args)`. Assigning anything else to an
  event member raises AttributeError.
- `Enabled` on every control (True at first): a person cannot use a
  disabled control, nor one inside a disabled layout or dialog (`usable`);
  code still can (`PerformClick` clicks).
- Closing a dialog, by a person (`close_window`) or by its own `Close()`,
  raises `Closing` (a CancelEventArgs: a handler that sets `Cancel` keeps it
  open), then, once closed, `Closed`.
- DropDown: see `DropDown`.
- `Dialog.ShowModal(owner)` needs the host's main window,
  `Rhino.UI.RhinoEtoApp.MainWindow`, as owner.
- Sizes and spaces: every control has `Width` (-1, its natural width, until
  set); a DynamicLayout has `Padding` and `DefaultPadding` (an
  `Eto.Drawing.Padding`), `Spacing` and `DefaultSpacing` (an
  `Eto.Drawing.Size`), each None until set. These take the Drawing values
  only: whether the host's engine applies the toolkit's implicit conversion
  from a number to a Padding is not documented, and a Size has none.
- Keys (`press_key`): Enter clicks the dialog's `DefaultButton` and Escape
  its `AbortButton`, as the toolkit documents them.

The seam: what stands where the toolkit would put a window on the screen is
a `Presenter`, registered by the host with `set_presenter`. ShowModal hands
it the dialog as a `ShownDialog`, which offers what a person sees (title,
size rule, rows of controls, whether it is still shown) and nothing of the
toolkit's inner state; a person acts through the controls' public members
(SelectedIndex, Text, Button.PerformClick) and the keys it presses
(`press_key`).
"""

import Rhino.UI
from Eto import Drawing
import dotnet_events
from dotnet_events import CancelEventArgs, Event, EventArgs

__all__ = [
    "Event", "EventArgs", "Control", "Label", "TextBox", "Button", "DropDown",
    "DynamicLayout", "Dialog", "Presenter", "ShownDialog", "set_presenter",
    "shown_text", "BACKENDS", "use_backend", "restore_switches", "pick",
    "ENTER", "ESCAPE", "KEYS", "press_key", "CancelEventArgs",
    "VerticalAlignment", "usable", "close_window",
]


# The DropDown's event rules that differ between the toolkit's backends
# and versions, one switch each (see DropDown); the defaults are the
# Windows (WPF) backend's.
# Whether replacing a DropDown's DataStore fires SelectedIndexChanged when
# the chosen item stays chosen at the same index.
DATASTORE_CHANGE_FIRES_WHEN_KEPT = False
# Whether a person picking the item already chosen fires it again.
PICK_OF_CHOSEN_ITEM_FIRES = False

# Each backend's switches, as read from the toolkit's sources: tag 2.5.11
# (host version 7) and 2.8.3 (version 8). GTK's own fault (a pick missed
# after a DataStore change moved the chosen index) is not the host's and is
# left out.
BACKENDS = {
    "Windows/WPF 2.5.11": {"DATASTORE_CHANGE_FIRES_WHEN_KEPT": False,
                           "PICK_OF_CHOSEN_ITEM_FIRES": False},
    "macOS 2.5.11": {"DATASTORE_CHANGE_FIRES_WHEN_KEPT": True,
                     "PICK_OF_CHOSEN_ITEM_FIRES": True},
    "GTK 2.5.11": {"DATASTORE_CHANGE_FIRES_WHEN_KEPT": True,
                   "PICK_OF_CHOSEN_ITEM_FIRES": False},
    "Windows/WPF 2.8.3": {"DATASTORE_CHANGE_FIRES_WHEN_KEPT": False,
                          "PICK_OF_CHOSEN_ITEM_FIRES": False},
    "macOS 2.8.3": {"DATASTORE_CHANGE_FIRES_WHEN_KEPT": False,
                    "PICK_OF_CHOSEN_ITEM_FIRES": True},
    "GTK 2.8.3": {"DATASTORE_CHANGE_FIRES_WHEN_KEPT": False,
                  "PICK_OF_CHOSEN_ITEM_FIRES": False},
}


def use_backend(name):
    """Sets every switch to the named backend's rules; returns the switches
    as they were, for `restore_switches`."""
    rules = BACKENDS[name]
    before = dict((switch, globals()[switch]) for switch in rules)
    restore_switches(rules)
    return before


def restore_switches(switches):
    globals().update(switches)


def pick(dropdown, index):
    """What the toolkit does when a person picks item `index` from the
    drop-down's open list: the index is set (the event fires when it
    changes), and picking the item already chosen fires the event again
    only where PICK_OF_CHOSEN_ITEM_FIRES."""
    if index == dropdown.SelectedIndex and PICK_OF_CHOSEN_ITEM_FIRES:
        dropdown.SelectedIndexChanged._raise(dropdown)
    else:
        dropdown.SelectedIndex = index


_text = dotnet_events.text


def shown_text(item):
    """The text a drop-down shows for an item, as in the host: unicode as it
    is, numbers in decimal, a byte string one character per byte (so UTF-8
    bytes show garbled), None as empty text, anything else by its str()."""
    if item is None:
        return u""
    if isinstance(item, unicode):
        return item
    if isinstance(item, str):
        return item.decode("latin-1")
    if isinstance(item, bool):
        return u"True" if item else u"False"
    if isinstance(item, (int, long)):
        return u"%d" % item
    if isinstance(item, float):
        return unicode(repr(item))
    text = str(item)
    return text if isinstance(text, unicode) else text.decode("latin-1")


class Control(object):
    """Base of the toolkit's controls. Subclasses list their members in
    `_members` (properties) and `_events` (event names).

    `Width`: the width asked for, in pixels; -1 (at first) lets the control
    take its natural width. A control fills the whole cell of a layout it
    stands in, so a column is as wide as its widest control.

    `Enabled`: True (at first) or False. A disabled control shows greyed
    and takes no input from a person; a layout or dialog disabled disables
    everything in it (see `usable`)."""

    _members = ("Width", "Enabled")
    _events = ()

    def __new__(cls, *args, **kwargs):
        self = object.__new__(cls)
        state = self.__dict__
        for name in cls._all_events():
            state[name] = Event(name)
        state["_width"] = -1
        state["_enabled"] = True
        self._setup()
        return self

    def __init__(self, **properties):
        for name, value in properties.items():
            if name not in type(self)._all_members():
                raise AttributeError("'%s' has no property '%s'"
                                     % (type(self).__name__, name))
            setattr(self, name, value)

    def _setup(self):
        pass

    @property
    def Width(self):
        return self._width

    @Width.setter
    def Width(self, value):
        member = self._toolkit_class().__name__ + ".Width"
        value = Drawing.whole_number(value, member)
        if value < -1:
            raise ValueError("%s must be -1 (its natural width) or more, "
                             "not %d" % (member, value))
        self.__dict__["_width"] = value

    @property
    def Enabled(self):
        return self._enabled

    @Enabled.setter
    def Enabled(self, value):
        if not isinstance(value, bool):
            raise TypeError("%s.Enabled must be True or False, not %r"
                            % (self._toolkit_class().__name__, value))
        self.__dict__["_enabled"] = value

    @classmethod
    def _toolkit_class(cls):
        for klass in cls.__mro__:
            if klass.__module__ == __name__:
                return klass
        return cls

    @classmethod
    def _all_members(cls):
        names = set()
        for klass in cls.__mro__:
            names.update(klass.__dict__.get("_members", ()))
        return names

    @classmethod
    def _all_events(cls):
        names = []
        for klass in cls.__mro__:
            for name in klass.__dict__.get("_events", ()):
                if name not in names:
                    names.append(name)
        return names

    def __setattr__(self, name, value):
        cls = type(self)
        if name in cls._all_events():
            if value is not self.__dict__.get(name):
                raise AttributeError(
                    "cannot assign to event '%s' of %s; attach a handler "
                    "with +=" % (name, cls.__name__))
            return
        if cls.__module__ == __name__ and name not in cls._all_members():
            raise AttributeError("'%s' object has no attribute '%s'"
                                 % (cls.__name__, name))
        object.__setattr__(self, name, value)

    def __delattr__(self, name):
        if type(self).__module__ == __name__ or name in self._all_members() \
                or name in self._all_events():
            raise AttributeError("cannot delete '%s' of %s"
                                 % (name, type(self).__name__))
        object.__delattr__(self, name)


def _check_control(value, member):
    if value is not None and not isinstance(value, Control):
        raise TypeError("%s must be a control or None, not %s"
                        % (member, type(value).__name__))
    return value


def _typed_member(name, kind, kind_name):
    """A property that holds a `kind` or None (at first)."""
    key = "_" + name

    def get(self):
        return self.__dict__.get(key)

    def set(self, value):
        if value is not None and not isinstance(value, kind):
            raise TypeError("%s.%s must be %s or None, not %r"
                            % (self._toolkit_class().__name__, name,
                               kind_name, value))
        self.__dict__[key] = value

    return property(get, set)


class _TextControl(Control):
    """A control that shows one text, `Text`."""
    _members = ("Text",)

    def _setup(self):
        self.__dict__["_text"] = u""

    @property
    def Text(self):
        return self._text

    @Text.setter
    def Text(self, value):
        member = self._toolkit_class().__name__ + ".Text"
        self.__dict__["_text"] = _text(value, member)


class VerticalAlignment(object):
    """The toolkit's enumeration of vertical alignments (a label's text in
    its cell): `VerticalAlignment.Stretch`, `.Top`, `.Center`, `.Bottom`."""
    __slots__ = ("_name",)
    _names = ("Stretch", "Top", "Center", "Bottom")

    def __init__(self, name):
        if name not in self._names or hasattr(VerticalAlignment, name):
            raise TypeError("VerticalAlignment has the members %s only"
                            % ", ".join(self._names))
        self._name = name

    def __repr__(self):
        return "VerticalAlignment.%s" % self._name

    __str__ = lambda self: self._name


for _name in VerticalAlignment._names:
    setattr(VerticalAlignment, _name, VerticalAlignment(_name))
del _name


class Label(_TextControl):
    """A line of text. `VerticalAlignment`: where the text stands in the
    height of its cell, `VerticalAlignment.Top` at first as the toolkit's
    documentation gives it."""
    _members = ("VerticalAlignment",)

    def _setup(self):
        _TextControl._setup(self)
        self.__dict__["_valign"] = VerticalAlignment.Top

    @property
    def VerticalAlignment(self):
        return self._valign

    @VerticalAlignment.setter
    def VerticalAlignment(self, value):
        if not isinstance(value, VerticalAlignment):
            raise TypeError("Label.VerticalAlignment must be a member of "
                            "Eto.Forms.VerticalAlignment, not %r" % (value,))
        self.__dict__["_valign"] = value


class TextBox(_TextControl):
    """A one-line text box.

    - `TextChanged` is raised once after `Text` changes, whether a person
      typed or code set it, and its handlers read the new Text; setting
      the text it already holds raises nothing (None counts as ""). So
      the toolkit 2.5.11 does on GTK (measured), and by its sources on
      every backend, each comparing the new text with the old before it
      sets it. A person's typing is one change here (`Screen.type`); in
      the toolkit each key is one.
    - `PlaceholderText`: the hint shown while the box is empty, None at
      first (measured on GTK); it is not the box's Text.
    """
    _members = ("PlaceholderText",)
    _events = ("TextChanged",)

    def _setup(self):
        _TextControl._setup(self)
        self.__dict__["_placeholder"] = None

    @property
    def Text(self):
        return self._text

    @Text.setter
    def Text(self, value):
        old = self._text
        _TextControl.Text.fset(self, value)
        if self._text != old:
            self.TextChanged._raise(self)

    @property
    def PlaceholderText(self):
        return self._placeholder

    @PlaceholderText.setter
    def PlaceholderText(self, value):
        self.__dict__["_placeholder"] = (
            None if value is None
            else _text(value, "TextBox.PlaceholderText"))


class Button(_TextControl):
    """A push button; `Click` is raised when it is pressed."""
    _events = ("Click",)

    def PerformClick(self):
        """Raises Click, as a press of the button does."""
        self.Click._raise(self)


class DropDown(Control):
    """A drop-down list.

    - `DataStore`: the items (any iterable; kept as a list). None at first.
    - `SelectedIndex`: index of the chosen item, -1 when none (at first).
    - `SelectedValue`: the chosen item itself, or None.
    - Replacing `DataStore` keeps the chosen item when an equal item is in the
      new list (the first equal one; its index may move); otherwise nothing is
      chosen any more.
    - `SelectedIndexChanged` fires whenever the index changes, whether by a
      pick, by setting SelectedIndex/SelectedValue or by a DataStore change.
      When a DataStore change keeps an item chosen at the same index, it
      fires only if `DATASTORE_CHANGE_FIRES_WHEN_KEPT` is True, and a
      person's pick of the item already chosen (`pick`) fires it only if
      `PICK_OF_CHOSEN_ITEM_FIRES` is True; `BACKENDS` gives each backend's
      setting, and the command must give the same result under each.
    """
    _members = ("DataStore", "SelectedIndex", "SelectedValue")
    _events = ("SelectedIndexChanged",)

    def _setup(self):
        self.__dict__["_items"] = None
        self.__dict__["_index"] = -1

    def _set_index(self, index):
        if index != self._index:
            self.__dict__["_index"] = index
            self.SelectedIndexChanged._raise(self)

    @property
    def DataStore(self):
        return None if self._items is None else list(self._items)

    @DataStore.setter
    def DataStore(self, items):
        if isinstance(items, (str, unicode)):
            raise TypeError("DataStore must be a collection of items, not a "
                            "string")
        if items is None:
            new = None
        else:
            try:
                new = list(items)
            except TypeError:
                raise TypeError("DataStore must be a collection of items, "
                                "not %s" % type(items).__name__)
        old = self._items
        index = self._index
        self.__dict__["_items"] = new
        if index < 0:
            return
        kept = index
        chosen = old[index]
        index = -1
        for i, item in enumerate(new or ()):
            if item == chosen:
                index = i
                break
        if index == kept and DATASTORE_CHANGE_FIRES_WHEN_KEPT:
            self.SelectedIndexChanged._raise(self)
        else:
            self._set_index(index)

    @property
    def SelectedIndex(self):
        return self._index

    @SelectedIndex.setter
    def SelectedIndex(self, index):
        if isinstance(index, bool) or not isinstance(index, (int, long)):
            raise TypeError("SelectedIndex must be an integer, not %s"
                            % type(index).__name__)
        count = len(self._items or ())
        if not -1 <= index < count:
            raise IndexError("SelectedIndex %d out of range (%d items)"
                             % (index, count))
        self._set_index(int(index))

    @property
    def SelectedValue(self):
        if self._index < 0:
            return None
        return self._items[self._index]

    @SelectedValue.setter
    def SelectedValue(self, value):
        index = -1
        if value is not None:
            for i, item in enumerate(self._items or ()):
                if item == value:
                    index = i
                    break
        self._set_index(index)


class DynamicLayout(Control):
    """Rows of cells; `AddRow(*cells)`, each cell a control (another layout
    among them) or None, an empty space.

    `Padding`: the space around the layout's content; `Spacing`: between
    its rows (Height) and its cells (Width). `DefaultPadding` and
    `DefaultSpacing` are what each of its sections takes when it sets none
    of its own, the top one included. All None at first: no space."""
    _members = ("Padding", "Spacing", "DefaultPadding", "DefaultSpacing")

    Padding = _typed_member("Padding", Drawing.Padding,
                            "an Eto.Drawing.Padding")
    DefaultPadding = _typed_member("DefaultPadding", Drawing.Padding,
                                   "an Eto.Drawing.Padding")
    Spacing = _typed_member("Spacing", Drawing.Size, "an Eto.Drawing.Size")
    DefaultSpacing = _typed_member("DefaultSpacing", Drawing.Size,
                                   "an Eto.Drawing.Size")

    def _setup(self):
        self.__dict__["_rows"] = []

    def AddRow(self, *cells):
        for cell in cells:
            _check_control(cell, "a cell of DynamicLayout.AddRow")
        self._rows.append(tuple(cells))


def _controls_in(layout):
    """Every control in `layout`, those of nested layouts included (depth
    first, in row order), the nested layouts themselves too."""
    found = []
    for row in layout._rows:
        for cell in row:
            if cell is None:
                continue
            found.append(cell)
            if isinstance(cell, DynamicLayout) and cell is not layout:
                found.extend(_controls_in(cell))
    return found


def _first_set(*values):
    for value in values:
        if value is not None:
            return value


class Dialog(Control):
    """A modal dialog: Title, Resizable, Content, DefaultButton,
    AbortButton, ShowModal(owner), Close().

    Resizable starts True (a window's default), so a dialog that should have a
    fixed size must say so. DefaultButton is the button that Enter presses,
    AbortButton the one that Escape presses (see `press_key`); both None at
    first. Pressing the abort button does not close the dialog by itself:
    its Click handler does that.

    Closing: `Close()` in code, or a person closing the window
    (`close_window`), raises `Closing` with a CancelEventArgs; when a handler
    set its `Cancel`, the dialog stays open; otherwise it closes and
    `Closed` is raised. A dialog already closed closes no more (no events).
    """
    _members = ("Title", "Resizable", "Content", "DefaultButton",
                "AbortButton")
    _events = ("Closing", "Closed")

    DefaultButton = _typed_member("DefaultButton", Button, "a Button")
    AbortButton = _typed_member("AbortButton", Button, "a Button")

    def _setup(self):
        state = self.__dict__
        state["_title"] = u""
        state["_resizable"] = True
        state["_content"] = None
        state["_showing"] = False
        state["_closed"] = False

    @property
    def Title(self):
        return self._title

    @Title.setter
    def Title(self, value):
        self.__dict__["_title"] = _text(value, "Dialog.Title")

    @property
    def Resizable(self):
        return self._resizable

    @Resizable.setter
    def Resizable(self, value):
        if not isinstance(value, bool):
            raise TypeError("Resizable must be True or False, not %r"
                            % (value,))
        self.__dict__["_resizable"] = value

    @property
    def Content(self):
        return self._content

    @Content.setter
    def Content(self, value):
        self.__dict__["_content"] = _check_control(value, "Dialog.Content")

    def ShowModal(self, owner):
        """Shows the dialog modally over `owner`, which must be the host's main
        window, and hands it to the registered presenter; returns when the
        presenter is done (a person closing the window)."""
        if owner is not Rhino.UI.RhinoEtoApp.MainWindow:
            raise ValueError(
                "ShowModal: the owner must be Rhino.UI.RhinoEtoApp.MainWindow,"
                " not %r" % (owner,))
        if self._showing:
            raise RuntimeError("ShowModal: the dialog is already shown")
        state = self.__dict__
        state["_closed"] = False
        state["_showing"] = True
        try:
            _presenter[0].present(ShownDialog(self))
        finally:
            state["_showing"] = False

    def Close(self):
        """Closes the dialog (unless a Closing handler cancels); ShowModal
        then returns."""
        self._close()

    def _close(self):
        """Closing, then (unless cancelled) closed and Closed; returns
        whether it closed."""
        if self._closed:
            return False
        args = CancelEventArgs()
        self.OnClosing(args)
        if args.Cancel:
            return False
        if self._closed:  # a Closing handler closed it already
            return True
        self.__dict__["_closed"] = True
        self.OnClosed(EventArgs.Empty)
        return True

    # The toolkit raises its events through virtual methods named On and
    # the event. The host's engine takes a method of the same name in a
    # Python subclass for an override and calls it in their place, with the
    # one argument: so do these.
    def OnClosing(self, e):
        """Raises Closing."""
        self.Closing._raise(self, e)

    def OnClosed(self, e):
        """Raises Closed."""
        self.Closed._raise(self, e)


class ShownDialog(object):
    """A dialog as ShowModal hands it to the presenter: what a person sees.
    `dialog` is the toolkit's Dialog itself."""

    def __init__(self, dialog):
        self.dialog = dialog

    @property
    def title(self):
        return self.dialog.Title

    @property
    def resizable(self):
        return self.dialog.Resizable

    @property
    def showing(self):
        """True while ShowModal shows it."""
        return self.dialog._showing

    @property
    def closed(self):
        """True once the dialog's own Close() ran while it was shown."""
        return self.dialog._closed

    def layout_rows(self):
        """The cells of each row of the dialog's layout, in order (tuples,
        None for an empty cell); None when its Content is not a
        DynamicLayout."""
        layout = self.dialog.Content
        if not isinstance(layout, DynamicLayout):
            return None
        return list(layout._rows)

    def buttons(self):
        """Every button in the dialog's layout, nested layouts included, in
        order; [] when its Content is not a DynamicLayout."""
        layout = self.dialog.Content
        if not isinstance(layout, DynamicLayout):
            return []
        return [cell for cell in _controls_in(layout)
                if isinstance(cell, Button)]

    def controls_in_order(self):
        """Every control a person can move to with Tab, in the order Tab
        visits them: the layout's order, a nested layout's controls in its
        place (labels and the layouts themselves left out). The toolkit's
        backends follow the order of the layout (measured on GTK: its focus
        chain runs top to bottom, then left to right, as the layout places
        them, passing over a drop-down with no items, which it greys)."""
        layout = self.dialog.Content
        if not isinstance(layout, DynamicLayout):
            return []
        return [cell for cell in _controls_in(layout)
                if not isinstance(cell, (Label, DynamicLayout))]

    def layout_padding(self):
        """The space around the layout's content as the toolkit applies it:
        its Padding, else its DefaultPadding, else none (Padding.Empty);
        None when the Content is not a DynamicLayout."""
        layout = self.dialog.Content
        if not isinstance(layout, DynamicLayout):
            return None
        return _first_set(layout.Padding, layout.DefaultPadding,
                          Drawing.Padding.Empty)

    def layout_spacing(self):
        """The space between the layout's rows and cells as the toolkit
        applies it: its Spacing, else its DefaultSpacing, else none
        (Size.Empty); None when the Content is not a DynamicLayout."""
        layout = self.dialog.Content
        if not isinstance(layout, DynamicLayout):
            return None
        return _first_set(layout.Spacing, layout.DefaultSpacing,
                          Drawing.Size.Empty)


ENTER = "Enter"
ESCAPE = "Escape"
# The keys a dialog answers, and the member naming the button each presses.
KEYS = {ENTER: "DefaultButton", ESCAPE: "AbortButton"}


def press_key(dialog, key):
    """What the toolkit does when a person presses `key` while `dialog` is
    shown: Enter clicks its DefaultButton, Escape its AbortButton (Click is
    raised, as by a press of the button). With no such button set, or with
    the button not usable (disabled), nothing is pressed. Returns the button
    pressed, or None."""
    if key not in KEYS:
        raise ValueError("no key %r; the keys a dialog answers are %s"
                         % (key, ", ".join(sorted(KEYS))))
    button = getattr(dialog, KEYS[key])
    if button is None or not usable(dialog, button):
        return None
    button.PerformClick()
    return button


def _path_to(layout, control):
    """The layouts from `layout` down to the one holding `control`, or None
    when it is not in `layout`."""
    for row in layout._rows:
        for cell in row:
            if cell is control:
                return [layout]
            if isinstance(cell, DynamicLayout) and cell is not layout:
                below = _path_to(cell, control)
                if below is not None:
                    return [layout] + below
    return None


def usable(dialog, control):
    """Whether a person can use `control` in `dialog`: it, the dialog and
    every layout it stands in are Enabled (the toolkit disables what a
    disabled container holds)."""
    if not (control.Enabled and dialog.Enabled):
        return False
    content = dialog.Content
    if content is None or content is control:
        return True
    if not isinstance(content, DynamicLayout):
        return content.Enabled
    path = _path_to(content, control) or []
    return all(layout.Enabled for layout in path)


def close_window(dialog):
    """A person closing the shown `dialog`'s window (its title bar's close
    box): Closing is raised, and unless a handler cancels, the dialog
    closes (Closed is raised; ShowModal returns). Returns whether it closed;
    False too when it is not shown or already closed."""
    if not dialog._showing:
        return False
    return dialog._close()


class Presenter(object):
    """Whoever shows the toolkit's modal dialogs. ShowModal calls
    `present(shown)` with a ShownDialog and returns when it returns (a person
    closing the window). This one closes every dialog at once; the host
    registers its own with `set_presenter`."""

    def present(self, shown):
        pass


_presenter = [Presenter()]


def set_presenter(presenter):
    """Registers who shows modal dialogs from now on (None: the Presenter
    that closes them at once); returns the one registered before."""
    if presenter is None:
        presenter = Presenter()
    if not callable(getattr(presenter, "present", None)):
        raise TypeError("a presenter has a present(shown) method, not %r"
                        % (presenter,))
    previous = _presenter[0]
    _presenter[0] = presenter
    return previous
