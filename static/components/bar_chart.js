// Horizontal bar charts as inline SVG: one row a value, its label on the left
// and its figure at the end of the bar. Every node is made with createElementNS
// and every text is a text node, so labels from the API stay text.

const SVG_NS = 'http://www.w3.org/2000/svg';
const WIDTH = 560;
const ROW = 24;
const LABEL_ROOM = 170;
const VALUE_ROOM = 90;
const MAX_LABEL = 24;
export const BAR_ROOM = WIDTH - LABEL_ROOM - VALUE_ROOM;

// The smallest 1, 2 or 5 times a power of ten that is at least `value`, so that
// the longest bar ends near, not at, the edge; 1 when there is nothing to show.
export function niceCeiling(value) {
  if (!Number.isFinite(value) || value <= 0) return 1;
  let power = 10 ** Math.floor(Math.log10(value));
  if (power > value) power /= 10;
  for (const step of [1, 2, 5]) {
    if (step * power >= value) return step * power;
  }
  return 10 * power;
}

// A count that is no number, or below zero, is drawn as zero.
const plain = (value) => {
  const number = Number(value);
  return Number.isFinite(number) && number > 0 ? number : 0;
};

// Label, value and bar length of each row; a value above zero gets at least 1.
export function barRows(items, room = BAR_ROOM) {
  const values = items.map((item) => plain(item.value));
  const top = niceCeiling(Math.max(0, ...values));
  return items.map((item, i) => ({ label: String(item.label ?? ''), value: values[i],
    length: values[i] > 0 ? Math.max(1, (values[i] / top) * room) : 0 }));
}

export function shortLabel(text, max = MAX_LABEL) {
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

function svg(tag, attributes, text) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) el.setAttribute(name, String(value));
  if (text !== undefined) el.textContent = text;
  return el;
}

// items: [{label, value}]; format writes a value; title names the chart for screen readers.
export function barChart(items, { format = String, title = '' } = {}) {
  const rows = barRows(items);
  const chart = svg('svg', { class: 'chart', viewBox: `0 0 ${WIDTH} ${Math.max(1, rows.length) * ROW}`,
    role: 'img', 'aria-label': title });
  rows.forEach((row, i) => {
    const middle = i * ROW + ROW / 2;
    const group = svg('g', { class: 'chart-row' });
    group.append(svg('title', {}, `${row.label}: ${format(row.value)}`),
      svg('text', { x: LABEL_ROOM - 8, y: middle, 'text-anchor': 'end', 'dominant-baseline': 'middle',
        class: 'chart-label' }, shortLabel(row.label)),
      svg('rect', { x: LABEL_ROOM, y: i * ROW + 4, width: row.length.toFixed(1), height: ROW - 8, rx: 3,
        class: 'chart-bar' }),
      svg('text', { x: (LABEL_ROOM + row.length + 6).toFixed(1), y: middle, 'dominant-baseline': 'middle',
        class: 'chart-value' }, format(row.value)));
    chart.append(group);
  });
  return chart;
}
