"""Writes calendar and vCard text with python3-icalendar / python3-vobject, and beside it what
those libraries themselves read back from their objects, for the parser tests to compare.

usage: vparse_fixtures.py ical|vcard TEXT_OUT EXPECT_OUT
Each expectation line holds hex fields: group name value, then parameter name and value pairs.
Line breaks inside values are given as CR, the parsers' internal line end."""
import datetime
import sys


def hx(s):
    return s.encode("utf-8").hex() or "-"


LONG = "".join(chr(ord("a") + i % 26) for i in range(10000))


def ical(out, exp):
    import icalendar

    cal = icalendar.Calendar()
    cal.add("prodid", "-//zr tests//fixtures//EN")
    cal.add("version", "2.0")
    cal.add("method", "REQUEST")
    ev = icalendar.Event()
    ev.add("uid", "uid-1@example.com")
    ev.add("summary", 'Semi; comma, back\\slash "quotes" : colon')
    ev.add("description", "line one\nline two\n" + LONG)
    ev.add("location", "Salle \u00e9t\u00e9 \u2013 3")
    ev.add("dtstart", datetime.datetime(2026, 12, 13, 9, 30, 0))
    ev.add("dtend", datetime.datetime(2026, 12, 13, 10, 0, 0))
    ev.add("sequence", 2)
    for i, (cn, extra) in enumerate([("Doe, John", {}), ("Room: Blue", {"CUTYPE": "ROOM"}),
                                     ("Ann", {"ROLE": "CHAIR", "PARTSTAT": "ACCEPTED"})]):
        a = icalendar.vCalAddress("mailto:p%d@example.com" % i)
        a.params["CN"] = icalendar.vText(cn)
        for k, v in extra.items():
            a.params[k] = icalendar.vText(v)
        ev.add("attendee", a, encode=0)
    ev.add("x-zr-note", "extension, kept")
    alarm = icalendar.Alarm()
    alarm.add("action", "DISPLAY")
    alarm.add("description", "Reminder")
    alarm.add("trigger", datetime.timedelta(minutes=-15))
    ev.add_component(alarm)
    cal.add_component(ev)
    todo = icalendar.Todo()
    todo.add("uid", "todo-1")
    todo.add("summary", "After the event")
    cal.add_component(todo)
    with open(out, "wb") as f:
        f.write(cal.to_ical())
    lines = []

    def walk(comp, path):
        path = (path + "." if path else "") + comp.name
        for name, obj in comp.property_items(recursive=False, sorted=True):
            if name in ("BEGIN", "END"):
                continue
            # The library's own reading of the property: text and addresses as their str().
            if isinstance(obj, (icalendar.vText, icalendar.vCalAddress)):
                text = str(obj)
            else:
                text = obj.to_ical().decode()
            text = text.replace("\r\n", "\r").replace("\n", "\r")
            fields = [hx(path), hx(name), hx(text)]
            # Parameters in the order the library writes them (sorted by name).
            for k, pv in sorted((getattr(obj, "params", {}) or {}).items()):
                fields += [hx(k), hx(str(pv))]
            lines.append(" ".join(fields))
        for sub in comp.subcomponents:
            walk(sub, path)

    walk(cal, "")
    with open(exp, "w") as f:
        f.write("\n".join(lines) + "\n")


def vcard(out, exp):
    import vobject

    v = vobject.vCard()
    v.add("n").value = vobject.vcard.Name(family="Doe", given="John")
    v.add("fn").value = "John Doe, Jr; the second"
    tel = v.add("tel")
    tel.value = "+1 555 123"
    tel.type_param = "WORK"
    mail = v.add("email")
    mail.value = "john@example.com"
    mail.group = "item1"
    v.add("note").value = "first line\nsecond: line \\ with backslash\n" + LONG
    v.add("x-zr-tag").value = "tagged"
    with open(out, "w", newline="") as f:
        f.write(v.serialize())
    lines = []
    for child in v.getChildren():
        if child.name in ("N", "VERSION"):
            continue
        text = str(child.value).replace("\r\n", "\r").replace("\n", "\r")
        fields = [hx(child.group or ""), hx(child.name), hx(text)]
        for k, vals in child.params.items():
            fields += [hx(k), hx(",".join(vals))]
        lines.append(" ".join(fields))
    with open(exp, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    {"ical": ical, "vcard": vcard}[sys.argv[1]](sys.argv[2], sys.argv[3])
