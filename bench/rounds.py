"""The one loop that times a figure against its floor: the two alternate,
and which of them goes first swaps every round, so that neither always runs
on a machine the other has just warmed (or disturbed).

In the Python 2/3 subset: python3 runs it for the installer's figures, the
engine (Jython) for the dialog and download figures.
"""

import time


def alternate(first, second, min_rounds, max_rounds=None, budget=None,
              clock=time.time):
    """Calls `first()` and `second()` once a round, in alternating order;
    returns the two lists of what they returned. At least `min_rounds`
    rounds; more, up to `max_rounds`, while fewer than `budget` seconds (by
    `clock`) have passed since the start."""
    if max_rounds is None:
        max_rounds = min_rounds
    a, b = [], []
    started = clock()
    while len(a) < max_rounds and (
            len(a) < min_rounds
            or (budget is not None and clock() - started < budget)):
        if len(a) % 2 == 0:
            a.append(first())
            b.append(second())
        else:
            b.append(second())
            a.append(first())
    return a, b
