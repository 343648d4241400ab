// The page's own icons, drawn as SVG lines so that they show without an emoji
// font. (Category icons are the user's own emoji or downloaded pictures.)

const SVG = 'http://www.w3.org/2000/svg';
const PATHS = {
  home: ['M3 11l9-7 9 7', 'M5 10v10h5v-6h4v6h5V10'],
  folder: ['M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15'
    + 'A1.5 1.5 0 0 1 3 18.5z'],
  drive: ['M3 13l2.5-7.5A1.5 1.5 0 0 1 7 4.5h10a1.5 1.5 0 0 1 1.5 1l2.5 7.5',
    'M3 13h18v5.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z', 'M16.5 16.5h.01'],
  up: ['M12 19V5', 'M5 12l7-7 7 7'],
  menu: ['M4 6h16', 'M4 12h16', 'M4 18h16'],
  file: ['M6 3h8l4 4v14H6z', 'M14 3v4h4'],
  printer: ['M7 9V3h10v6', 'M5 9h14a2 2 0 0 1 2 2v6h-4', 'M7 17H3v-6a2 2 0 0 1 2-2', 'M7 14h10v7H7z'],
  filter: ['M4 5h16l-6 7.5V19l-4 1.5v-8z'],
  check: ['M5 12.5l4.5 4.5L19 7'],
  cross: ['M6 6l12 12', 'M18 6L6 18'],
  stop: ['M7 7h10v10H7z'],
  image: ['M4 5h16v14H4z', 'M4 16l5-5 4 4 2-2 5 5', 'M15.5 9.5h.01'],
  refresh: ['M20 11a8 8 0 1 0-2.3 5.7', 'M20 4v7h-7'],
};

// The server marks an activity by an emoji (a print by its status); the page
// draws its own icon for the ones it knows.
const ACTIVITY_ICONS = {
  '\u2705': 'check', '\u274C': 'cross', '\u23F9': 'stop', '\u{1F5A8}': 'printer', '\u{1F4C2}': 'folder',
};

// The page's icon for a dashboard activity, or null to show the server's mark as it is.
export function activityIconName(entry) {
  if (entry.type === 'scan') return 'folder';
  return ACTIVITY_ICONS[entry.icon] || null;
}

export const ICON_NAMES = Object.keys(PATHS);

// An icon element; `label` names it for screen readers, otherwise it is hidden from them.
export function svgIcon(name, label = '') {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', `icon icon-${name}`);
  svg.setAttribute('viewBox', '0 0 24 24');
  if (label) {
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', label);
  } else {
    svg.setAttribute('aria-hidden', 'true');
  }
  for (const d of PATHS[name] || PATHS.folder) {
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}
