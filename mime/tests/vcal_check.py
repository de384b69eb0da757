#!/usr/bin/python3
"""Reads calendar and contact texts written by the gateway with independent parsers.

  vcal_check.py parse FILE...   every file must parse with icalendar and vobject; prints
                                "ok NAME COMPONENTS" per file or "bad NAME reason"
  vcal_check.py object FILE...  every file must be a calendar object a server stores: radicale's
                                check accepts it, without METHOD each VEVENT has a DTSTART, a
                                VTODO's DURATION comes with DTSTART and without DUE;
                                prints "ok NAME" or "bad NAME reason"
  vcal_check.py vcard FILE...   every file must parse with vobject as vCards; prints "ok NAME FN"
  vcal_check.py invite FILE     FILE is a whole message: prints the content type of every part in
                                order, then for the text/calendar part (icalendar) its METHOD and
                                one line per ATTENDEE: "address CUTYPE PARTSTAT RSVP" ("-" for a
                                missing parameter)
  vcal_check.py expand IN OUT   IN: lines "id r0 r1 FILE" (r0, r1 local seconds since 1904 of the
                                event's zone); OUT: "id start" per occurrence, local seconds
"""
import datetime
import sys
import zoneinfo

EPOCH = datetime.datetime(1904, 1, 1)


def parse(paths):
    import icalendar
    import vobject
    for p in paths:
        data = open(p, 'rb').read()
        try:
            cal = icalendar.Calendar.from_ical(data)
            comps = sorted({c.name for c in cal.walk()})
            vobject.readOne(data.decode('utf-8'))
            print('ok', p, ','.join(comps))
        except Exception as e:  # noqa: BLE001 - every failure is reported to the test
            print('bad', p, repr(e).replace('\n', ' '))


def calendar_object(paths):
    import vobject
    import radicale.item
    for p in paths:
        text = open(p, 'rb').read().decode('utf-8')
        try:
            cal = vobject.readOne(text)
            radicale.item.check_and_sanitize_items([cal], tag='VCALENDAR')
            if 'method' not in cal.contents:
                for ev in cal.contents.get('vevent', []):
                    if 'dtstart' not in ev.contents:
                        raise ValueError('VEVENT without DTSTART')
            for todo in cal.contents.get('vtodo', []):
                if 'duration' in todo.contents and ('dtstart' not in todo.contents or 'due' in todo.contents):
                    raise ValueError('VTODO with DURATION but no DTSTART, or with DUE')
            print('ok', p)
        except Exception as e:  # noqa: BLE001
            print('bad', p, repr(e).replace('\n', ' '))


def vcard(paths):
    import vobject
    for p in paths:
        text = open(p, 'rb').read().decode('utf-8')
        try:
            card = vobject.readOne(text)
            print('ok', p, card.fn.value.replace(' ', '_') if hasattr(card, 'fn') else '-')
        except Exception as e:  # noqa: BLE001
            print('bad', p, repr(e).replace('\n', ' '))


def expand(inp, outp):
    import icalendar
    from dateutil import rrule
    with open(inp) as f, open(outp, 'w') as out:
        for line in f:
            ident, r0, r1, path = line.split()
            cal = icalendar.Calendar.from_ical(open(path, 'rb').read())
            ev = next(c for c in cal.walk() if c.name == 'VEVENT')
            start = ev.decoded('DTSTART')
            tzid = ev['DTSTART'].params.get('TZID')
            zone = zoneinfo.ZoneInfo(tzid)
            start = start.replace(tzinfo=zone)
            lo = (EPOCH + datetime.timedelta(seconds=int(r0))).replace(tzinfo=zone)
            hi = (EPOCH + datetime.timedelta(seconds=int(r1))).replace(tzinfo=zone)
            if 'RRULE' not in ev:
                times = [start] if lo <= start < hi else []
            else:
                rule = ev['RRULE'].to_ical().decode()
                times = rrule.rrulestr(rule, dtstart=start).between(lo, hi, inc=True)
                times = [t for t in times if t < hi]
            for t in times:
                local = t.replace(tzinfo=None)
                out.write('%s %d\n' % (ident, int((local - EPOCH).total_seconds())))


def invite(path):
    import email
    import icalendar
    from email import policy
    msg = email.message_from_bytes(open(path, 'rb').read(), policy=policy.default)
    print(' '.join(p.get_content_type() for p in msg.walk()))
    for part in msg.walk():
        if part.get_content_type() != 'text/calendar':
            continue
        cal = icalendar.Calendar.from_ical(part.get_content())
        print('METHOD', cal['METHOD'])
        for ev in cal.walk('VEVENT'):
            attendees = ev.get('ATTENDEE', [])
            if not isinstance(attendees, list):
                attendees = [attendees]
            for a in attendees:
                print(str(a)[len('mailto:'):] if str(a).lower().startswith('mailto:') else str(a),
                      *(a.params.get(k, '-') for k in ('CUTYPE', 'PARTSTAT', 'RSVP')))


if __name__ == '__main__':
    mode = sys.argv[1]
    if mode == 'parse':
        parse(sys.argv[2:])
    elif mode == 'object':
        calendar_object(sys.argv[2:])
    elif mode == 'vcard':
        vcard(sys.argv[2:])
    elif mode == 'invite':
        invite(sys.argv[2])
    else:
        expand(sys.argv[2], sys.argv[3])
