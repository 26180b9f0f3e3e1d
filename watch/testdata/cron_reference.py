"""Next occurrences of cron patterns by python3-croniter, for the cron test.

Reads lines "<pattern>\t<seconds since the epoch>" and writes, for each, the
first instant after it whose local time (in the zone named by TZ) matches the
pattern, as seconds since the epoch, or "none" when croniter finds none.

croniter decides which wall-clock times match: it is run on naive local
times, where no clock changes. Its own handling of clock changes differs
from the rules the watcher follows (it runs a skipped local time an hour
early, and near a change it can return the start itself or an earlier time),
so those rules are applied here: a local time that does not exist is passed
over, and a local time that occurs twice counts at its first occurrence
only, which must lie after the start.
"""
import os
import sys
from datetime import datetime
from zoneinfo import ZoneInfo

from croniter import croniter, CroniterBadDateError

ZONE = ZoneInfo(os.environ["TZ"])


def first_instant(local):
    """The first instant whose local time is `local`, or None when it is skipped."""
    instant = local.replace(tzinfo=ZONE, fold=0).timestamp()
    back = datetime.fromtimestamp(instant, ZONE).replace(tzinfo=None)
    return int(instant) if back == local else None


def next_after(pattern, start):
    local = datetime.fromtimestamp(start, ZONE).replace(tzinfo=None, second=0)
    times = croniter(pattern, local)
    while True:
        try:
            candidate = times.get_next(datetime)
        except CroniterBadDateError:
            return None
        instant = first_instant(candidate)
        if instant is not None and instant > start:
            return instant


for line in sys.stdin:
    pattern, start = line.rstrip("\n").split("\t")
    result = next_after(pattern, int(start))
    print("none" if result is None else result)
