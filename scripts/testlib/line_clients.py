"""Clients of the line protocols' gateway tests: a TLS context that checks as mail clients do, a
library client (imaplib, poplib, ...) connecting from another loopback address, and a plain socket
that reads whole lines as text."""
import socket
import ssl

import gateway_harness as harness


def verifying(ca):
    """A client's TLS context that trusts the seed's certificate authority alone and checks the
    host name, as mail clients do."""
    return ssl.create_default_context(cafile=ca)


def from_source(client_class, timeout):
    """client_class (imaplib.IMAP4, poplib.POP3, ...) connecting from another loopback address
    (strikes count per address): made as cls(source, port)."""

    class FromSource(client_class):
        def __init__(self, source, port):
            self.source = source
            super().__init__("127.0.0.1", port, timeout=timeout)

        def _create_socket(self, timeout):
            return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))

    FromSource.__name__ = "From" + client_class.__name__
    return FromSource


class TextLines(harness.LineClient):
    """A plain client socket that reads whole lines as text and sends bytes as given."""

    def line(self):
        return super().line().decode("latin-1")

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def until(self, tag):
        """The lines up to and with the tagged reply of tag."""
        lines = []
        while True:
            l = self.line()
            lines.append(l)
            if l.startswith(tag + " "):
                return lines

    def multi(self):
        """The lines of a multi-line reply up to its "." line (not included), dots undone."""
        lines = []
        while True:
            l = self.line()
            if l == ".":
                return lines
            lines.append(l[1:] if l.startswith(".") else l)
