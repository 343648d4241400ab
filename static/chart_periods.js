// The periods of the dashboard's charts as people read them: the server groups
// prints by month ("2026-12") and indexed files by week ("2026-50", the week of
// the year that starts on its first Monday, week 00 the days before it). Months
// read "Dez. 2026" / "Dec 2026"; weeks take the calendar week (ISO 8601), as a
// calendar names it: "KW 51" / "Week 51".

const DAY_MS = 24 * 60 * 60 * 1000;

// "2026-12" as the month it names, written as `lang` writes a short month and year.
export function monthLabel(label, lang) {
  const match = /^(\d{4})-(\d{2})$/.exec(String(label ?? ''));
  const month = match ? Number(match[2]) : 0;
  if (month < 1 || month > 12) return String(label ?? '');
  const date = new Date(Date.UTC(Number(match[1]), month - 1, 1));
  return new Intl.DateTimeFormat(lang, { month: 'short', year: 'numeric', timeZone: 'UTC' }).format(date);
}

// The Monday of week `week` of `year`, counted as the server counts (UTC midnight).
function mondayOf(year, week) {
  const january1 = new Date(Date.UTC(year, 0, 1));
  const daysToMonday = (8 - (january1.getUTCDay() || 7)) % 7;
  return new Date(january1.getTime() + (daysToMonday + (week - 1) * 7) * DAY_MS);
}

// The calendar week of a Monday: its Thursday's year and the week of that year.
function calendarWeek(monday) {
  const thursday = new Date(monday.getTime() + 3 * DAY_MS);
  const year = thursday.getUTCFullYear();
  const week = 1 + Math.floor((thursday.getTime() - Date.UTC(year, 0, 1)) / (7 * DAY_MS));
  return { year, week };
}

// "2026-50" as { year, week } of the calendar; null for a text of another form.
export function weekOf(label) {
  const match = /^(\d{4})-(\d{2})$/.exec(String(label ?? ''));
  if (!match || Number(match[2]) > 53) return null;
  return calendarWeek(mondayOf(Number(match[1]), Number(match[2])));
}

// The weekly items of a chart with calendar-week labels. The server's weeks
// split the week around New Year in two ("2025-52" and "2026-00"): their
// counts are added into the one calendar week. The year is named only where
// the weeks shown lie in more than one year. `words` writes one label:
// ({ week, year, withYear }) => text.
export function weekItems(items, words) {
  const merged = [];
  for (const item of items) {
    const week = weekOf(item.label);
    const key = week ? `${week.year}-${week.week}` : `raw:${item.label}`;
    const last = merged[merged.length - 1];
    if (last && last.key === key) {
      last.value = (Number(last.value) || 0) + (Number(item.value) || 0);
    } else {
      merged.push({ key, week, label: item.label, value: item.value });
    }
  }
  const years = new Set(merged.filter((item) => item.week).map((item) => item.week.year));
  const withYear = years.size > 1;
  return merged.map(({ week, label, value }) => ({
    label: week ? words({ ...week, withYear }) : String(label ?? ''), value }));
}
