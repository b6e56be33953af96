"""Weather files as the stand-in service serves them, and the facts a person
reads off one.

The files are synthetic but shaped like the real ones, and the same bytes
every time for one city, kind and span of years:

- EPW: the eight header lines (LOCATION ... DATA PERIODS), then 8,760 hourly
  rows of 35 fields, with CR LF line ends;
- CSV: a header row and 8,760 hourly rows;
- JSON: one object with the location, the kind, the years and hourly arrays.

The temperatures follow a yearly and a daily cycle set by a made-up latitude,
with day-to-day weather on top; the sun's height sets the radiation. Python
2/3 subset, standard library only: the service runs it under python3, the
demo reads facts with it.
"""

import collections
import datetime
import hashlib
import json
import math
import random

__all__ = ["TYPES", "HOURS", "weather_file", "read_facts", "Facts"]

TYPES = ("epw", "csv", "json")
HOURS = 8760
EPW_FIELDS = 35
# The FTMY kind describes a warmer future.
FUTURE_WARMING = 2.0

CSV_COLUMNS = ("time", "dry_bulb_c", "dew_point_c", "relative_humidity",
               "pressure_pa", "global_horizontal_wh_m2", "wind_direction_deg",
               "wind_speed_m_s")


class Site(object):
    """A made-up place and climate, drawn from the city, kind and years."""

    def __init__(self, code, name, kind, start, end):
        seed = hashlib.sha256(
            ("%s/%s/%s/%s" % (code, kind, start, end)).encode("utf-8"))
        self.random = random.Random(int(seed.hexdigest()[:16], 16))
        place = random.Random(int(hashlib.sha256(
            code.encode("utf-8")).hexdigest()[:16], 16))
        self.code, self.name, self.kind = code, name, kind
        self.start, self.end = int(start), int(end)
        self.latitude = round(place.uniform(-55.0, 65.0), 2)
        self.longitude = round(place.uniform(-179.0, 179.0), 2)
        self.time_zone = float(round(self.longitude / 15.0))
        self.elevation = float(round(place.uniform(0.0, 1500.0)))
        self.wmo = "%06d" % place.randrange(10 ** 6)
        polar = abs(self.latitude) / 90.0
        self.mean = 27.0 - 30.0 * polar + place.uniform(-2.0, 2.0) \
            - self.elevation / 160.0
        if kind == "ftmy":
            self.mean += FUTURE_WARMING
        self.yearly_swing = 1.5 + 16.0 * polar
        self.daily_swing = place.uniform(3.0, 6.0)
        self.dryness = place.uniform(2.0, 9.0)


def solar_height(site, day_of_year, hour):
    """Sine of the sun's height above the horizon at the middle of the hour
    (local standard time)."""
    declination = math.radians(23.44) * math.sin(
        2.0 * math.pi * (284 + day_of_year) / 365.0)
    hour_angle = math.radians(15.0 * (hour - 0.5 - 12.0))
    latitude = math.radians(site.latitude)
    return (math.sin(latitude) * math.sin(declination)
            + math.cos(latitude) * math.cos(declination)
            * math.cos(hour_angle))


def hours_of_the_year(year):
    """(month, day, day of year, hour 1-24) for 365 days; 29 February is
    left out, as weather files do."""
    day = datetime.date(year, 1, 1)
    day_of_year = 0
    while day_of_year < 365:
        if not (day.month == 2 and day.day == 29):
            day_of_year += 1
            for hour in range(1, 25):
                yield day.month, day.day, day_of_year, hour
        day += datetime.timedelta(days=1)


def hourly_weather(site):
    """One dict a hour for the year: dry bulb, dew point (degrees C),
    relative humidity (%), pressure (Pa), global horizontal radiation
    (Wh/m2), wind direction (degrees) and speed (m/s), sky cover (tenths)."""
    rnd = site.random
    south = -1.0 if site.latitude < 0 else 1.0
    spell = 0.0
    cloud = 5.0
    pressure = 101325.0 * math.exp(-site.elevation / 8434.0)
    for month, day, day_of_year, hour in hours_of_the_year(site.start):
        if hour == 1:
            spell = 0.8 * spell + rnd.gauss(0.0, 1.6)
            cloud = min(10.0, max(0.0, 0.6 * cloud + rnd.uniform(0.0, 4.5)))
        season = -south * math.cos(2.0 * math.pi * (day_of_year - 20) / 365.0)
        daily = -math.cos(2.0 * math.pi * (hour - 5.0) / 24.0)
        dry_bulb = (site.mean + site.yearly_swing * season
                    + site.daily_swing * daily * (1.0 - cloud / 20.0)
                    + spell + rnd.gauss(0.0, 0.3))
        dew_point = dry_bulb - site.dryness * (1.0 - cloud / 15.0) \
            - max(0.0, daily) * 2.0
        humidity = 100.0 * math.exp(
            17.625 * dew_point / (243.04 + dew_point)
            - 17.625 * dry_bulb / (243.04 + dry_bulb))
        height = max(0.0, solar_height(site, day_of_year, hour))
        radiation = 1100.0 * height ** 1.15 * (1.0 - 0.065 * cloud)
        yield {
            "month": month, "day": day, "hour": hour,
            "dry_bulb": round(dry_bulb, 1),
            "dew_point": round(dew_point, 1),
            "humidity": int(round(min(100.0, humidity))),
            "pressure": int(round(pressure + spell * 150.0)),
            "radiation": int(round(radiation)),
            "wind_direction": int(rnd.uniform(0, 36)) * 10,
            "wind_speed": round(abs(rnd.gauss(3.0, 1.8)), 1),
            "cloud": int(round(cloud)),
            "height": height,
        }


def epw_text(field):
    """A text field of an EPW header: commas would split it."""
    return field.replace(",", " ").replace("\r", " ").replace("\n", " ")


def epw(site, hours):
    first_day = datetime.date(site.start, 1, 1).strftime("%A")
    lines = [
        "LOCATION,%s,-,-,Nimbrel stand-in,%s,%.2f,%.2f,%.1f,%.1f" % (
            epw_text(site.name), site.wmo, site.latitude, site.longitude,
            site.time_zone, site.elevation),
        "DESIGN CONDITIONS,0",
        "TYPICAL/EXTREME PERIODS,0",
        "GROUND TEMPERATURES,1,0.5,,,,%s" % ",".join(
            "%.1f" % (site.mean - site.yearly_swing * 0.6 * math.cos(
                2.0 * math.pi * (month - 1.5) / 12.0)) for month in
            range(1, 13)),
        "HOLIDAYS/DAYLIGHT SAVINGS,No,0,0,0",
        "COMMENTS 1,Synthetic %s weather for %s (%d-%d) from the Nimbrel "
        "stand-in service" % (site.kind.upper(), epw_text(site.name),
                              site.start, site.end),
        "COMMENTS 2,Made for tests and demonstrations; not measured data",
        "DATA PERIODS,1,1,Data,%s, 1/ 1,12/31" % first_day,
    ]
    for h in hours:
        direct = int(h["radiation"] * (1.0 - h["cloud"] / 12.0))
        diffuse = h["radiation"] - direct
        fields = [
            site.start, h["month"], h["day"], h["hour"], 60,
            "?9?9?9?9E0?9?9?9?9?9?9?9?9?9?9?9?9?9?9?9*9*9?9?9?9",
            "%.1f" % h["dry_bulb"], "%.1f" % h["dew_point"], h["humidity"],
            h["pressure"], int(1367 * h["height"]),
            1367 if h["height"] > 0 else 0, 300 + int(h["dry_bulb"] * 2),
            h["radiation"], int(direct / max(h["height"], 0.1))
            if direct else 0, diffuse, h["radiation"] * 110,
            direct * 100, diffuse * 115, 9999, h["wind_direction"],
            "%.1f" % h["wind_speed"], h["cloud"], max(0, h["cloud"] - 2),
            16.1, 77777, 9, 999999999, 15, 0.1, 0, 88, 0.2, 0, 0,
        ]
        lines.append(",".join("%s" % (field,) for field in fields))
    return ("\r\n".join(lines) + "\r\n").encode("utf-8")


def csv(site, hours):
    lines = [",".join(CSV_COLUMNS)]
    for h in hours:
        lines.append("%d-%02d-%02dT%02d:00,%.1f,%.1f,%d,%d,%d,%d,%.1f" % (
            site.start, h["month"], h["day"], h["hour"] - 1, h["dry_bulb"],
            h["dew_point"], h["humidity"], h["pressure"], h["radiation"],
            h["wind_direction"], h["wind_speed"]))
    return ("\n".join(lines) + "\n").encode("utf-8")


def json_file(site, hours):
    columns = collections.OrderedDict((name, []) for name in CSV_COLUMNS)
    keys = ("dry_bulb", "dew_point", "humidity", "pressure", "radiation",
            "wind_direction", "wind_speed")
    for h in hours:
        columns["time"].append("%d-%02d-%02dT%02d:00" % (
            site.start, h["month"], h["day"], h["hour"] - 1))
        for name, key in zip(CSV_COLUMNS[1:], keys):
            columns[name].append(h[key])
    # Members in a fixed order, metadata first, on every engine.
    document = collections.OrderedDict([
        ("location", collections.OrderedDict([
            ("city", site.name), ("code", site.code),
            ("latitude", site.latitude), ("longitude", site.longitude),
            ("elevation_m", site.elevation)])),
        ("kind", site.kind), ("years", [site.start, site.end]),
        ("source", "Nimbrel stand-in service (synthetic)"),
        ("hourly", columns),
    ])
    return json.dumps(document, ensure_ascii=False).encode("utf-8")


WRITERS = {"epw": epw, "csv": csv, "json": json_file}


def weather_file(file_type, code, name, kind, start, end):
    """The bytes of one weather file (file_type in TYPES; years as decimal
    text or numbers)."""
    site = Site(code, name, kind, start, end)
    return WRITERS[file_type](site, hourly_weather(site))


class Facts(object):
    """What a person checks first in a weather file."""

    def __init__(self, location, hours, temperatures):
        self.location = location
        self.hours = hours
        self.dry_bulb_mean = sum(temperatures) / len(temperatures)
        self.dry_bulb_min = min(temperatures)
        self.dry_bulb_max = max(temperatures)

    def lines(self):
        return [
            "location: %s" % self.location,
            "hourly rows: %d" % self.hours,
            "dry-bulb temperature: mean %.1f C, from %.1f C to %.1f C" % (
                self.dry_bulb_mean, self.dry_bulb_min, self.dry_bulb_max),
        ]


def read_facts(data, file_type):
    """Facts of a weather file's bytes; ValueError when they are not a file
    of that type."""
    text = data.decode("utf-8")
    try:
        if file_type == "epw":
            lines = text.splitlines()
            header = lines[0].split(",")
            if header[0] != "LOCATION" or not lines[7].startswith(
                    "DATA PERIODS"):
                raise ValueError("no EPW header")
            rows = [line.split(",") for line in lines[8:] if line]
            if any(len(row) != EPW_FIELDS for row in rows):
                raise ValueError("an hourly row without %d fields"
                                 % EPW_FIELDS)
            location = "%s (%s, %s)" % (header[1], header[6], header[7])
            return Facts(location, len(rows), [float(r[6]) for r in rows])
        if file_type == "csv":
            lines = text.splitlines()
            rows = [line.split(",") for line in lines[1:] if line]
            column = lines[0].split(",").index("dry_bulb_c")
            return Facts("(not in CSV files)", len(rows),
                         [float(r[column]) for r in rows])
        if file_type == "json":
            document = json.loads(text)
            place = document["location"]
            hourly = document["hourly"]
            return Facts("%s (%s, %s)" % (place["city"], place["latitude"],
                                          place["longitude"]),
                         len(hourly["time"]), hourly["dry_bulb_c"])
    except (IndexError, KeyError, TypeError) as error:
        raise ValueError("not a %s weather file: %r" % (file_type, error))
    raise ValueError("unknown file type %r" % (file_type,))
