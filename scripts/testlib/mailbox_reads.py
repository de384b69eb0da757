"""Every message of a mailbox read through IMAP4 and through POP3, for tests that compare the two
ways a message leaves the gateway. Neither read changes the mailbox (EXAMINE and BODY.PEEK; RSET).
`key` names each message from its raw text (its subject, say)."""
import imaplib
import poplib


def fetch_all(port, user, password, key, timeout):
    """{key(raw): (raw text, FETCH's RFC822.SIZE and BODYSTRUCTURE answer)} over IMAP4."""
    m = imaplib.IMAP4("127.0.0.1", port, timeout=timeout)
    try:
        m.login(user, password)
        typ, data = m.select("INBOX", readonly=True)
        assert typ == "OK", data
        out = {}
        for seq in range(1, int(data[0]) + 1):
            typ, data = m.fetch(str(seq), "BODY.PEEK[]")
            assert typ == "OK", data
            raw = data[0][1]
            typ, info = m.fetch(str(seq), "(RFC822.SIZE BODYSTRUCTURE)")
            assert typ == "OK", info
            out[key(raw)] = (raw, info[0].decode("utf-8", "replace"))
        return out
    finally:
        m.logout()


def retr_all(port, user, password, key, timeout):
    """{key(raw): raw text} over POP3."""
    p = poplib.POP3("127.0.0.1", port, timeout=timeout)
    try:
        p.user(user)
        p.pass_(password)
        out = {}
        for i in range(1, len(p.list()[1]) + 1):
            raw = b"\r\n".join(p.retr(i)[1]) + b"\r\n"
            out[key(raw)] = raw
        p.rset()
        return out
    finally:
        p.quit()
