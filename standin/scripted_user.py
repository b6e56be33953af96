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

A person cannot use a disabled control (`forms.usable`): a press, pick,
type or key aimed at one does nothing and returns False; an action that
acted returns True.

While the command is busy (a download) and keeps the host responsive by
calling `Rhino.RhinoApp.Wait()`, a person may still act: `screen.during(
action, after_seconds=None, after_waits=None, when=None)` schedules
`action(screen)` on the host's message loop (`Rhino.MESSAGE_LOOP.schedule`),
to run inside such a Wait() once its conditions hold.
"""

import Eto.Forms as forms
import Rhino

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

    def controls(self, label):
        """Every control in the row labelled `label` after its label, in
        order, those of a layout standing in the row included (the layout
        itself is not listed)."""
        matches = [cells for cells in self._cells()
                   if cells and isinstance(cells[0], forms.Label)
                   and cells[0].Text == label]
        if not matches:
            raise ScreenError("no row labelled %r; the rows are labelled %r"
                              % (label, [text for text, _ in self.rows()]))
        if len(matches) > 1:
            raise ScreenError("%d rows are labelled %r"
                              % (len(matches), label))
        found = []
        for cell in matches[0][1:]:
            if isinstance(cell, forms.DynamicLayout):
                found.extend(control for control in forms._controls_in(cell)
                             if not isinstance(control, forms.DynamicLayout))
            elif cell is not None:
                found.append(cell)
        return found

    def _control(self, label, kind):
        """The one control of `kind` in the row labelled `label`."""
        found = self.controls(label)
        matches = [control for control in found if isinstance(control, kind)]
        if len(matches) != 1:
            raise ScreenError("the row labelled %r holds %r, not one %s"
                              % (label, found, kind.__name__))
        return matches[0]

    def notes(self, label):
        """The texts of the labels in the row labelled `label` besides its
        own (a hint beside a control), in order."""
        return [control.Text for control in self.controls(label)
                if isinstance(control, forms.Label)]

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

    def usable(self, control):
        """Whether a person can use `control` (see forms.usable)."""
        return forms.usable(self.dialog, control)

    def pick(self, label, shown):
        """Chooses the first offered item whose shown text is `shown`;
        False (nothing done) when the drop-down is disabled."""
        self._check_open("pick %r in %r" % (shown, label))
        dropdown = self._control(label, forms.DropDown)
        wanted = forms.shown_text(shown)
        offered = [forms.shown_text(item) for item in dropdown.DataStore or ()]
        if wanted not in offered:
            raise ScreenError("%r is not offered in %r; offered: %r"
                              % (wanted, label, offered))
        if not self.usable(dropdown):
            return False
        forms.pick(dropdown, offered.index(wanted))
        return True

    def pick_index(self, label, index):
        """Chooses the offered item at `index` (0 is the first); False
        (nothing done) when the drop-down is disabled."""
        self._check_open("pick item %d in %r" % (index, label))
        dropdown = self._control(label, forms.DropDown)
        count = len(dropdown.DataStore or ())
        if not 0 <= index < count:
            raise ScreenError("%r offers %d items; there is no item %d"
                              % (label, count, index))
        if not self.usable(dropdown):
            return False
        forms.pick(dropdown, index)
        return True

    def type(self, label, text):
        """Replaces the text of the text box in the row labelled `label`;
        False (nothing done) when it is disabled."""
        self._check_open("type into %r" % (label,))
        box = self._control(label, forms.TextBox)
        if not self.usable(box):
            return False
        box.Text = text
        return True

    def press(self, button_text):
        """Clicks the button whose text is `button_text`; False (nothing
        done) when it is disabled."""
        self._check_open("press %r" % (button_text,))
        self._cells()  # a ScreenError when the Content is not a layout
        buttons = [button for button in self.buttons()
                   if button.Text == button_text]
        if len(buttons) != 1:
            raise ScreenError("%d buttons read %r" % (len(buttons),
                                                       button_text))
        if not self.usable(buttons[0]):
            return False
        buttons[0].PerformClick()
        return True

    def key(self, name):
        """Presses a key on the dialog: "Enter" or "Escape". True when it
        pressed a button; False when the dialog has no such button or it is
        disabled."""
        self._check_open("press the key %r" % (name,))
        if name not in forms.KEYS:
            raise ScreenError("no key %r; the dialog answers %s"
                              % (name, ", ".join(sorted(forms.KEYS))))
        return forms.press_key(self.dialog, name) is not None

    def close_window(self):
        """Closes the window as a person does (its close box): Closing is
        raised; True when the dialog closed, False when a handler
        cancelled."""
        self._check_open("close the window")
        return forms.close_window(self.dialog)

    def during(self, action, after_seconds=None, after_waits=None,
               when=None):
        """Schedules `action(screen)` on the host's message loop, to run
        inside a later Rhino.RhinoApp.Wait() (the command busy, the host
        handling messages) once the conditions hold (see
        Rhino.MessageLoop.schedule). Convenient actions: `Screen.press`
        with its text, e.g. `lambda s: s.press(u"Cancel")`,
        `lambda s: s.key("Escape")`, `Screen.close_window`. Returns the
        loop's `Scheduled` (`ran`, `result`, `error`); an error of the
        action is kept in the loop's `errors`, not raised."""
        return Rhino.MESSAGE_LOOP.schedule(
            lambda: action(self), after_seconds=after_seconds,
            after_waits=after_waits, when=when)

    def act(self, action, label, text):
        """One action as the stand-in host's command line names it: "pick",
        "pick-index" (text is the index), "type", "press" (label None,
        text the button's), "key" (label None, text the key's name) or
        "close-window" (label and text None). Returns what the action
        returns."""
        if action == "pick":
            return self.pick(label, text)
        elif action == "pick-index":
            return self.pick_index(label, int(text))
        elif action == "type":
            return self.type(label, text)
        elif action == "press":
            return self.press(text)
        elif action == "key":
            return self.key(text)
        elif action == "close-window":
            return self.close_window()
        raise ScreenError("no such action %r" % (action,))
