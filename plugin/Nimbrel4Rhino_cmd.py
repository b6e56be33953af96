# Placeholder until the command is written.
__commandname__ = "Nimbrel4Rhino"


def RunCommand(is_interactive):
    return 0


if __name__ == "__main__":
    RunCommand(True)
