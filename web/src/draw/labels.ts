// Places the players' name labels so that they neither cover each other nor
// another player's dot. Each label tries the spots around its own dot (above,
// below, right, left, then the corners); when all are taken it moves away from
// its dot in steps, up and down, and is drawn with a leader line; when nothing
// is free it takes the least covered spot. Greedy in the given order,
// so the caller puts the labels that matter most first. Works in preallocated
// typed arrays: nothing is allocated per call.

export interface Labels {
  n: number; // labels in use
  ax: Float32Array; // anchor: the dot's centre
  ay: Float32Array;
  w: Float32Array; // label size
  h: Float32Array;
  x: Float32Array; // result: the label's top-left corner
  y: Float32Array;
  lead: Uint8Array; // 1 when the label sits away from its dot
  // Areas labels keep out of (the HUD): x, y, w, h each, `blocks` of them.
  block: Float32Array;
  blocks: number;
}

export function createLabels(capacity: number): Labels {
  return {
    n: 0,
    ax: new Float32Array(capacity),
    ay: new Float32Array(capacity),
    w: new Float32Array(capacity),
    h: new Float32Array(capacity),
    x: new Float32Array(capacity),
    y: new Float32Array(capacity),
    lead: new Uint8Array(capacity),
    block: new Float32Array(16),
    blocks: 0,
  };
}

const GAP = 3;
const CLIMB = 8; // steps tried above and below the dot when the spots around it are taken

function area(ax: number, ay: number, aw: number, ah: number, bx: number, by: number, bw: number, bh: number): number {
  const w = Math.min(ax + aw, bx + bw) - Math.max(ax, bx);
  const h = Math.min(ay + ah, by + bh) - Math.max(ay, by);
  return w > 0 && h > 0 ? w * h : 0;
}

// How badly a spot is taken: overlap with labels already placed counts far
// more than covering a dot.
function cost(L: Labels, upto: number, x: number, y: number, w: number, h: number, r: number): number {
  let c = 0;
  for (let j = 0; j < upto; j++) c += 16 * area(x, y, w, h, L.x[j], L.y[j], L.w[j], L.h[j]);
  for (let b = 0; b < L.blocks; b++) c += 16 * area(x, y, w, h, L.block[4 * b], L.block[4 * b + 1], L.block[4 * b + 2], L.block[4 * b + 3]);
  for (let j = 0; j < L.n; j++) c += area(x, y, w, h, L.ax[j] - r, L.ay[j] - r, 2 * r, 2 * r);
  return c;
}

// Fills x, y and lead for the first L.n labels. `r` is the dot radius; labels
// are kept inside width × height. A label takes the first free spot, or, when
// none is free, the least covered one.
export function placeLabels(L: Labels, r: number, width: number, height: number): void {
  const d = r + GAP;
  for (let i = 0; i < L.n; i++) {
    const ax = L.ax[i];
    const ay = L.ay[i];
    const w = L.w[i];
    const h = L.h[i];
    let bx = 0;
    let by = 0;
    let bk = 0;
    let best = Infinity;
    for (let k = 0; k < 8 + 2 * CLIMB && best > 0; k++) {
      let x: number;
      let y: number;
      switch (k) {
        case 0: x = ax - w / 2; y = ay - d - h; break; // above
        case 1: x = ax - w / 2; y = ay + d; break; // below
        case 2: x = ax + d; y = ay - h / 2; break; // right
        case 3: x = ax - d - w; y = ay - h / 2; break; // left
        case 4: x = ax + d * 0.7; y = ay - d * 0.7 - h; break;
        case 5: x = ax - d * 0.7 - w; y = ay - d * 0.7 - h; break;
        case 6: x = ax + d * 0.7; y = ay + d * 0.7; break;
        case 7: x = ax - d * 0.7 - w; y = ay + d * 0.7; break;
        default: {
          // Climbing away from the dot, alternately up and down.
          const step = ((k - 8) >> 1) + 1;
          x = ax - w / 2;
          y = (k - 8) % 2 === 0 ? ay - d - h - step * (h + GAP) : ay + d + step * (h + GAP);
        }
      }
      x = Math.max(0, Math.min(width - w, x));
      y = Math.max(0, Math.min(height - h, y));
      const c = cost(L, i, x, y, w, h, r);
      if (c < best) {
        best = c;
        bx = x;
        by = y;
        bk = k;
      }
    }
    L.x[i] = bx;
    L.y[i] = by;
    L.lead[i] = bk >= 8 ? 1 : 0;
  }
}
