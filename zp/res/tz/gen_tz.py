#!/usr/bin/env python3
"""Writes the program's time-zone resources from the tz source that Debian's tzdata installs.

    python3 zp/res/tz/gen_tz.py [--tzdata /usr/share/zoneinfo/tzdata.zi]

Run it by hand when the tz rules change, then commit the files it writes:

    zp/res/tz/zones.txt         ZPTZ 100  Rule and Zone lines of the shipped zones, from 1995 on
    zp/res/tz/zonelist.txt      ZPTZ 99   name list "name=id;" (primary names, then aliases)
    zp/res/tz/displaynames.txt  STR  131  name list "(GMT+01:00) Berlin ...=id;"
    zp/res/timezones.zrs                  the resource source that carries them (and ZPTZ 98, the header)

Every alias is checked with zdump against its zone: both must have the same UTC offsets at every
change from 1995 to 2037, or the script stops.
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RES = os.path.dirname(HERE)

FIRST_YEAR = 1995          # zone lines that ended before this year are not shipped
FIXED_UTC_ID = 0x0ACE0000  # fixed-offset id of UTC

# The shipped zones: (sorting key, zone, display name). The id of a zone is
# sorting key << 16 | 1 << 8 | standard offset in quarter hours (low byte, signed).
ZONES = [
    (20, "Etc/GMT+12", "(GMT-12:00) International Date Line West"),
    (40, "Pacific/Pago_Pago", "(GMT-11:00) Midway Island, Samoa"),
    (60, "Pacific/Honolulu", "(GMT-10:00) Hawaii"),
    (80, "America/Anchorage", "(GMT-09:00) Alaska"),
    (100, "America/Los_Angeles", "(GMT-08:00) Pacific Time (US & Canada)"),
    (110, "America/Tijuana", "(GMT-08:00) Tijuana, Baja California"),
    (120, "America/Phoenix", "(GMT-07:00) Arizona"),
    (130, "America/Chihuahua", "(GMT-06:00) Chihuahua"),
    (140, "America/Denver", "(GMT-07:00) Mountain Time (US & Canada)"),
    (145, "America/Mazatlan", "(GMT-07:00) La Paz, Mazatlan"),
    (160, "America/Guatemala", "(GMT-06:00) Central America"),
    (170, "America/Chicago", "(GMT-06:00) Central Time (US & Canada)"),
    (180, "America/Mexico_City", "(GMT-06:00) Guadalajara, Mexico City, Monterrey"),
    (200, "America/Regina", "(GMT-06:00) Saskatchewan"),
    (220, "America/Bogota", "(GMT-05:00) Bogota, Lima, Quito"),
    (230, "America/New_York", "(GMT-05:00) Eastern Time (US & Canada)"),
    (240, "America/Indiana/Indianapolis", "(GMT-05:00) Indiana (East)"),
    (250, "America/Caracas", "(GMT-04:00) Caracas"),
    (260, "America/Halifax", "(GMT-04:00) Atlantic Time (Canada)"),
    (270, "America/La_Paz", "(GMT-04:00) La Paz"),
    (280, "America/Manaus", "(GMT-04:00) Manaus"),
    (290, "America/Santiago", "(GMT-04:00) Santiago"),
    (295, "America/Asuncion", "(GMT-03:00) Asuncion"),
    (300, "America/St_Johns", "(GMT-03:30) Newfoundland"),
    (310, "America/Sao_Paulo", "(GMT-03:00) Brasilia"),
    (320, "America/Argentina/Buenos_Aires", "(GMT-03:00) Buenos Aires"),
    (330, "America/Nuuk", "(GMT-02:00) Greenland"),
    (340, "America/Montevideo", "(GMT-03:00) Montevideo"),
    (350, "America/Noronha", "(GMT-02:00) Mid-Atlantic"),
    (360, "Atlantic/Azores", "(GMT-01:00) Azores"),
    (370, "Atlantic/Cape_Verde", "(GMT-01:00) Cape Verde Is."),
    (380, "Africa/Casablanca", "(GMT+01:00) Casablanca"),
    (390, "Europe/London", "(GMT) Greenwich Mean Time: Dublin, Edinburgh, Lisbon, London"),
    (400, "Atlantic/Reykjavik", "(GMT) Monrovia, Reykjavik"),
    (410, "Europe/Berlin", "(GMT+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna"),
    (420, "Europe/Budapest", "(GMT+01:00) Belgrade, Bratislava, Budapest, Ljubljana, Prague"),
    (430, "Europe/Paris", "(GMT+01:00) Brussels, Copenhagen, Madrid, Paris"),
    (440, "Europe/Warsaw", "(GMT+01:00) Sarajevo, Skopje, Warsaw, Zagreb"),
    (450, "Africa/Lagos", "(GMT+01:00) West Central Africa"),
    (460, "Asia/Amman", "(GMT+03:00) Amman"),
    (470, "Europe/Athens", "(GMT+02:00) Athens, Bucharest"),
    (475, "Europe/Istanbul", "(GMT+03:00) Istanbul"),
    (480, "Asia/Beirut", "(GMT+02:00) Beirut"),
    (490, "Africa/Cairo", "(GMT+02:00) Cairo"),
    (500, "Africa/Johannesburg", "(GMT+02:00) Harare, Pretoria"),
    (510, "Europe/Helsinki", "(GMT+02:00) Helsinki, Kyiv, Riga, Sofia, Tallinn, Vilnius"),
    (520, "Asia/Jerusalem", "(GMT+02:00) Jerusalem"),
    (530, "Europe/Minsk", "(GMT+03:00) Minsk"),
    (540, "Africa/Windhoek", "(GMT+02:00) Windhoek"),
    (550, "Asia/Baghdad", "(GMT+03:00) Baghdad"),
    (560, "Asia/Riyadh", "(GMT+03:00) Kuwait, Riyadh"),
    (570, "Europe/Moscow", "(GMT+03:00) Moscow, St. Petersburg"),
    (580, "Africa/Nairobi", "(GMT+03:00) Nairobi"),
    (590, "Asia/Tehran", "(GMT+03:30) Tehran"),
    (600, "Asia/Dubai", "(GMT+04:00) Abu Dhabi, Muscat"),
    (610, "Asia/Baku", "(GMT+04:00) Baku"),
    (620, "Asia/Tbilisi", "(GMT+04:00) Tbilisi"),
    (630, "Asia/Yerevan", "(GMT+04:00) Yerevan"),
    (640, "Asia/Kabul", "(GMT+04:30) Kabul"),
    (650, "Asia/Yekaterinburg", "(GMT+05:00) Ekaterinburg"),
    (660, "Asia/Karachi", "(GMT+05:00) Islamabad, Karachi"),
    (670, "Asia/Kolkata", "(GMT+05:30) Chennai, Kolkata, Mumbai, New Delhi"),
    (680, "Asia/Kathmandu", "(GMT+05:45) Kathmandu"),
    (690, "Asia/Dhaka", "(GMT+06:00) Dhaka"),
    (700, "Asia/Bangkok", "(GMT+07:00) Bangkok, Hanoi, Jakarta"),
    (710, "Asia/Shanghai", "(GMT+08:00) Beijing, Chongqing, Hong Kong, Urumqi"),
    (720, "Australia/Perth", "(GMT+08:00) Perth"),
    (730, "Asia/Tokyo", "(GMT+09:00) Osaka, Sapporo, Tokyo"),
    (740, "Australia/Adelaide", "(GMT+09:30) Adelaide"),
    (750, "Australia/Sydney", "(GMT+10:00) Canberra, Melbourne, Sydney"),
    (760, "Pacific/Auckland", "(GMT+12:00) Auckland, Wellington"),
]

UTC_NAMES = ["UTC", "GMT", "Etc/UTC", "Etc/GMT", "Etc/Universal", "Etc/Zulu", "Universal", "Zulu", "GMT0"]
UTC_DISPLAY = "(GMT) Coordinated Universal Time"

# Further names of the shipped zones (tz links and zones identical to them from 1995 on).
ALIASES = {
    "Pacific/Pago_Pago": ["Pacific/Samoa"],
    "Pacific/Honolulu": ["US/Hawaii"],
    "America/Anchorage": ["US/Alaska"],
    "America/Los_Angeles": ["US/Pacific", "PST8PDT"],
    "America/Tijuana": ["America/Ensenada", "Mexico/BajaNorte"],
    "America/Phoenix": ["US/Arizona", "MST"],
    "America/Denver": ["US/Mountain", "MST7MDT", "Navajo"],
    "America/Mazatlan": ["Mexico/BajaSur"],
    "America/Chicago": ["US/Central", "CST6CDT"],
    "America/Mexico_City": ["Mexico/General"],
    "America/Regina": ["Canada/Saskatchewan"],
    "America/New_York": ["US/Eastern", "EST5EDT"],
    "America/Indiana/Indianapolis": ["America/Indianapolis", "America/Fort_Wayne", "US/East-Indiana"],
    "America/Halifax": ["Canada/Atlantic"],
    "America/Manaus": ["Brazil/West"],
    "America/Santiago": ["Chile/Continental"],
    "America/St_Johns": ["Canada/Newfoundland"],
    "America/Sao_Paulo": ["Brazil/East"],
    "America/Argentina/Buenos_Aires": ["America/Buenos_Aires"],
    "America/Nuuk": ["America/Godthab"],
    "America/Noronha": ["Brazil/DeNoronha"],
    "Europe/London": ["GB", "GB-Eire", "Europe/Belfast", "Europe/Jersey", "Europe/Guernsey"],
    "Atlantic/Reykjavik": ["Iceland"],
    "Europe/Berlin": ["Europe/Amsterdam", "Europe/Rome", "Europe/Stockholm", "Europe/Vienna",
                      "Europe/Copenhagen", "Europe/Oslo", "Arctic/Longyearbyen", "Europe/Zurich"],
    "Europe/Budapest": ["Europe/Prague", "Europe/Bratislava", "Europe/Belgrade", "Europe/Ljubljana"],
    "Europe/Paris": ["Europe/Brussels", "Europe/Madrid", "CET"],
    "Europe/Warsaw": ["Poland", "Europe/Zagreb", "Europe/Sarajevo"],
    "Africa/Lagos": ["Africa/Kinshasa"],
    "Europe/Athens": ["EET"],
    "Europe/Istanbul": ["Asia/Istanbul", "Turkey"],
    "Africa/Cairo": ["Egypt"],
    "Africa/Johannesburg": ["Africa/Harare"],
    "Europe/Helsinki": ["Europe/Mariehamn"],
    "Asia/Jerusalem": ["Asia/Tel_Aviv", "Israel"],
    "Asia/Riyadh": ["Asia/Kuwait"],
    "Europe/Moscow": ["W-SU"],
    "Africa/Nairobi": ["Africa/Addis_Ababa"],
    "Asia/Tehran": ["Iran"],
    "Asia/Dubai": ["Asia/Muscat"],
    "Asia/Kolkata": ["Asia/Calcutta"],
    "Asia/Kathmandu": ["Asia/Katmandu"],
    "Asia/Dhaka": ["Asia/Dacca"],
    "Asia/Bangkok": ["Asia/Phnom_Penh"],
    "Asia/Shanghai": ["PRC", "Asia/Chongqing"],
    "Australia/Perth": ["Australia/West"],
    "Asia/Tokyo": ["Japan"],
    "Australia/Adelaide": ["Australia/South"],
    "Australia/Sydney": ["Australia/NSW", "Australia/Canberra"],
    "Pacific/Auckland": ["NZ", "Antarctica/McMurdo"],
}

MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"]
DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"]


def expand(word, names):
    """tz abbreviations are unambiguous prefixes, in any case."""
    hits = [n for n in names if n.lower().startswith(word.lower())]
    if len(hits) != 1:
        sys.exit("ambiguous or unknown name %r" % word)
    return hits[0]


def day_spec(on):
    m = re.fullmatch(r"last(\w+)", on)
    if m:
        return "last" + expand(m.group(1), DAYS)
    m = re.fullmatch(r"(\w+?)([<>]=?)(\d+)", on)
    if m:
        return expand(m.group(1), DAYS) + m.group(2) + m.group(3)
    if re.fullmatch(r"\d+", on):
        return on
    sys.exit("bad day %r" % on)


def hms(text, fields=3):
    """A tz time ([-]h[:m[:s]]) as the program's text: hours and minutes, and seconds when set."""
    sign = "-" if text.startswith("-") else ""
    parts = [int(p) for p in text.lstrip("-").split(":")] + [0, 0]
    h, m, s = parts[0], parts[1], parts[2]
    if fields == 2 and s:
        sys.exit("seconds in a rule time %r" % text)
    out = "%s%d:%d" % (sign, h, m)
    if s and fields == 3:
        out += ":%d" % s
    return out


def at_time(text):
    m = re.fullmatch(r"(-?[\d:]+)([wsugz]?)", text)
    if not m:
        sys.exit("bad time %r" % text)
    return hms(m.group(1), 2) + m.group(2)


def parse_tzdata(path):
    version = None
    rules, zones, links = {}, {}, {}
    current = None
    with open(path) as f:
        for line in f:
            if line.startswith("# version"):
                version = line.split()[2]
            line = line.split("#", 1)[0].rstrip("\n")
            if not line.strip():
                continue
            w = line.split()
            if w[0] == "R":
                rules.setdefault(w[1], []).append(w[2:])
                current = None
            elif w[0] == "Z":
                current = w[1]
                zones[current] = [w[2:]]
            elif w[0] == "L":
                links[w[2]] = w[1]
                current = None
            else:
                zones[current].append(w)
    return version, rules, zones, links


def rule_years(r):
    frm = int(r[0]) if r[0] not in ("mi", "min") else 0
    to = r[1]
    if to in ("o", "only"):
        end = frm
    elif to in ("ma", "max"):
        end = 9999
    else:
        end = int(to)
    return frm, end


def zone_fields(z):
    """GMTOFF RULES FORMAT [UNTIL ...] of one zone line, the UNTIL in the program's words."""
    gmtoff, rule, fmt = z[0], z[1], z[2]
    until = z[3:]
    out = [hms(gmtoff), hms(rule) if re.fullmatch(r"-?\d[\d:]*", rule) else rule, fmt]
    if until:
        out.append(until[0])
        if len(until) > 1:
            out.append(expand(until[1], MONTHS))
        if len(until) > 2:
            out.append(day_spec(until[2]))
        if len(until) > 3:
            m = re.fullmatch(r"(-?[\d:]+)([wsugz]?)", until[3])
            t = m.group(1)
            parts = t.split(":") + ["0", "0"]
            out.append("%s:%s:%s" % (int(parts[0]), int(parts[1]), int(parts[2])))
            if m.group(2):
                out.append(m.group(2))
    return out


def zdump_offsets(name):
    """The UTC offset changes of a zone from 1995 to 2037 as zdump reports them."""
    out = subprocess.run(["zdump", "-v", "-c", "1995,2038", name], capture_output=True, text=True,
                         check=True).stdout
    changes = []
    last = None
    for line in out.splitlines():
        m = re.search(r" UT = .* gmtoff=(-?\d+)", line)
        if m:
            off = int(m.group(1))
            ut = line.split(" UT = ")[0].split(None, 1)[1]
            if off != last:
                changes.append((ut, off))
                last = off
    return changes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tzdata", default="/usr/share/zoneinfo/tzdata.zi")
    args = ap.parse_args()
    version, rules, zones, links = parse_tzdata(args.tzdata)
    m = re.fullmatch(r"(\d{4})([a-z])", version)
    data_version = int(m.group(1)) * 100 + ord(m.group(2)) - ord("a") + 1

    names = [z for _, z, _ in ZONES]
    if len(set(names)) != len(names) or len(names) != 71:
        sys.exit("the zone list needs 71 distinct zones, has %d" % len(set(names)))

    # Zone lines in force from 1995 on, and the rules they use.
    zone_text, used_rules = [], []
    ids = {}
    for key, name, _ in ZONES:
        lines = [z for z in zones[name] if len(z) < 4 or int(z[3]) >= FIRST_YEAR]
        std = lines[-1][0]
        sign = -1 if std.startswith("-") else 1
        p = [int(x) for x in std.lstrip("-").split(":")] + [0, 0]
        quarters = sign * (p[0] * 3600 + p[1] * 60) // 900
        ids[name] = key << 16 | 1 << 8 | (quarters & 0xFF)
        for i, z in enumerate(lines):
            f = zone_fields(z)
            zone_text.append(("Zone\t%s\t" % name if i == 0 else "\t\t\t") + "\t".join(f))
            if not re.fullmatch(r"-|-?\d[\d:]*", z[1]) and z[1] not in used_rules:
                used_rules.append(z[1])

    rule_text = []
    for rname in sorted(used_rules):
        rs = rules[rname]
        older = [rule_years(r)[1] for r in rs if rule_years(r)[1] < FIRST_YEAR - 1]
        last_old = max(older) if older else None
        for r in rs:
            frm, end = rule_years(r)
            if end < FIRST_YEAR - 1 and end != last_old:
                continue
            to = "only" if r[1] in ("o", "only") else ("max" if r[1] in ("ma", "max") else r[1])
            frm_text = "min" if r[0] in ("mi", "min") else r[0]
            rule_text.append("\t".join(["Rule", rname, frm_text, to, r[2], expand(r[3], MONTHS),
                                        day_spec(r[4]), at_time(r[5]), hms(r[6], 2), r[7]]))

    # Zone list: primary names in zone order, UTC, then the aliases.
    entries = [(name, ids[name]) for name in names]
    entries += [(n, FIXED_UTC_ID) for n in UTC_NAMES]
    for name in names:
        for alias in ALIASES.get(name, []):
            if alias not in zones and alias not in links:
                sys.exit("alias %s is not a tz name" % alias)
            if zdump_offsets(alias) != zdump_offsets(name):
                sys.exit("alias %s differs from %s since %d" % (alias, name, FIRST_YEAR))
            entries.append((alias, ids[name]))
    seen = set()
    for n, _ in entries:
        if n in seen:
            sys.exit("name %s listed twice" % n)
        seen.add(n)
    if len(entries) != 161:
        sys.exit("the zone list needs 161 names, has %d" % len(entries))

    with open(os.path.join(HERE, "zones.txt"), "w", newline="") as f:
        f.write("\r\n".join(rule_text + zone_text) + "\r\n")
    with open(os.path.join(HERE, "zonelist.txt"), "w", newline="") as f:
        f.write("".join("\t%s=%d;\r\n" % e for e in entries))
    display = [(d, ids[z]) for _, z, d in ZONES] + [(UTC_DISPLAY, FIXED_UTC_ID)]
    display.sort(key=lambda e: (e[1] == FIXED_UTC_ID and 390 or e[1] >> 16))
    with open(os.path.join(HERE, "displaynames.txt"), "w", newline="") as f:
        f.write("".join("%s=%d;" % e for e in display))
    with open(os.path.join(RES, "timezones.zrs"), "w") as f:
        f.write("# Time-zone data. Written by zp/res/tz/gen_tz.py from tzdata %s (%s);\n"
                "# run that script again when the tz rules change.\n\n" % (version, args.tzdata))
        f.write("resource 'ZPTZ' 98 \"Header\" {\n    u32 0xBAADF00D 1 %d    # magic, format, data version\n}\n\n"
                % data_version)
        f.write("resource 'ZPTZ' 99 \"Zone list\" {\n    file \"tz/zonelist.txt\"\n}\n\n")
        f.write("resource 'ZPTZ' 100 \"Zone data\" {\n    file \"tz/zones.txt\"\n}\n\n")
        f.write("resource 'STR ' 131 \"Time zone display names\" {\n"
                "    u8 0                  # length byte, not consulted: the text runs to the end\n"
                "    file \"tz/displaynames.txt\"\n}\n")
    print("tzdata %s: %d rule lines under %d names, %d zones, %d zone lines, %d names, %d ids"
          % (version, len(rule_text), len(used_rules), len(ZONES), len(zone_text), len(entries),
             len(set(i for _, i in entries))))


if __name__ == "__main__":
    main()
