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

# The Windows standard-time zone names that calendar data and clients send, in the order they are
# searched, with the zone id each stands for; an id of 0 means "not found". These ids are stored in
# calendar data, so they are part of the format and never change. Each id stands for the tz zone
# that ICU maps the first Windows name carrying it to (later names with the same id share it).
# The ids follow the pattern sorting key << 16 | rule-set class << 8 | standard offset in quarter
# hours (low byte, signed), except where noted under IRREGULAR_IDS.
WINDOWS_ZONES = [
    ("Samoa Standard Time", 2621908), ("Hawaiian Standard Time", 3932632),
    ("Alaskan Standard Time", 5243612), ("Pacific Standard Time (Mexico)", 6689248),
    ("Pacific Standard Time", 6554336), ("US Mountain Standard Time", 7864804),
    ("Mountain Standard Time (Mexico)", 7864804), ("Mountain Standard Time", 9175780),
    ("Central Standard Time", 10486504), ("Central Standard Time (Mexico)", 11801064),
    ("Canada Central Standard Time", 13107688), ("SA Pacific Standard Time", 14418412),
    ("Eastern Standard Time", 15729388), ("US Eastern Standard Time", 17043948),
    ("Atlantic Standard Time", 18350832), ("SA Western Standard Time", 19661296),
    ("Pacific SA Standard Time", 20320240), ("Newfoundland Standard Time", 20972274),
    ("E. South America Standard Time", 22284788), ("SA Eastern Standard Time", 23593460),
    ("Greenland Standard Time", 23593461), ("Azores Standard Time", 26214908),
    ("Cape Verde Standard Time", 26214908), ("UTC", 181272576),
    ("GMT Standard Time", 28837376), ("Greenwich Standard Time", 27525376),
    ("W. Europe Standard Time", 30147588), ("Central Europe Standard Time", 34079748),
    ("Romance Standard Time", 38011908), ("Central European Standard Time", 34079748),
    ("GTB Standard Time", 39322376), ("Egypt Standard Time", 41945608),
    ("South Africa Standard Time", 43254536), ("FLE Standard Time", 44565256),
    ("Israel Standard Time", 45875464), ("E. Europe Standard Time", 40633096),
    ("Arabic Standard Time", 48496908), ("Russian Standard Time", 49810188),
    ("E. Africa Standard Time", 51118348), ("Iran Standard Time", 52429070),
    ("Arabian Standard Time", 55050512), ("Caucasus Standard Time", 56361232),
    ("Afghanistan Standard Time", 56426770), ("Ekaterinburg Standard Time", 57674516),
    ("India Standard Time", 58982678), ("N. Central Asia Standard Time", 51118349),
    ("SE Asia Standard Time", 61604124), ("North Asia Standard Time", 0),
    ("China Standard Time", 62914848), ("North Asia East Standard Time", 0),
    ("Singapore Standard Time", 65536288), ("W. Australia Standard Time", 64225568),
    ("Taipei Standard Time", 66847008), ("Tokyo Standard Time", 68157732),
    ("Korea Standard Time", 69468452), ("Yakutsk Standard Time", 70781732),
    ("Cen. Australia Standard Time", 72091430), ("AUS Central Standard Time", 73400614),
    ("E. Australia Standard Time", 74711336), ("AUS Eastern Standard Time", 76023592),
    ("West Pacific Standard Time", 77332776), ("Tasmania Standard Time", 78645288),
    ("Vladivostok Standard Time", 79956776), ("New Zealand Standard Time", 83889456),
    ("Fiji Standard Time", 85199920),
]

# Where ICU's current mapping no longer fits the id: "Samoa Standard Time" now means Apia (UTC+13),
# while its id (and every stored calendar) means UTC-11, Midway and American Samoa.
WINDOWS_OVERRIDES = {"Samoa Standard Time": "Pacific/Pago_Pago"}

# Ids whose low byte is not the zone's standard offset: they are one above another zone's id.
IRREGULAR_IDS = {23593461, 51118349}

# Zones beyond those of the Windows table: (sorting key, rule-set class, zone). Their ids follow
# the same pattern with keys that no Windows id uses; class 1 is "no daylight saving today".
EXTRA_ZONES = [
    (20, 1, "Etc/GMT+12"),
    (290, 1, "America/Caracas"),
    (350, 1, "America/Argentina/Buenos_Aires"),
    (410, 1, "Atlantic/Cape_Verde"),
    (430, 18, "Africa/Casablanca"),
    (610, 3, "Europe/Athens"),
    (690, 1, "Africa/Windhoek"),
    (750, 1, "Asia/Riyadh"),
    (770, 1, "Europe/Minsk"),
    (890, 1, "Asia/Karachi"),
    (910, 1, "Asia/Kathmandu"),
    (920, 1, "Asia/Dhaka"),
]

# Display names of the shipped zones (string 131).
DISPLAY = {
    "Etc/GMT+12": "(GMT-12:00) International Date Line West",
    "Pacific/Pago_Pago": "(GMT-11:00) Midway Island",
    "Pacific/Honolulu": "(GMT-10:00) Hawaii",
    "America/Anchorage": "(GMT-09:00) Alaska",
    "America/Los_Angeles": "(GMT-08:00) Pacific Time (US & Canada)",
    "America/Tijuana": "(GMT-08:00) Tijuana, Baja California",
    "America/Phoenix": "(GMT-07:00) Arizona",
    "America/Denver": "(GMT-07:00) Mountain Time (US & Canada)",
    "America/Chicago": "(GMT-06:00) Central Time (US & Canada)",
    "America/Mexico_City": "(GMT-06:00) Guadalajara, Mexico City, Monterrey",
    "America/Regina": "(GMT-06:00) Saskatchewan",
    "America/Bogota": "(GMT-05:00) Bogota, Lima, Quito",
    "America/New_York": "(GMT-05:00) Eastern Time (US & Canada)",
    "America/Indiana/Indianapolis": "(GMT-05:00) Indiana (East)",
    "America/Caracas": "(GMT-04:00) Caracas",
    "America/Halifax": "(GMT-04:00) Atlantic Time (Canada)",
    "America/La_Paz": "(GMT-04:00) Georgetown, La Paz, San Juan",
    "America/Santiago": "(GMT-04:00) Santiago",
    "America/St_Johns": "(GMT-03:30) Newfoundland",
    "America/Sao_Paulo": "(GMT-03:00) Brasilia",
    "America/Argentina/Buenos_Aires": "(GMT-03:00) Buenos Aires",
    "America/Cayenne": "(GMT-03:00) Cayenne, Fortaleza",
    "America/Nuuk": "(GMT-02:00) Greenland",
    "Atlantic/Azores": "(GMT-01:00) Azores",
    "Atlantic/Cape_Verde": "(GMT-01:00) Cape Verde Is.",
    "Atlantic/Reykjavik": "(GMT) Monrovia, Reykjavik",
    "Africa/Casablanca": "(GMT+01:00) Casablanca",
    "Europe/London": "(GMT) Greenwich Mean Time: Dublin, Edinburgh, Lisbon, London",
    "Europe/Berlin": "(GMT+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna",
    "Europe/Budapest": "(GMT+01:00) Belgrade, Bratislava, Budapest, Ljubljana, Prague",
    "Europe/Paris": "(GMT+01:00) Brussels, Copenhagen, Madrid, Paris",
    "Europe/Bucharest": "(GMT+02:00) Bucharest",
    "Europe/Athens": "(GMT+02:00) Athens",
    "Europe/Chisinau": "(GMT+02:00) Chisinau",
    "Africa/Cairo": "(GMT+02:00) Cairo",
    "Africa/Johannesburg": "(GMT+02:00) Harare, Pretoria",
    "Europe/Kyiv": "(GMT+02:00) Helsinki, Kyiv, Riga, Sofia, Tallinn, Vilnius",
    "Africa/Windhoek": "(GMT+02:00) Windhoek",
    "Asia/Jerusalem": "(GMT+02:00) Jerusalem",
    "Asia/Baghdad": "(GMT+03:00) Baghdad",
    "Asia/Riyadh": "(GMT+03:00) Kuwait, Riyadh",
    "Europe/Moscow": "(GMT+03:00) Moscow, St. Petersburg",
    "Europe/Minsk": "(GMT+03:00) Minsk",
    "Africa/Nairobi": "(GMT+03:00) Nairobi",
    "Asia/Tehran": "(GMT+03:30) Tehran",
    "Asia/Dubai": "(GMT+04:00) Abu Dhabi, Muscat",
    "Asia/Yerevan": "(GMT+04:00) Yerevan",
    "Asia/Kabul": "(GMT+04:30) Kabul",
    "Asia/Yekaterinburg": "(GMT+05:00) Ekaterinburg",
    "Asia/Karachi": "(GMT+05:00) Islamabad, Karachi",
    "Asia/Kolkata": "(GMT+05:30) Chennai, Kolkata, Mumbai, New Delhi",
    "Asia/Kathmandu": "(GMT+05:45) Kathmandu",
    "Asia/Dhaka": "(GMT+06:00) Dhaka",
    "Asia/Novosibirsk": "(GMT+07:00) Novosibirsk",
    "Asia/Bangkok": "(GMT+07:00) Bangkok, Hanoi, Jakarta",
    "Asia/Shanghai": "(GMT+08:00) Beijing, Chongqing, Hong Kong, Urumqi",
    "Asia/Singapore": "(GMT+08:00) Kuala Lumpur, Singapore",
    "Australia/Perth": "(GMT+08:00) Perth",
    "Asia/Taipei": "(GMT+08:00) Taipei",
    "Asia/Tokyo": "(GMT+09:00) Osaka, Sapporo, Tokyo",
    "Asia/Seoul": "(GMT+09:00) Seoul",
    "Asia/Yakutsk": "(GMT+09:00) Yakutsk",
    "Australia/Adelaide": "(GMT+09:30) Adelaide",
    "Australia/Darwin": "(GMT+09:30) Darwin",
    "Australia/Brisbane": "(GMT+10:00) Brisbane",
    "Australia/Sydney": "(GMT+10:00) Canberra, Melbourne, Sydney",
    "Pacific/Port_Moresby": "(GMT+10:00) Guam, Port Moresby",
    "Australia/Hobart": "(GMT+10:00) Hobart",
    "Asia/Vladivostok": "(GMT+10:00) Vladivostok",
    "Pacific/Auckland": "(GMT+12:00) Auckland, Wellington",
    "Pacific/Fiji": "(GMT+12:00) Fiji",
}

ICU_HELPER = r"""
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <iostream>
#include <string>
int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString id;
        icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(line), "001", id, status);
        std::string out;
        if (U_SUCCESS(status)) id.toUTF8String(out);
        std::cout << line << "\t" << out << "\n";
    }
}
"""


def icu_windows_zones(names):
    """ICU's tz zone for each Windows zone name (its world-wide "001" mapping)."""
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        src, exe = os.path.join(tmp, "winzones.cpp"), os.path.join(tmp, "winzones")
        with open(src, "w") as f:
            f.write(ICU_HELPER)
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "icu-i18n", "icu-uc"],
                               capture_output=True, text=True, check=True).stdout.split()
        subprocess.run(["c++", "-O1", "-o", exe, src] + flags, check=True)
        out = subprocess.run([exe], input="".join(n + "\n" for n in names), capture_output=True,
                             text=True, check=True).stdout
    result = {}
    for line in out.splitlines():
        name, _, zone = line.partition("\t")
        result[name] = zone
    return result


UTC_NAMES = ["UTC", "GMT", "Etc/UTC", "Etc/GMT", "Etc/Universal", "Etc/Zulu", "Universal", "Zulu", "GMT0"]
UTC_DISPLAY = "(GMT) Coordinated Universal Time"

# Further names of the shipped zones (tz links and zones identical to them from 1995 on).
ALIASES = {
    "Pacific/Pago_Pago": ["Pacific/Midway", "Pacific/Samoa"],
    "Pacific/Honolulu": ["US/Hawaii"],
    "America/Anchorage": ["US/Alaska"],
    "America/Los_Angeles": ["US/Pacific", "PST8PDT"],
    "America/Tijuana": ["America/Ensenada"],
    "America/Phoenix": ["US/Arizona", "MST"],
    "America/Denver": ["US/Mountain", "MST7MDT"],
    "America/Chicago": ["US/Central", "CST6CDT"],
    "America/Mexico_City": ["Mexico/General"],
    "America/Regina": ["Canada/Saskatchewan"],
    "America/New_York": ["US/Eastern", "EST5EDT"],
    "America/Indiana/Indianapolis": ["America/Indianapolis", "America/Fort_Wayne", "US/East-Indiana"],
    "America/Halifax": ["Canada/Atlantic"],
    "America/Santiago": ["Chile/Continental"],
    "America/St_Johns": ["Canada/Newfoundland"],
    "America/Sao_Paulo": ["Brazil/East"],
    "America/Argentina/Buenos_Aires": ["America/Buenos_Aires"],
    "America/Nuuk": ["America/Godthab"],
    "Europe/London": ["GB", "GB-Eire", "Europe/Belfast", "Europe/Jersey", "Europe/Guernsey"],
    "Atlantic/Reykjavik": ["Iceland"],
    "Europe/Berlin": ["Europe/Amsterdam", "Europe/Rome", "Europe/Stockholm", "Europe/Vienna",
                      "Europe/Copenhagen", "Europe/Oslo", "Europe/Zurich"],
    "Europe/Budapest": ["Europe/Prague", "Europe/Bratislava", "Europe/Belgrade", "Europe/Ljubljana",
                        "Europe/Warsaw", "Poland", "Europe/Zagreb", "Europe/Sarajevo"],
    "Europe/Paris": ["Europe/Brussels", "Europe/Madrid", "CET"],
    "Europe/Athens": ["EET"],
    "Africa/Cairo": ["Egypt"],
    "Africa/Johannesburg": ["Africa/Harare"],
    "Europe/Kyiv": ["Europe/Kiev"],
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
    "Asia/Singapore": ["Singapore"],
    "Asia/Taipei": ["ROC"],
    "Asia/Seoul": ["ROK"],
    "Asia/Tokyo": ["Japan"],
    "Australia/Perth": ["Australia/West"],
    "Australia/Adelaide": ["Australia/South"],
    "Australia/Darwin": ["Australia/North"],
    "Australia/Brisbane": ["Australia/Queensland"],
    "Australia/Sydney": ["Australia/NSW", "Australia/Canberra"],
    "Australia/Hobart": ["Australia/Tasmania"],
    "Pacific/Port_Moresby": ["Pacific/Chuuk"],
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

    def canonical(name):
        while name in links:
            name = links[name]
        return name

    def std_quarters(name):
        lines = [z for z in zones[name] if len(z) < 4 or int(z[3]) >= FIRST_YEAR]
        std = lines[-1][0]
        sign = -1 if std.startswith("-") else 1
        p = [int(x) for x in std.lstrip("-").split(":")] + [0, 0]
        return sign * (p[0] * 3600 + p[1] * 60) // 900

    # The zones of the Windows table, then the others; each zone once, each id once.
    icu = icu_windows_zones([w for w, _ in WINDOWS_ZONES])
    ids, zone_of_id = {}, {}
    for win, zid in WINDOWS_ZONES:
        if zid == 0 or zid >> 16 == FIXED_UTC_ID >> 16 or zid in zone_of_id:
            continue
        name = WINDOWS_OVERRIDES.get(win) or canonical(icu[win])
        if name not in zones:
            sys.exit("%s: ICU names %r, not a tz zone" % (win, icu[win]))
        if name in ids:
            sys.exit("%s: zone %s already carries id %d" % (win, name, ids[name]))
        low = zid & 0xFF
        if zid not in IRREGULAR_IDS and (low - 256 if low > 127 else low) != std_quarters(name):
            sys.exit("%s: id %d does not carry the standard offset of %s" % (win, zid, name))
        ids[name], zone_of_id[zid] = zid, name
    for key, cls, name in EXTRA_ZONES:
        zid = key << 16 | cls << 8 | (std_quarters(name) & 0xFF)
        if name in ids or zid in zone_of_id or any(i >> 16 == key for i in zone_of_id):
            sys.exit("%s: id %d or its key collides" % (name, zid))
        ids[name], zone_of_id[zid] = zid, name
    names = sorted(ids, key=lambda n: ids[n])
    if len(names) != 71:
        sys.exit("the zone list needs 71 zones, has %d" % len(names))
    missing = [n for n in names if n not in DISPLAY]
    if missing:
        sys.exit("no display name for %s" % ", ".join(missing))

    # Zone lines in force from 1995 on, and the rules they use.
    zone_text, used_rules = [], []
    for name in names:
        lines = [z for z in zones[name] if len(z) < 4 or int(z[3]) >= FIRST_YEAR]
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
    display = [(DISPLAY[z], ids[z]) for z in names] + [(UTC_DISPLAY, FIXED_UTC_ID)]
    display.sort(key=lambda e: (e[1] == FIXED_UTC_ID and 419 or e[1] >> 16))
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
          % (version, len(rule_text), len(used_rules), len(names), len(zone_text), len(entries),
             len(set(i for _, i in entries))))


if __name__ == "__main__":
    main()
