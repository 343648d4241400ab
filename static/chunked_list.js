// Long lists drawn a slice per task: the first entries show at once, and the
// page answers clicks and scrolling while the rest follow. A new drawing into
// the same element ends the one still under way.

export const CHUNK_SIZE = 100;

const drawings = new WeakMap();

// Replaces the children of `container` by draw(item) for every item, `size`
// per task. Resolves true once all are drawn, false when a later drawing
// into the same element took over.
export function drawInChunks(container, items, draw, { size = CHUNK_SIZE,
  schedule = (step) => setTimeout(step, 0) } = {}) {
  const mine = {};
  drawings.set(container, mine);
  container.replaceChildren();
  let next = 0;
  return new Promise((resolve) => {
    const step = () => {
      if (drawings.get(container) !== mine) {
        resolve(false);
        return;
      }
      const end = Math.min(items.length, next + size);
      for (; next < end; next += 1) container.append(draw(items[next]));
      if (next < items.length) schedule(step);
      else resolve(true);
    };
    step();
  });
}
