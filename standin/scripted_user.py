"""What a person sees of a shown dialog and what they can do with it.

The host registers a `ScriptedPerson` as the toolkit's presenter; when the
command shows its dialog, the person's `user(screen)` gets a `Screen` of it:
the toolkit's ShownDialog, read by the rows' labels.
Every action goes through the same public members a person's action changes
in the host: a pick is the toolkit's `forms.pick`, which sets the
drop-down's SelectedIndex (so SelectedIndexChanged fires when the index
changes, and on backends that do so also when the chosen item is picked
again), typing sets the text box's Text, a press is the button's
PerformClick, and a key is the toolkit's `forms.press_key` (Enter presses
the dialog's default button, Escape its abort button). An exception raised
by the command's handler during an action comes out of that action.

Rows are those of the dialog's DynamicLayout; a row's label text is the Text
of its first cell when that is a Label. Buttons are found in nested layouts
too (a row of buttons is often a layout of its own).
"""

import Eto.Forms as forms

__all__ = ["Screen", "ScreenError", "ScriptedPerson"]


class ScreenError(Exception):
    """The scripted user asked for something that the dialog does not offer."""


class ScriptedPerson(forms.Presenter):
    """The presenter that hands each shown dialog to `user(screen)` (None:
    the dialog is closed at once). `dialog` is the last dialog shown."""

    def __init__(self, user):
        self.user = user
        self.dialog = None

    def present(self, shown):
        self.dialog = shown.dialog
        if self.user is not None:
            self.user(Screen(shown.dialog))


class Screen(forms.ShownDialog):
    """A shown dialog as a person sees it: its rows by their labels (title,
    resizable, closed and dialog as a ShownDialog has them)."""

    def _cells(self):
        rows = self.layout_rows()
        if rows is None:
            raise ScreenError("the dialog's Content is %r, not a DynamicLayout"
                              % (self.dialog.Content,))
        return rows

    def rows(self):
        """(label text or None, control) for each row, in order. The control
        is the row's last cell that is not its label (None if there is
        none)."""
        found = []
        for cells in self._cells():
            label = None
            rest = list(cells)
            if rest and isinstance(rest[0], forms.Label):
                label = rest.pop(0).Text
            controls = [cell for cell in rest if cell is not None]
            found.append((label, controls[-1] if controls else None))
        return found

    def _control(self, label, kind):
        matches = [control for text, control in self.rows() if text == label]
        if not matches:
            raise ScreenError("no row labelled %r; the rows are labelled %r"
                              % (label, [text for text, _ in self.rows()]))
        if len(matches) > 1:
            raise ScreenError("%d rows are labelled %r"
                              % (len(matches), label))
        control = matches[0]
        if not isinstance(control, kind):
            raise ScreenError("the row labelled %r holds %r, not a %s"
                              % (label, control, kind.__name__))
        return control

    def choices(self, label):
        """Shown texts (unicode) of the drop-down in the row labelled
        `label`, in order."""
        dropdown = self._control(label, forms.DropDown)
        return [forms.shown_text(item) for item in dropdown.DataStore or ()]

    def chosen(self, label):
        """Shown text of the chosen item of that drop-down, or None."""
        dropdown = self._control(label, forms.DropDown)
        if dropdown.SelectedIndex < 0:
            return None
        return forms.shown_text(dropdown.SelectedValue)

    def text(self, label):
        """The Text of the text box in the row labelled `label`."""
        return self._control(label, forms.TextBox).Text

    # -- acting -----------------------------------------------------------

    def _check_open(self, action):
        if not self.showing:
            raise ScreenError("cannot %s: the dialog is no longer shown"
                              % action)
        if self.closed:
            raise ScreenError("cannot %s: the dialog has been closed" % action)

    def pick(self, label, shown):
        """Chooses the first offered item whose shown text is `shown`."""
        self._check_open("pick %r in %r" % (shown, label))
        dropdown = self._control(label, forms.DropDown)
        wanted = forms.shown_text(shown)
        offered = [forms.shown_text(item) for item in dropdown.DataStore or ()]
        if wanted not in offered:
            raise ScreenError("%r is not offered in %r; offered: %r"
                              % (wanted, label, offered))
        forms.pick(dropdown, offered.index(wanted))

    def pick_index(self, label, index):
        """Chooses the offered item at `index` (0 is the first)."""
        self._check_open("pick item %d in %r" % (index, label))
        dropdown = self._control(label, forms.DropDown)
        count = len(dropdown.DataStore or ())
        if not 0 <= index < count:
            raise ScreenError("%r offers %d items; there is no item %d"
                              % (label, count, index))
        forms.pick(dropdown, index)

    def type(self, label, text):
        """Replaces the text of the text box in the row labelled `label`."""
        self._check_open("type into %r" % (label,))
        self._control(label, forms.TextBox).Text = text

    def press(self, button_text):
        """Clicks the button whose text is `button_text`."""
        self._check_open("press %r" % (button_text,))
        self._cells()  # a ScreenError when the Content is not a layout
        buttons = [button for button in self.buttons()
                   if button.Text == button_text]
        if len(buttons) != 1:
            raise ScreenError("%d buttons read %r" % (len(buttons),
                                                       button_text))
        buttons[0].PerformClick()

    def key(self, name):
        """Presses a key on the dialog: "Enter" or "Escape"."""
        self._check_open("press the key %r" % (name,))
        if name not in forms.KEYS:
            raise ScreenError("no key %r; the dialog answers %s"
                              % (name, ", ".join(sorted(forms.KEYS))))
        forms.press_key(self.dialog, name)

    def act(self, action, label, text):
        """One action as the stand-in host's command line names it: "pick",
        "pick-index" (text is the index), "type", "press" (label None,
        text the button's) or "key" (label None, text the key's name)."""
        if action == "pick":
            self.pick(label, text)
        elif action == "pick-index":
            self.pick_index(label, int(text))
        elif action == "type":
            self.type(label, text)
        elif action == "press":
            self.press(text)
        elif action == "key":
            self.key(text)
        else:
            raise ScreenError("no such action %r" % (action,))
