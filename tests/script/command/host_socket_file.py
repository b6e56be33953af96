"""The host engine's socket file, as it reads lines: a seam that makes
this engine's socket file fail the way the host's does (on the host's
engine itself it stands in for the engine's own buffer, which fails alike,
so that the lines asked of it can be counted).

The socket file (`socket._fileobject`) buffers what it has read in a
string buffer and reads lines through that buffer's readline. On the host
that readline raises IndexError when the buffered data ends in a CR (it
looks for an LF after it by the read position, past the end), and ends a
line at a lone CR. httplib reads every status line, header line and
chunk-size line through the socket file, so an ordinary answer fails
there whenever a network read ends between a CR and its LF. Inside
`host_readline()` the socket file's buffer reads lines as the host's."""

import StringIO
import socket
import sys

from command_support import patched


class HostStringIO(StringIO.StringIO):
    """A string buffer whose readline reads as the host engine's; it
    counts the lines asked of it in `lines_asked`."""
    lines_asked = 0

    def readline(self, size=-1):
        HostStringIO.lines_asked += 1
        if self.closed:
            raise ValueError("I/O operation on closed file")
        if self.buflist:
            self.buf += "".join(self.buflist)
            self.buflist = []
        end = len(self.buf)
        if size is not None and size >= 0:
            end = min(end, self.pos + size)
        i = self.pos
        while i < end:
            character = self.buf[i]
            i += 1
            if character == "\n":
                break
            if character == "\r":
                if i == len(self.buf):
                    raise IndexError("Index was outside the bounds of the "
                                     "array.")
                if self.buf[i] == "\n" and i < end:
                    i += 1
                break
        line = self.buf[self.pos:i]
        self.pos = i
        return line


class host_readline(patched):
    """Within a with block, every new socket file buffers its reads in a
    HostStringIO."""

    def __init__(self):
        # The module whose socket file buffers reads in its StringIO:
        # jython's _socket, the socket module of CPython's library (the
        # host's engine's).
        patched.__init__(self, sys.modules[socket._fileobject.__module__],
                         "StringIO", HostStringIO)

    def __enter__(self):
        HostStringIO.lines_asked = 0
        return patched.__enter__(self)
