#!/usr/bin/python3
"""The 5,000 vCards of mime_vcard_bench.cpp, read with python3-vobject: each card parsed, and of
each the name parts, the e-mail addresses and postal addresses with their types, the numbers, the
birthday, organisation, title, note, web page and related name taken out.

Prints the milliseconds per 5,000 cards and the cards per second (best of three runs)."""
import time

import vobject


def card(i):
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Family%d;Given%d;M;Dr.;\r\nFN:Dr. Given%d M Family%d\r\n"
            "EMAIL;TYPE=INTERNET,WORK:given%d@work.example\r\nEMAIL;TYPE=INTERNET,HOME:given%d@home.example\r\n"
            "ADR;TYPE=WORK:;Suite %d;%d Main St;Springfield;IL;627%02d;USA\r\n"
            "ADR;TYPE=HOME:;;%d Elm Road;Shelbyville;IL;627%02d;USA\r\n"
            "TEL;TYPE=WORK,VOICE:+1 555 %04d\r\nTEL;TYPE=HOME,VOICE:+1 556 %04d\r\nTEL;TYPE=CELL:+1 557 %04d\r\n"
            "BDAY:19%02d-%02d-%02d\r\nORG:Acme Corp;Unit %d\r\nTITLE:Engineer\\, grade %d\r\n"
            "NOTE:Met at the fair\\nCall back\r\nURL:https://example.org/~u%d\r\n"
            "item1.X-ABRELATEDNAMES:Boss %d\r\nitem1.X-ABLabel:_$!<Manager>!$_\r\nitem1.TEL:+1 558 %04d\r\n"
            "END:VCARD\r\n") % (i, i, i, i, i, i, i % 100, i, i % 100, i, i % 100, i % 10000, i % 10000, i % 10000,
                                40 + i % 50, 1 + i % 12, 1 + i % 28, i % 7, i % 9, i, i, i % 10000)


def read(text):
    c = vobject.readOne(text)
    n = c.n.value
    return ((n.family, n.given, n.additional, n.prefix),
            [(e.value, e.params.get('TYPE')) for e in c.contents.get('email', [])],
            [(a.value.street, a.value.city, a.value.code, a.params.get('TYPE')) for a in c.contents.get('adr', [])],
            [(t.value, t.params.get('TYPE'), t.group) for t in c.contents.get('tel', [])],
            c.bday.value, c.org.value, c.title.value, c.note.value, c.url.value,
            [(r.value, r.group) for r in c.contents.get('x-abrelatednames', [])])


cards = [card(i) for i in range(5000)]
assert read(cards[7])[0] == ('Family7', 'Given7', 'M', 'Dr.')
best = None
for _ in range(3):
    t0 = time.perf_counter()
    for text in cards:
        read(text)
    dt = time.perf_counter() - t0
    best = dt if best is None else min(best, dt)
print('python3-vobject: %.1f ms per 5,000 cards, %.0f cards/s, %d bytes' % (best * 1000, 5000 / best,
                                                                          sum(len(c) for c in cards)))
