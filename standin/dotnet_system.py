"""Stand-in for the few .NET types the command's platform copier uses on the
host's engine, for an engine that has no .NET (jython): `System` (byte
arrays, the Latin-1 code page, FileStream, the exceptions the engine
converts) and `TlsStream(sock)`, the engine's TLS stream over a connected
socket. Each behaves as .NET documents it: Stream.Read fills at most
`count` bytes, may return fewer than asked (whatever the socket hands
over), returns 0 at the end of the stream and raises IOException when the
connection fails; FileStream writes through a buffer, and a disposed
stream raises ObjectDisposedException. Exceptions that the host's engine
shows to Python code as IOError are IOError here too."""

import errno
import os

__all__ = ["System", "TlsStream"]


class Exception_(Exception):
    """System.Exception."""

    def __init__(self, message=""):
        Exception.__init__(self, message)
        self.Message = message


class SystemException(Exception_):
    pass


class ArgumentException(SystemException):
    pass


class InvalidOperationException(SystemException):
    pass


class ObjectDisposedException(InvalidOperationException):
    def __init__(self, name):
        InvalidOperationException.__init__(
            self, "Cannot access a disposed object.\nObject name: '%s'."
            % name)


def hresult(value):
    """An HResult as .NET holds it, a signed 32-bit number."""
    value &= 0xffffffff
    return value - (1 << 32) if value & 0x80000000 else value


# COR_E_IO, an IOException's own HResult; a Windows error code as an
# HResult (FACILITY_WIN32); those of a full disk.
COR_E_IO = hresult(0x80131620)


def win32_hresult(code):
    return hresult(0x80070000 | code)


ERROR_HANDLE_DISK_FULL = win32_hresult(39)  # Mono's, for ENOSPC
ERROR_DISK_FULL = win32_hresult(112)  # Windows'


class IOException(IOError, SystemException):
    """System.IO.IOException; the engine shows it to Python code as an
    IOError, whose errno is the Windows error code when the HResult holds
    one ("[Errno 112] There is not enough space on the disk.")."""

    def __init__(self, message="", hresult=COR_E_IO):
        if hresult & 0xffff0000 == win32_hresult(0) & 0xffff0000:
            IOError.__init__(self, hresult & 0xffff, message)
        else:
            IOError.__init__(self, message)
        self.Message = message
        self.HResult = hresult


class FileNotFoundException(IOException):
    pass


class DirectoryNotFoundException(IOException):
    pass


class SocketError(object):
    """System.Net.Sockets.SocketError (the members the copier names)."""
    InvalidArgument = 10022
    NotConnected = 10057
    TimedOut = 10060


SOCKET_MESSAGES = {
    SocketError.InvalidArgument: "Invalid argument",
    SocketError.NotConnected: "The socket is not connected",
    SocketError.TimedOut: "Connection timed out",
}


class SocketException(SystemException):
    def __init__(self, code):
        SystemException.__init__(self, SOCKET_MESSAGES.get(code, "Socket "
                                                           "error %d" % code))
        self.SocketErrorCode = code
        self.ErrorCode = code


class Byte(object):
    """System.Byte, as a type handed to Array.CreateInstance."""


class ByteArray(object):
    """A .NET byte[]: fixed length, items 0-255."""

    def __init__(self, length_or_data):
        self.data = bytearray(length_or_data)
        self.Length = len(self.data)

    def __len__(self):
        return self.Length

    def __getitem__(self, index):
        return self.data[index]


class Array(object):
    @staticmethod
    def CreateInstance(kind, length):
        if kind is not Byte:
            raise ArgumentException("only byte arrays are stood in for")
        return ByteArray(length)


def check_range(buffer, offset, count):
    if offset < 0 or count < 0:
        raise ArgumentException("Non-negative number required.")
    if offset + count > buffer.Length:
        raise ArgumentException("Offset and length were out of bounds for "
                                "the array")


class Latin1Encoding(object):
    """Code page 28591: each character U+0000-U+00FF is the byte of that
    value; any other character becomes "?"."""

    def GetBytes(self, text):
        out = bytearray(len(text))
        for index, character in enumerate(text):
            value = ord(character)
            out[index] = value if value < 256 else ord("?")
        return ByteArray(out)


class Encoding(object):
    @staticmethod
    def GetEncoding(code_page):
        if code_page != 28591:
            raise ArgumentException("only code page 28591 is stood in for")
        return Latin1Encoding()


class FileMode(object):
    CreateNew, Create, Open, OpenOrCreate, Truncate, Append = range(1, 7)


class FileAccess(object):
    Read, Write, ReadWrite = 1, 2, 3


class FileShare(object):
    None_, Read, Write, ReadWrite = 0, 1, 2, 3


def io_error(error, path):
    """The .NET exception for an OSError/IOError of the file system."""
    if error.errno == errno.ENOENT:
        if os.path.isdir(os.path.dirname(path) or "."):
            return FileNotFoundException("Could not find file \"%s\"" % path)
        return DirectoryNotFoundException("Could not find a part of the "
                                          "path \"%s\"." % path)
    # (jython gives a full disk's error without its number)
    if error.errno == errno.ENOSPC or \
            error.args == (os.strerror(errno.ENOSPC),):
        return IOException("Disk full. Path %s" % path,
                           ERROR_HANDLE_DISK_FULL)
    return IOException("%s: \"%s\"" % (error.strerror, path))


class FileStream(object):
    """System.IO.FileStream(path, mode, access, share, bufferSize), for
    writing: Write(array, offset, count) gathers bytes in its buffer and
    writes them when it is full (or at once, for a write larger than the
    buffer); Flush writes what it holds; Dispose flushes and closes, and
    may be called again."""

    def __init__(self, path, mode, access, share=FileShare.Read,
                 bufferSize=4096):
        if access != FileAccess.Write:
            raise ArgumentException("only writing is stood in for")
        if mode == FileMode.Truncate and not os.path.isfile(path):
            raise io_error(OSError(errno.ENOENT, "No such file"), path)
        flags = {FileMode.CreateNew: "xb", FileMode.Create: "wb",
                 FileMode.Truncate: "wb"}.get(mode)
        if flags is None:
            raise ArgumentException("file mode %r is not stood in for"
                                    % (mode,))
        if flags == "xb":
            if os.path.lexists(path):
                raise IOException("The file \"%s\" already exists." % path)
            flags = "wb"
        try:
            self.file = open(path, flags)
        except EnvironmentError as error:
            raise io_error(error, path)
        self.path = path
        self.size = max(1, bufferSize)
        self.held = bytearray()
        self.disposed = False

    def check_open(self):
        if self.disposed:
            raise ObjectDisposedException("FileStream")

    def write_out(self, data):
        try:
            self.file.write(bytes(data))
        except EnvironmentError as error:
            raise io_error(error, self.path)

    def Write(self, buffer, offset, count):
        self.check_open()
        check_range(buffer, offset, count)
        data = buffer.data[offset:offset + count]
        if len(self.held) + len(data) > self.size:
            self.Flush()
        if len(data) >= self.size:
            self.write_out(data)
        else:
            self.held += data

    def Flush(self):
        self.check_open()
        if self.held:
            held, self.held = self.held, bytearray()
            self.write_out(held)
        try:
            self.file.flush()
        except EnvironmentError as error:
            raise io_error(error, self.path)

    def Dispose(self):
        if self.disposed:
            return
        try:
            self.Flush()
        finally:
            self.disposed = True
            self.file.close()


class TlsStream(object):
    """The engine's TLS stream over a connected socket: Read(buffer,
    offset, count) hands over at most `count` bytes, as many as one read
    of the socket gives, 0 at the end of the stream; a failing socket
    raises IOException, as the .NET stream wraps its socket's errors."""

    def __init__(self, sock):
        self.sock = sock
        self.CanRead = True

    def Read(self, buffer, offset, count):
        check_range(buffer, offset, count)
        if count == 0:
            return 0
        try:
            data = self.sock.recv(count) or b""
        except EnvironmentError as error:
            raise IOException("Unable to read data from the transport "
                              "connection: %s." % (error,))
        if len(data) > count:
            raise AssertionError("the socket gave more than was asked")
        buffer.data[offset:offset + len(data)] = bytearray(data)
        return len(data)


class Namespace(object):
    def __init__(self, **members):
        self.__dict__.update(members)


System = Namespace(
    Exception=Exception_, SystemException=SystemException,
    ArgumentException=ArgumentException,
    InvalidOperationException=InvalidOperationException,
    ObjectDisposedException=ObjectDisposedException,
    Array=Array, Byte=Byte,
    IO=Namespace(IOException=IOException, FileStream=FileStream,
                 FileMode=FileMode, FileAccess=FileAccess,
                 FileShare=FileShare,
                 FileNotFoundException=FileNotFoundException,
                 DirectoryNotFoundException=DirectoryNotFoundException),
    Net=Namespace(Sockets=Namespace(SocketException=SocketException,
                                    SocketError=SocketError)),
    Text=Namespace(Encoding=Encoding))
