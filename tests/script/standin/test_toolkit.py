"""The toolkit stand-in keeps the rules the command relies on: DropDown
choices across DataStore changes, when SelectedIndexChanged fires, the text a
person sees, events attached with += and detached with -=, explicit members,
Padding and Size values, layout spaces and widths, the default and abort
buttons with Enter and Escape, and ShowModal with its owner, handing the
dialog to the registered presenter; disabled controls a person cannot use,
a label's vertical alignment, closing a dialog (Closing may cancel, then
Closed), a person acting while the command is busy, and a text box's
TextChanged."""

import unittest

import Eto.Drawing as drawing
import Eto.Forms as forms
import Rhino
import Rhino.UI
from host import presented_to
from scripted_user import ScreenError

OWNER = Rhino.UI.RhinoEtoApp.MainWindow

A, B, C, D = u"a", u"b", u"c", u"d"


def watched(items=None, index=-1):
    """A drop-down with `items`, item `index` chosen, and a record of what
    every SelectedIndexChanged saw: (SelectedIndex, SelectedValue)."""
    dropdown = forms.DropDown()
    if items is not None:
        dropdown.DataStore = items
    dropdown.SelectedIndex = index
    seen = []
    dropdown.SelectedIndexChanged += lambda sender, args: seen.append(
        (sender.SelectedIndex, sender.SelectedValue))
    return dropdown, seen


class DropDownRulesTest(unittest.TestCase):

    # (what, items, chosen index, change, expected index, events seen)
    # `change` is (member, value). Every event must see the new state.
    CASES = [
        ("equal item kept, index moves", [A, B, C], 1,
         ("DataStore", [B, C]), 0, [(0, B)]),
        ("equal item kept at the same index: no event", [A, B, C], 1,
         ("DataStore", [D, B]), 1, []),
        ("first equal item is taken", [A, B], 1,
         ("DataStore", [B, D, B]), 0, [(0, B)]),
        ("chosen item gone: nothing chosen, event", [A, B], 0,
         ("DataStore", [C, D]), -1, [(-1, None)]),
        ("nothing chosen stays so without event", [A, B], -1,
         ("DataStore", [C, D]), -1, []),
        ("same list again: no event", [A, B], 1,
         ("DataStore", [A, B]), 1, []),
        ("DataStore None: nothing chosen", [A, B], 1,
         ("DataStore", None), -1, [(-1, None)]),
        ("matching is by equality: 2023 and 2023L", range(1979, 2024), 44,
         ("DataStore", [2023L]), 0, [(0, 2023L)]),
        ("matching is by equality: byte and unicode text", ["abc", "x"], 0,
         ("DataStore", [u"x", u"abc"]), 1, [(1, u"abc")]),
        ("a pick fires", [A, B], -1, ("SelectedIndex", 1), 1, [(1, B)]),
        ("picking the chosen item again: no event", [A, B], 1,
         ("SelectedIndex", 1), 1, []),
        ("choosing none fires", [A, B], 1,
         ("SelectedIndex", -1), -1, [(-1, None)]),
        ("SelectedValue chooses the equal item", [A, B, C], 0,
         ("SelectedValue", C), 2, [(2, C)]),
        ("SelectedValue of an item not offered: none", [A, B], 0,
         ("SelectedValue", D), -1, [(-1, None)]),
    ]

    def test_rules(self):
        for what, items, index, (member, value), want, events in self.CASES:
            dropdown, seen = watched(items, index)
            setattr(dropdown, member, value)
            self.assertEqual(dropdown.SelectedIndex, want, what)
            expected_value = (None if want < 0
                              else list(dropdown.DataStore)[want])
            self.assertEqual(dropdown.SelectedValue, expected_value, what)
            self.assertEqual(seen, events, what)

    def test_switch_fires_when_a_datastore_change_keeps_the_index(self):
        # As measured on the GTK backend; every other rule stays.
        kept = dict((what, [(want, items_after[want])])
                    for what, items_after, want in [
                        ("equal item kept at the same index: no event",
                         [D, B], 1),
                        ("same list again: no event", [A, B], 1)])
        self.addCleanup(setattr, forms, "DATASTORE_CHANGE_FIRES_WHEN_KEPT",
                        forms.DATASTORE_CHANGE_FIRES_WHEN_KEPT)
        forms.DATASTORE_CHANGE_FIRES_WHEN_KEPT = True
        for what, items, index, (member, value), want, events in self.CASES:
            dropdown, seen = watched(items, index)
            setattr(dropdown, member, value)
            self.assertEqual(dropdown.SelectedIndex, want, what)
            self.assertEqual(seen, kept.get(what, events), what)

    def test_switch_fires_when_a_person_picks_the_chosen_item(self):
        # As on macOS: a person's pick of the chosen item fires again; the
        # same index set in code still does not, nor does any other rule
        # change.
        self.addCleanup(forms.restore_switches, forms.use_backend(
            "Windows/WPF 2.8.3"))
        for fires in (False, True):
            forms.PICK_OF_CHOSEN_ITEM_FIRES = fires
            dropdown, seen = watched([A, B], 1)
            forms.pick(dropdown, 1)
            self.assertEqual(seen, [(1, B)] if fires else [], fires)
            dropdown.SelectedIndex = 1
            self.assertEqual(len(seen), 1 if fires else 0, fires)
            forms.pick(dropdown, 0)
            self.assertEqual(seen[-1], (0, A), fires)
            dropdown.DataStore = [C, A]
            self.assertEqual(seen[-1], (1, A), fires)

    def test_each_backend_sets_every_switch(self):
        self.addCleanup(forms.restore_switches, forms.use_backend(
            "Windows/WPF 2.8.3"))
        for name, rules in forms.BACKENDS.items():
            forms.use_backend(name)
            self.assertEqual(
                (forms.DATASTORE_CHANGE_FIRES_WHEN_KEPT,
                 forms.PICK_OF_CHOSEN_ITEM_FIRES),
                (rules["DATASTORE_CHANGE_FIRES_WHEN_KEPT"],
                 rules["PICK_OF_CHOSEN_ITEM_FIRES"]), name)
        # the two rules differ somewhere, so each is exercised both ways
        for switch in ("DATASTORE_CHANGE_FIRES_WHEN_KEPT",
                       "PICK_OF_CHOSEN_ITEM_FIRES"):
            self.assertEqual(set(rules[switch] for rules
                                 in forms.BACKENDS.values()),
                             set([False, True]), switch)

    def test_fresh_drop_down_has_nothing(self):
        dropdown = forms.DropDown()
        self.assertIsNone(dropdown.DataStore)
        self.assertEqual(dropdown.SelectedIndex, -1)
        self.assertIsNone(dropdown.SelectedValue)

    def test_datastore_is_copied_from_any_iterable(self):
        dropdown = forms.DropDown()
        source = {u"TMY": u"tmy"}
        dropdown.DataStore = source.keys()
        source[u"AMY"] = u"amy"
        self.assertEqual(dropdown.DataStore, [u"TMY"])
        dropdown.DataStore = (year for year in (1979, 1980))
        self.assertEqual(dropdown.DataStore, [1979, 1980])

    def test_bad_values_are_refused(self):
        dropdown, seen = watched([A, B], 0)
        for member, value, error in [("SelectedIndex", 2, IndexError),
                                     ("SelectedIndex", -2, IndexError),
                                     ("SelectedIndex", u"1", TypeError),
                                     ("DataStore", u"ab", TypeError),
                                     ("DataStore", 5, TypeError)]:
            self.assertRaises(error, setattr, dropdown, member, value)
        self.assertEqual((dropdown.SelectedIndex, seen), (0, []))


class ShownTextTest(unittest.TestCase):
    """What a person reads for each kind of item (and what screen.pick
    matches)."""

    CASES = [
        (u"S\xe3o Paulo", u"S\xe3o Paulo"),
        (u"\u6771\u4eac", u"\u6771\u4eac"),
        ("Boston", u"Boston"),
        # UTF-8 bytes: one character per byte, garbled as in the host.
        (u"Z\xfcrich".encode("utf-8"), u"Z\xc3\xbcrich"),
        (1979, u"1979"),
        (2023L, u"2023"),
        (True, u"True"),
    ]

    def test_shown_text(self):
        for item, shown in self.CASES:
            text = forms.shown_text(item)
            self.assertIsInstance(text, unicode, repr(item))
            self.assertEqual(text, shown, repr(item))

    def test_screen_shows_and_picks_by_that_text(self):
        dialog = small_dialog([u"Z\xfcrich".encode("utf-8"), 1979, u"Ab"])
        seen = []

        def user(screen):
            seen.append(screen.choices(u"Pick:"))
            self.assertRaises(ScreenError, screen.pick, u"Pick:", u"Z\xfcrich")
            screen.pick(u"Pick:", u"1979")
            seen.append(screen.chosen(u"Pick:"))

        with presented_to(user):
            dialog.ShowModal(OWNER)
        self.assertEqual(seen, [[u"Z\xc3\xbcrich", u"1979", u"Ab"], u"1979"])
        self.assertEqual(dialog.dropdown.SelectedValue, 1979)


class EventTest(unittest.TestCase):

    def test_attach_call_detach(self):
        button = forms.Button(Text=u"OK")
        calls = []

        class Owner(object):
            def OnClick(self, sender, args):
                calls.append(("method", sender, args))

        owner = Owner()
        button.Click += owner.OnClick
        button.Click += lambda sender, args: calls.append(("lambda", sender))
        button.PerformClick()
        self.assertEqual([c[0] for c in calls], ["method", "lambda"])
        self.assertIs(calls[0][1], button)
        self.assertIsInstance(calls[0][2], forms.EventArgs)

        # A fresh bound method of the same handler detaches it.
        button.Click -= owner.OnClick
        button.Click -= owner.OnClick  # not attached any more: no error
        del calls[:]
        button.PerformClick()
        self.assertEqual([c[0] for c in calls], ["lambda"])

    def test_same_handler_twice_runs_twice_until_detached(self):
        dropdown, _ = watched([A, B])
        calls = []
        handler = lambda sender, args: calls.append(sender.SelectedIndex)
        dropdown.SelectedIndexChanged += handler
        dropdown.SelectedIndexChanged += handler
        dropdown.SelectedIndex = 0
        dropdown.SelectedIndexChanged -= handler
        dropdown.SelectedIndex = 1
        self.assertEqual(calls, [0, 0, 1])

    def test_event_member_holds_its_event(self):
        button = forms.Button()
        event = button.Click
        button.Click += lambda sender, args: None
        self.assertIs(button.Click, event)
        for wrong in (lambda sender, args: None, None, event.__class__(u"x")):
            self.assertRaises(AttributeError, setattr, button, "Click", wrong)
        self.assertRaises(TypeError, event.__iadd__, u"not callable")
        self.assertRaises(TypeError, lambda: button.Click + (lambda s, a: 0))
        self.assertRaises(TypeError, button.Click, button, None)

    def test_events_on_controls_held_by_a_derived_dialog(self):
        class Derived(forms.Dialog):
            def __init__(self):
                # No call to the base constructor, as allowed in the host.
                self.ok = forms.Button(Text=u"OK")
                self.ok.Click += self.OnOK
                self.pressed = 0

            def OnOK(self, sender, args):
                self.pressed += 1

        dialog = Derived()
        dialog.ok.PerformClick()
        self.assertEqual(dialog.pressed, 1)
        self.assertEqual(dialog.Title, u"")


class ExplicitMembersTest(unittest.TestCase):

    MISSPELT = [
        (forms.Dialog, "Titel"), (forms.Dialog, "Resizeable"),
        (forms.Dialog, "content"), (forms.Label, "Txt"),
        (forms.TextBox, "text"), (forms.Button, "OnClick"),
        (forms.DropDown, "SelectedItem"), (forms.DropDown, "Items"),
        (forms.DynamicLayout, "Rows"), (forms.DynamicLayout, "Margin"),
        (forms.DynamicLayout, "CellSpacing"), (forms.TextBox, "MinWidth"),
        # the names another toolkit gives a dialog's two buttons
        (forms.Dialog, "AcceptButton"), (forms.Dialog, "CancelButton"),
    ]

    def test_misspelt_members_fail(self):
        for cls, name in self.MISSPELT:
            control = cls()
            self.assertRaises(AttributeError, getattr, control, name)
            self.assertRaises(AttributeError, setattr, control, name, u"x")
            self.assertRaises(AttributeError, lambda: cls(**{name: u"x"}))

    def test_keyword_properties_and_derived_attributes(self):
        self.assertEqual(forms.Label(Text=u"Select a city:").Text,
                         u"Select a city:")
        self.assertEqual(forms.TextBox().Text, u"")

        class Derived(forms.Dialog):
            pass

        dialog = Derived()
        dialog.city_table = {}  # a derived class may hold its own members
        dialog.Title = "Configure"
        self.assertEqual(dialog.Title, u"Configure")
        self.assertRaises(TypeError, setattr, dialog, "Resizable", 0)
        self.assertRaises(TypeError, setattr, dialog, "Content", u"text")
        layout = forms.DynamicLayout()
        self.assertRaises(TypeError, layout.AddRow, u"label text", None)


class DrawingValuesTest(unittest.TestCase):

    # (arguments, (Left, Top, Right, Bottom))
    PADDINGS = [((10,), (10, 10, 10, 10)),
                ((4, 8), (4, 8, 4, 8)),
                ((1, 2, 3, 4), (1, 2, 3, 4)),
                ((0,), (0, 0, 0, 0))]

    def test_padding_sides(self):
        for args, sides in self.PADDINGS:
            padding = drawing.Padding(*args)
            self.assertEqual((padding.Left, padding.Top, padding.Right,
                              padding.Bottom), sides, args)
            self.assertEqual((padding.Horizontal, padding.Vertical),
                             (sides[0] + sides[2], sides[1] + sides[3]), args)
            self.assertEqual(padding.IsZero, not any(sides), args)

    def test_values_compare_by_their_parts(self):
        self.assertEqual(drawing.Padding(5), drawing.Padding(5, 5, 5, 5))
        self.assertEqual(hash(drawing.Padding(5)),
                         hash(drawing.Padding(5, 5)))
        self.assertNotEqual(drawing.Padding(5), drawing.Padding(5, 6))
        self.assertEqual(drawing.Size(5, 6), drawing.Size(5, 6))
        self.assertNotEqual(drawing.Size(5, 6), drawing.Size(6, 5))
        self.assertNotEqual(drawing.Size(5, 5), drawing.Padding(5, 5))
        size = drawing.Size(300, 20)
        self.assertEqual((size.Width, size.Height), (300, 20))
        self.assertTrue(drawing.Size.Empty.IsZero)
        self.assertEqual(drawing.Padding.Empty, drawing.Padding(0))

    def test_bad_parts_are_refused(self):
        cases = [(drawing.Padding, (), TypeError),
                 (drawing.Padding, (1, 2, 3), TypeError),
                 (drawing.Padding, (1.5,), TypeError),
                 (drawing.Padding, (True,), TypeError),
                 (drawing.Padding, (u"8",), TypeError),
                 (drawing.Padding, (2 ** 31,), ValueError),
                 (drawing.Size, (5,), TypeError),
                 (drawing.Size, (5, None), TypeError),
                 (drawing.Size, (5.0, 5), TypeError)]
        for kind, args, error in cases:
            self.assertRaises(error, kind, *args)
        self.assertEqual(drawing.Padding(-2 ** 31).Left, -2 ** 31)

    def test_values_cannot_be_changed_in_place(self):
        padding, size = drawing.Padding(8), drawing.Size(5, 5)
        for value, name in ((padding, "Left"), (size, "Width"),
                            (size, "Depth")):
            self.assertRaises(AttributeError, setattr, value, name, 1)
        self.assertEqual((padding.Left, size.Width), (8, 5))
        self.assertRaises(AttributeError, getattr, size, "Depth")


class LayoutSpaceAndWidthTest(unittest.TestCase):

    MEMBERS = [("Padding", drawing.Padding(10)),
               ("DefaultPadding", drawing.Padding(8, 4)),
               ("Spacing", drawing.Size(5, 5)),
               ("DefaultSpacing", drawing.Size(6, 4))]

    def test_layout_spaces_take_drawing_values_or_none(self):
        for name, value in self.MEMBERS:
            layout = forms.DynamicLayout()
            self.assertIsNone(getattr(layout, name), name)
            setattr(layout, name, value)
            self.assertEqual(getattr(layout, name), value, name)
            setattr(layout, name, None)
            self.assertIsNone(getattr(layout, name), name)
            self.assertEqual(getattr(forms.DynamicLayout(**{name: value}),
                                     name), value, name)

    def test_layout_spaces_refuse_anything_else(self):
        # A number is refused too: the engine's use of the toolkit's
        # conversion from a number to a Padding is not documented, and a
        # Size has none.
        wrong = {"Padding": [10, (10, 10), drawing.Size(10, 10)],
                 "Spacing": [5, (5, 5), drawing.Padding(5)]}
        for name, values in wrong.items():
            for member in (name, "Default" + name):
                layout = forms.DynamicLayout()
                for value in values:
                    self.assertRaises(TypeError, setattr, layout, member,
                                      value)
                self.assertIsNone(getattr(layout, member), member)

    def test_space_in_effect_is_the_layouts_own_else_its_default(self):
        # (Padding, DefaultPadding, padding in effect); the same for spacing
        none, ten, eight = None, drawing.Padding(10), drawing.Padding(8)
        small, wide = drawing.Size(4, 4), drawing.Size(8, 6)
        cases = [(none, none, drawing.Padding.Empty, none, none,
                  drawing.Size.Empty),
                 (ten, none, ten, small, none, small),
                 (none, eight, eight, none, wide, wide),
                 (ten, eight, ten, small, wide, small)]
        for padding, default_padding, want_padding, spacing, \
                default_spacing, want_spacing in cases:
            dialog = forms.Dialog()
            dialog.Content = forms.DynamicLayout(
                Padding=padding, DefaultPadding=default_padding,
                Spacing=spacing, DefaultSpacing=default_spacing)
            shown = forms.ShownDialog(dialog)
            self.assertEqual(shown.layout_padding(), want_padding)
            self.assertEqual(shown.layout_spacing(), want_spacing)
        dialog.Content = forms.Label(Text=u"x")
        self.assertIsNone(shown.layout_padding())
        self.assertIsNone(shown.layout_spacing())

    def test_width(self):
        for kind in (forms.Label, forms.TextBox, forms.DropDown, forms.Button,
                     forms.DynamicLayout, forms.Dialog):
            control = kind()
            self.assertEqual(control.Width, -1, kind)
            for width in (0, 360, -1, 2 ** 31 - 1):
                control.Width = width
                self.assertEqual(control.Width, width, kind)
            for width, error in ((-2, ValueError), (3.5, TypeError),
                                 (True, TypeError), (u"360", TypeError),
                                 (None, TypeError), (2 ** 31, ValueError)):
                self.assertRaises(error, setattr, control, "Width", width)
            self.assertEqual(control.Width, 2 ** 31 - 1, kind)


def button_row_dialog():
    """A dialog whose last row is a layout of its own holding OK and Cancel,
    each closing the dialog and noting its press; OK is the default button
    and Cancel the abort button."""
    dialog = forms.Dialog()
    ok, cancel = forms.Button(Text=u"OK"), forms.Button(Text=u"Cancel")
    pressed = []
    for button in (ok, cancel):
        button.Click += lambda sender, args: (pressed.append(sender.Text),
                                              dialog.Close())
    buttons = forms.DynamicLayout()
    buttons.AddRow(None, ok, cancel)
    layout = forms.DynamicLayout()
    layout.AddRow(forms.Label(Text=u"Path:"), forms.TextBox())
    layout.AddRow(None, buttons)
    dialog.Content = layout
    dialog.DefaultButton = ok
    dialog.AbortButton = cancel
    dialog.__dict__.update(ok=ok, cancel=cancel, pressed=pressed)
    return dialog


class DefaultAndAbortButtonTest(unittest.TestCase):

    def test_members_take_a_button_or_none(self):
        dialog = forms.Dialog()
        button = forms.Button(Text=u"OK")
        for name in ("DefaultButton", "AbortButton"):
            self.assertIsNone(getattr(dialog, name))
            for wrong in (forms.Label(Text=u"OK"), u"OK", forms.TextBox()):
                self.assertRaises(TypeError, setattr, dialog, name, wrong)
            setattr(dialog, name, button)
            self.assertIs(getattr(dialog, name), button)
            setattr(dialog, name, None)
            self.assertIsNone(getattr(dialog, name))

    def test_enter_and_escape_press_their_buttons(self):
        for key, button in ((forms.ENTER, "ok"), (forms.ESCAPE, "cancel")):
            dialog = button_row_dialog()
            pressed = getattr(dialog, button)
            self.assertIs(forms.press_key(dialog, key), pressed)
            self.assertEqual(dialog.pressed, [pressed.Text])
            self.assertTrue(dialog._closed)

    def test_without_the_buttons_keys_press_nothing(self):
        dialog = button_row_dialog()
        dialog.DefaultButton = None
        dialog.AbortButton = None
        for key in (forms.ENTER, forms.ESCAPE):
            self.assertIsNone(forms.press_key(dialog, key))
        self.assertEqual(dialog.pressed, [])
        self.assertFalse(dialog._closed)
        self.assertRaises(ValueError, forms.press_key, dialog, "Return")

    def test_the_abort_button_closes_only_through_its_handler(self):
        dialog = forms.Dialog()
        cancel = forms.Button(Text=u"Cancel")
        dialog.AbortButton = cancel
        clicks = []
        cancel.Click += lambda sender, args: clicks.append(sender)
        forms.press_key(dialog, forms.ESCAPE)
        self.assertEqual(clicks, [cancel])
        self.assertFalse(dialog._closed)

    def test_screen_keys_and_buttons_in_a_row_of_their_own(self):
        seen = []

        def escape(screen):
            seen.append([button.Text for button in screen.buttons()])
            seen.append(screen.rows()[-1][0])
            self.assertRaises(ScreenError, screen.key, u"Tab")
            screen.key(u"Escape")
            seen.append(screen.closed)
            self.assertRaises(ScreenError, screen.key, u"Enter")
            self.assertRaises(ScreenError, screen.press, u"OK")

        dialog = button_row_dialog()
        with presented_to(escape):
            dialog.ShowModal(OWNER)
        self.assertEqual(seen, [[u"OK", u"Cancel"], None, True])
        self.assertEqual(dialog.pressed, [u"Cancel"])
        # the twin: a press of the nested OK, found by its text
        dialog = button_row_dialog()
        with presented_to(lambda screen: screen.act("press", None, u"OK")):
            dialog.ShowModal(OWNER)
        self.assertEqual(dialog.pressed, [u"OK"])
        dialog = button_row_dialog()
        with presented_to(lambda screen: screen.act("key", None, u"Enter")):
            dialog.ShowModal(OWNER)
        self.assertEqual(dialog.pressed, [u"OK"])


def small_dialog(items):
    """A dialog with a labelled drop-down, a path box and OK (which closes
    it), laid out as the command lays out its rows."""
    dialog = forms.Dialog()
    dialog.Title = u"Small"
    dialog.Resizable = False
    layout = forms.DynamicLayout()
    dropdown = forms.DropDown()
    dropdown.DataStore = items
    box = forms.TextBox()
    ok = forms.Button(Text=u"OK")
    close = lambda sender, args: dialog.Close()
    ok.Click += close
    layout.AddRow(forms.Label(Text=u"Pick:"), dropdown)
    layout.AddRow(forms.Label(Text=u"Path:"), box)
    layout.AddRow(None, ok)
    dialog.Content = layout
    # Handles for the tests (Dialog itself is a toolkit class: explicit
    # members only, so these go in by the back door).
    dialog.__dict__.update(dropdown=dropdown, box=box, ok=ok, close=close)
    return dialog


class ShowModalTest(unittest.TestCase):

    def test_owner_must_be_the_main_window(self):
        dialog = small_dialog([A])
        met = []
        with presented_to(met.append):
            for owner in (None, object(), dialog):
                self.assertRaises(ValueError, dialog.ShowModal, owner)
            self.assertRaises(TypeError, dialog.ShowModal)
            self.assertEqual(met, [])
            dialog.ShowModal(OWNER)
        self.assertEqual(len(met), 1)

    def test_without_a_presenter_the_dialog_is_closed_at_once(self):
        dialog = small_dialog([A])
        pressed = []
        dialog.ok.Click += lambda sender, args: pressed.append(sender)
        self.assertIsNone(dialog.ShowModal(OWNER))
        self.assertEqual(pressed, [])  # nobody pressed OK

    def test_the_registered_presenter_gets_what_a_person_sees(self):
        dialog = small_dialog([A])
        met = []

        class Recorder(forms.Presenter):
            def present(self, shown):
                met.append(shown)
                rows = shown.layout_rows()
                met.append((shown.title, shown.resizable, shown.showing,
                            shown.closed, [len(cells) for cells in rows],
                            rows[2][1] is dialog.ok))
                dialog.ok.PerformClick()
                met.append(shown.closed)

        previous = forms.set_presenter(Recorder())
        try:
            dialog.ShowModal(OWNER)
        finally:
            self.assertIsInstance(forms.set_presenter(previous), Recorder)
        shown, seen, closed = met
        self.assertEqual(seen, (u"Small", False, True, False, [2, 2, 2],
                                True))
        self.assertTrue(closed)
        self.assertFalse(shown.showing)
        self.assertIs(shown.dialog, dialog)
        # Not a layout: no rows to see.
        dialog.Content = forms.Label(Text=u"x")
        self.assertIsNone(forms.ShownDialog(dialog).layout_rows())
        for wrong in (object(), lambda shown: None):
            self.assertRaises(TypeError, forms.set_presenter, wrong)

    def test_scripted_user_flow(self):
        dialog = small_dialog([A, B])
        seen = {}

        def user(screen):
            seen["look"] = (screen.title, screen.resizable, screen.rows())
            screen.pick(u"Pick:", B)
            screen.type(u"Path:", u"/tmp/x y")
            seen["before"] = (screen.chosen(u"Pick:"), screen.closed)
            screen.press(u"OK")
            seen["after"] = screen.closed
            for action in (lambda: screen.press(u"OK"),
                           lambda: screen.pick(u"Pick:", A),
                           lambda: screen.type(u"Path:", u"")):
                self.assertRaises(ScreenError, action)

        with presented_to(user):
            dialog.ShowModal(OWNER)
        title, resizable, rows = seen["look"]
        self.assertEqual((title, resizable), (u"Small", False))
        self.assertEqual([(label, type(control)) for label, control in rows],
                         [(u"Pick:", forms.DropDown),
                          (u"Path:", forms.TextBox), (None, forms.Button)])
        self.assertEqual(seen["before"], (B, False))
        self.assertTrue(seen["after"])
        self.assertEqual(dialog.dropdown.SelectedValue, B)
        self.assertEqual(dialog.box.Text, u"/tmp/x y")

    def test_user_mistakes_are_errors(self):
        dialog = small_dialog([A, B])
        failures = []

        def user(screen):
            for action in (lambda: screen.pick(u"Pick:", C),
                           lambda: screen.pick(u"Nope:", A),
                           lambda: screen.type(u"Pick:", u"x"),
                           lambda: screen.press(u"Cancel")):
                try:
                    action()
                except ScreenError as e:
                    failures.append(str(e))

        with presented_to(user):
            dialog.ShowModal(OWNER)
        self.assertEqual(len(failures), 4, failures)
        self.assertIn("offered", failures[0])
        self.assertEqual(dialog.dropdown.SelectedIndex, -1)

    def test_handler_errors_come_out_of_the_action_and_showmodal(self):
        dialog = small_dialog([A])

        def boom(sender, args):
            raise IOError("disk full")

        dialog.ok.Click += boom
        caught = []
        screens = []

        def user(screen):
            screens.append(screen)
            try:
                screen.press(u"OK")
            except IOError as e:
                caught.append(e)
            screen.press(u"OK")

        with presented_to(user):
            self.assertRaises(ScreenError, dialog.ShowModal, OWNER)
        self.assertEqual(len(caught), 1)
        self.assertTrue(screens[0].closed)  # the first handler closed it

        other = small_dialog([A])
        other.ok.Click -= other.close
        other.ok.Click += boom

        def press(screen):
            screens.append(screen)
            screen.press(u"OK")

        with presented_to(press):
            self.assertRaises(IOError, other.ShowModal, OWNER)
        self.assertFalse(screens[1].closed)


class EnabledTest(unittest.TestCase):
    """A person cannot use a disabled control, nor one in a disabled layout
    or dialog; code still can."""

    def test_every_control_starts_enabled_and_takes_bools_only(self):
        for kind in (forms.Label, forms.TextBox, forms.Button, forms.DropDown,
                     forms.DynamicLayout, forms.Dialog):
            control = kind()
            self.assertIs(control.Enabled, True, kind)
            control.Enabled = False
            self.assertIs(control.Enabled, False, kind)
            self.assertIs(kind(Enabled=False).Enabled, False, kind)
            for wrong in (0, 1, None, u"False"):
                self.assertRaises(TypeError, setattr, control, "Enabled",
                                  wrong)

    # (what is disabled, the action, what it would have done)
    ACTIONS = [
        ("ok", lambda screen: screen.press(u"OK"),
         lambda dialog: dialog.closed_by == [u"ok"]),
        ("dropdown", lambda screen: screen.pick(u"Pick:", B),
         lambda dialog: dialog.dropdown.SelectedIndex == 1),
        ("dropdown", lambda screen: screen.pick_index(u"Pick:", 1),
         lambda dialog: dialog.dropdown.SelectedIndex == 1),
        ("box", lambda screen: screen.type(u"Path:", u"x"),
         lambda dialog: dialog.box.Text == u"x"),
        ("ok", lambda screen: screen.key(u"Enter"),
         lambda dialog: dialog.closed_by == [u"ok"]),
        ("cancel", lambda screen: screen.key(u"Escape"),
         lambda dialog: dialog.closed_by == [u"cancel"]),
    ]

    def dialog(self):
        dialog = small_dialog([A, B])
        cancel = forms.Button(Text=u"Cancel")
        dialog.Content.AddRow(None, cancel)
        dialog.DefaultButton = dialog.ok
        dialog.AbortButton = cancel
        closed_by = []
        dialog.ok.Click += lambda s, a: closed_by.append(u"ok")
        cancel.Click += lambda s, a: (closed_by.append(u"cancel"),
                                      dialog.Close())
        dialog.__dict__.update(cancel=cancel, closed_by=closed_by)
        return dialog

    def run_action(self, disable, action):
        dialog = self.dialog()
        disable(dialog)
        returned = []
        with presented_to(lambda screen: returned.append(action(screen))):
            dialog.ShowModal(OWNER)
        return dialog, returned[0]

    def test_a_disabled_control_does_nothing_for_a_person(self):
        for name, action, done in self.ACTIONS:
            def disable(dialog, name=name):
                getattr(dialog, name).Enabled = False
            dialog, returned = self.run_action(disable, action)
            self.assertIs(returned, False, name)
            self.assertFalse(done(dialog), name)
            # the twin: enabled, the same action acts
            dialog, returned = self.run_action(lambda dialog: None, action)
            self.assertIs(returned, True, name)
            self.assertTrue(done(dialog), name)

    def test_a_disabled_layout_or_dialog_disables_what_it_holds(self):
        def nested(dialog):
            buttons = forms.DynamicLayout()
            button = forms.Button(Text=u"Nested")
            button.Click += lambda s, a: dialog.closed_by.append(u"nested")
            buttons.AddRow(button)
            dialog.Content.AddRow(None, buttons)
            buttons.Enabled = False
        for disable, action in [
                (nested, lambda screen: screen.press(u"Nested")),
                (lambda dialog: setattr(dialog.Content, "Enabled", False),
                 lambda screen: screen.press(u"OK")),
                (lambda dialog: setattr(dialog, "Enabled", False),
                 lambda screen: screen.type(u"Path:", u"x"))]:
            dialog, returned = self.run_action(disable, action)
            self.assertIs(returned, False)
            self.assertEqual((dialog.closed_by, dialog.box.Text), ([], u""))

    def test_code_still_clicks_a_disabled_button(self):
        dialog = self.dialog()
        dialog.ok.Enabled = False
        self.assertIsNone(forms.press_key(dialog, forms.ENTER))
        self.assertEqual(dialog.closed_by, [])
        dialog.ok.PerformClick()
        self.assertEqual(dialog.closed_by, [u"ok"])
        self.assertFalse(forms.usable(dialog, dialog.ok))
        self.assertTrue(forms.usable(dialog, dialog.cancel))


class VerticalAlignmentTest(unittest.TestCase):

    def test_label_alignment(self):
        label = forms.Label(Text=u"City:")
        self.assertIs(label.VerticalAlignment, forms.VerticalAlignment.Top)
        for name in ("Stretch", "Top", "Center", "Bottom"):
            value = getattr(forms.VerticalAlignment, name)
            label.VerticalAlignment = value
            self.assertIs(label.VerticalAlignment, value)
            self.assertEqual(str(value), name)
        for wrong in (u"Center", 1, None):
            self.assertRaises(TypeError, setattr, label, "VerticalAlignment",
                              wrong)
        self.assertRaises(AttributeError, getattr, forms.VerticalAlignment,
                          "Middle")
        self.assertRaises(TypeError, forms.VerticalAlignment, "Middle")
        self.assertRaises(AttributeError, setattr, forms.TextBox(),
                          "VerticalAlignment",
                          forms.VerticalAlignment.Center)


def watched_dialog(cancel_times=0):
    """A small dialog recording its Closing and Closed events; its Closing
    handler cancels the first `cancel_times` closings."""
    dialog = small_dialog([A])
    events = []

    def closing(sender, args):
        self_cancel = len([e for e in events if e == "closing"]) \
            < cancel_times
        events.append("closing")
        if self_cancel:
            args.Cancel = True

    dialog.Closing += closing
    dialog.Closed += lambda sender, args: events.append("closed")
    dialog.__dict__["events"] = events
    return dialog


class ClosingTest(unittest.TestCase):

    def test_person_closing_the_window(self):
        # (Closing handlers that cancel, closed, events, closed at the end)
        for cancels, first, events in [
                (0, True, ["closing", "closed"]),
                (1, False, ["closing", "closing", "closed"])]:
            dialog = watched_dialog(cancels)
            seen = []

            def user(screen):
                seen.append(screen.close_window())
                seen.append(screen.closed)
                if not seen[0]:  # still open: closing again works
                    seen.append(screen.close_window())

            with presented_to(user):
                dialog.ShowModal(OWNER)
            self.assertEqual(seen[:2], [first, first], cancels)
            self.assertEqual(dialog.events, events, cancels)
            self.assertTrue(dialog._closed, cancels)

    def test_close_in_code_raises_the_same_events(self):
        for cancels, closed, events in [(0, True, ["closing", "closed"]),
                                        (1, False, ["closing"])]:
            dialog = watched_dialog(cancels)
            with presented_to(lambda screen: screen.press(u"OK")):
                dialog.ShowModal(OWNER)
            self.assertEqual((dialog._closed, dialog.events),
                             (closed, events), cancels)
        # a dialog already closed closes no more
        dialog.Close()
        dialog.Close()
        self.assertEqual(dialog.events, ["closing", "closing", "closed"])

    def test_closing_args_and_a_window_not_shown(self):
        args = forms.CancelEventArgs()
        self.assertIs(args.Cancel, False)
        self.assertRaises(TypeError, setattr, args, "Cancel", 1)
        dialog = watched_dialog()
        self.assertFalse(forms.close_window(dialog))  # not shown
        self.assertEqual(dialog.events, [])
        self.assertRaises(AttributeError, setattr, dialog, "Closing", None)

    def test_a_method_named_like_the_toolkits_own_replaces_it(self):
        # The host's engine calls a subclass's OnClosing in place of the
        # toolkit's, with the toolkit's one argument.
        class HandlerNamedOnClosing(forms.Dialog):
            def __init__(self):
                self.Closing += self.OnClosing

            def OnClosing(self, sender, e):
                pass

        class Override(forms.Dialog):
            seen = []

            def OnClosing(self, e):
                self.seen.append(e)
                forms.Dialog.OnClosing(self, e)

        self.assertRaises(TypeError, HandlerNamedOnClosing().Close)
        dialog = Override()
        dialog.Close()
        self.assertEqual(len(Override.seen), 1)
        self.assertTrue(dialog._closed)

    def test_a_closed_window_takes_no_more_actions(self):
        dialog = watched_dialog()

        def user(screen):
            screen.close_window()
            self.assertRaises(ScreenError, screen.close_window)
            self.assertRaises(ScreenError, screen.press, u"OK")

        with presented_to(user):
            dialog.ShowModal(OWNER)
        self.assertEqual(dialog.events, ["closing", "closed"])


class DuringTest(unittest.TestCase):
    """A person acting while the command is busy: the action runs inside
    the command's Rhino.RhinoApp.Wait()."""

    def setUp(self):
        Rhino.MESSAGE_LOOP.reset()
        self.addCleanup(Rhino.MESSAGE_LOOP.reset)

    def busy_dialog(self, waits):
        """A dialog whose OK handler 'downloads': it calls Wait() `waits`
        times, stopping early once Cancel was pressed, Escape pressed (the
        abort button is Cancel) or the window closed."""
        dialog = small_dialog([A])
        dialog.ok.Click -= dialog.close
        cancel = forms.Button(Text=u"Cancel")
        dialog.Content.AddRow(None, cancel)
        dialog.AbortButton = cancel
        state = {"stop": None, "waits": 0}

        def stop(why):
            state["stop"] = state["stop"] or why

        cancel.Click += lambda s, a: stop("cancel")
        dialog.Closing += lambda s, a: stop("closing")

        def download(sender, args):
            dialog.ok.Enabled = False
            while state["waits"] < waits and not state["stop"]:
                Rhino.RhinoApp.Wait()
                state["waits"] += 1
            dialog.ok.Enabled = True

        dialog.ok.Click += download
        dialog.__dict__["state"] = state
        return dialog

    def test_actions_during_the_download(self):
        # (action, when, stopped by, waits done)
        cases = [
            (lambda s: s.press(u"Cancel"), {"after_waits": 3}, "cancel", 3),
            (lambda s: s.key(u"Escape"), {"after_waits": 2}, "cancel", 2),
            (lambda s: s.close_window(), {"after_seconds": 0}, "closing", 1),
            (lambda s: s.press(u"OK"), {"after_waits": 1}, None, 10),
            (lambda s: s.press(u"Cancel"), {"after_waits": 50}, None, 10),
        ]
        for action, when, stopped, waits in cases:
            Rhino.MESSAGE_LOOP.reset()
            dialog = self.busy_dialog(10)
            scheduled = []

            def user(screen):
                scheduled.append(screen.during(action, **when))
                screen.press(u"OK")

            with presented_to(user):
                dialog.ShowModal(OWNER)
            state = dialog.state
            self.assertEqual((state["stop"], state["waits"]),
                             (stopped, waits), when)
            self.assertEqual(Rhino.MESSAGE_LOOP.errors, [], when)
            self.assertEqual(len(Rhino.MESSAGE_LOOP.wait_times), waits)
            if waits == 10 and stopped is None and when["after_waits"] == 1:
                # OK is disabled during the download: the press did nothing
                self.assertIs(scheduled[0].result, False)
            self.assertEqual(scheduled[0].ran, when.get("after_waits") != 50)


class TextChangedTest(unittest.TestCase):
    """As measured on the toolkit's GTK backend (Eto.Forms 2.5.11): one
    TextChanged after each change of Text, seeing the new text; none when
    the text stays; a placeholder that is not the text."""

    # (text set, what the handler saw: the text at each TextChanged)
    STEPS = [(u"abc", [u"abc"]), (u"abc", []), (u"xyz", [u"xyz"]),
             (u"", [u""]), (None, []), ("b\xfcro", [u"b\xfcro"]),
             (u"b\xfcro", [])]

    def test_raised_once_per_change_of_the_text(self):
        box = forms.TextBox()
        seen = []
        box.TextChanged += lambda sender, args: seen.append(sender.Text)
        for text, expected in self.STEPS:
            del seen[:]
            box.Text = text
            self.assertEqual(seen, expected, repr(text))
        self.assertEqual(box.Text, u"b\xfcro")
        self.assertRaises(TypeError, setattr, box, "Text", 5)
        self.assertRaises(AttributeError, setattr, box, "TextChanged", None)

    def test_placeholder_is_not_the_text(self):
        box = forms.TextBox()
        seen = []
        box.TextChanged += lambda sender, args: seen.append(sender.Text)
        self.assertIsNone(box.PlaceholderText)
        box.PlaceholderText = u"Type"
        self.assertEqual((box.PlaceholderText, box.Text, seen),
                         (u"Type", u"", []))
        self.assertRaises(TypeError, setattr, box, "PlaceholderText", 5)
        # other text controls have none
        self.assertRaises(AttributeError, setattr, forms.Label(),
                          "PlaceholderText", u"x")

    def test_a_person_typing_in_a_row_of_several_controls(self):
        """A row holding a layout of its own (a search box, a drop-down and
        a hint): a person finds each control by the row's label and its
        kind, and Tab visits them in the layout's order."""
        dialog = small_dialog([A])
        dropdown = forms.DropDown()
        dropdown.DataStore = [A, B]
        search, hint = forms.TextBox(), forms.Label(Text=u"2 items")
        cell = forms.DynamicLayout()
        for control in (search, dropdown, hint):
            cell.AddRow(control)
        dialog.Content.AddRow(forms.Label(Text=u"Find:"), cell)

        def narrow(sender, args):
            dropdown.DataStore = [item for item in (A, B)
                                  if search.Text in item]
            hint.Text = u"%d items" % len(dropdown.DataStore)
        search.TextChanged += narrow
        seen = {}

        def user(screen):
            seen["controls"] = screen.controls(u"Find:")
            seen["order"] = screen.controls_in_order()
            seen["typed"] = screen.type(u"Find:", u"b")
            seen["after"] = (screen.choices(u"Find:"), screen.notes(u"Find:"))
            screen.pick(u"Find:", B)
            seen["chosen"] = screen.chosen(u"Find:")
            # the twin: a row of one control
            seen["path"] = (screen.controls(u"Path:"), screen.notes(u"Path:"))
            self.assertRaises(ScreenError, screen.choices, u"Path:")
            screen.press(u"OK")

        with presented_to(user):
            dialog.ShowModal(OWNER)
        self.assertEqual(seen["controls"], [search, dropdown, hint])
        self.assertEqual(seen["order"], [dialog.dropdown, dialog.box,
                                         dialog.ok, search, dropdown])
        self.assertTrue(seen["typed"])
        self.assertEqual(seen["after"], ([B], [u"1 items"]))
        self.assertEqual(seen["chosen"], B)
        self.assertEqual(seen["path"], ([dialog.box], []))


if __name__ == "__main__":
    unittest.main()
