"""cadaver driven as a person types at it, for the WebDAV script tests: on a pseudo-terminal, with
the user's password in a .netrc of a home folder of its own, each command sent at its prompt and
the server's certificate accepted when it asks."""
import os
import pty
import tempfile
import time


def run(tls_port, tmp, user, password, path, commands, scale=1.0, host="127.0.0.1", env=None):
    """cadaver as user at path on host:tls_port, typing each command at its prompt, then quit:
    the text it showed and its home folder (made below tmp). env: more environment variables."""
    home = tempfile.mkdtemp(dir=tmp)
    with open(os.path.join(home, ".netrc"), "w") as f:
        f.write("machine %s login %s password %s\n" % (host, user, password))
    os.chmod(os.path.join(home, ".netrc"), 0o600)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(home)
        os.execvpe("cadaver", ["cadaver", "https://%s:%d%s" % (host, tls_port, path)],
                   dict(os.environ, HOME=home, TERM="dumb", **(env or {})))
    out, sent, accepted = b"", 0, False
    prompt = b"dav:" + path.encode() + b"> "
    deadline = time.monotonic() + 300 * scale
    try:
        while time.monotonic() < deadline:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            out += data
            if b"(y/n)" in out and not accepted:
                os.write(fd, b"y\n")
                accepted = True
            if out.count(prompt) > sent:
                os.write(fd, (commands[sent] if sent < len(commands) else "quit").encode() + b"\n")
                sent += 1
    finally:
        os.waitpid(pid, 0)
        os.close(fd)
    return out.decode("utf-8", "replace"), home
