"""Next occurrences of cron patterns by python3-croniter, for the cron test.

Reads lines "<pattern>\t<seconds since the epoch>" and writes, for each, the
first instant after it whose local time (in the zone named by TZ) matches the
pattern, as seconds since the epoch, or "none" when there is none within nine
years (of 366 days) from the start's day, the span the watcher searches.

croniter decides which wall-clock times match: it is run on naive local
times, where no clock changes. Its own handling of clock changes differs
from the rules the watcher follows (it runs a skipped local time an hour
early, and near a change it can return the start itself or an earlier time),
so those rules are applied here: a local time that does not exist is passed
over, and a local time that occurs twice counts at its first occurrence
only, which must lie after the start.

croniter combines the day fields by another rule than standard cron, whose
rule the watcher follows: it takes a field covering its whole range ("1-31")
as no restriction and "*/2" as one, and its search requiring both day fields
misses days. So croniter expands the day fields and searches the pattern with
both of them "*", and the days are chosen here by the standard rule: a day
field whose text starts with "*" leaves the day to the other (a day matches
both), and when neither does, a day matches either.
"""
import os
import sys
from datetime import datetime, time, timedelta
from zoneinfo import ZoneInfo

from croniter import croniter

ZONE = ZoneInfo(os.environ["TZ"])
SEARCH_SPAN = timedelta(days=9 * 366)


def first_instant(local):
    """The first instant whose local time is `local`, or None when it is skipped."""
    instant = local.replace(tzinfo=ZONE, fold=0).timestamp()
    back = datetime.fromtimestamp(instant, ZONE).replace(tzinfo=None)
    return int(instant) if back == local else None


def day_rule(pattern):
    """Whether a local date matches the pattern's day fields."""
    fields = pattern.split()
    expanded = croniter(pattern).expanded
    days, weekdays = set(expanded[2]), set(expanded[4])
    either = not fields[2].startswith("*") and not fields[4].startswith("*")

    def rule(date):
        by_day = "*" in days or date.day in days
        by_weekday = "*" in weekdays or date.isoweekday() % 7 in weekdays
        return (by_day or by_weekday) if either else (by_day and by_weekday)
    return rule


def next_after(pattern, start):
    minute, hour, _, month, _ = pattern.split()
    day_matches = day_rule(pattern)
    local = datetime.fromtimestamp(start, ZONE).replace(tzinfo=None, second=0)
    end = datetime.combine(local.date() + SEARCH_SPAN, time())
    times = croniter(f"{minute} {hour} * {month} *", local)
    while True:
        candidate = times.get_next(datetime)
        if candidate >= end:
            return None
        if not day_matches(candidate.date()):
            times = croniter(f"{minute} {hour} * {month} *",
                             datetime.combine(candidate.date(), time(23, 59)))
            continue
        instant = first_instant(candidate)
        if instant is not None and instant > start:
            return instant


for line in sys.stdin:
    pattern, start = line.rstrip("\n").split("\t")
    result = next_after(pattern, int(start))
    print("none" if result is None else result)
