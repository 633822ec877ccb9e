// Places the players' name labels so that they neither cover each other nor
// another player's dot. Each label tries the spots around its own dot (above,
// below, right, left, then the corners); when all are taken it climbs above
// its dot in steps, and is drawn with a leader line. Greedy in the given order,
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
  };
}

const GAP = 3;
const CLIMB = 6; // steps tried above the dot when the spots around it are taken

function overlaps(L: Labels, upto: number, x: number, y: number, w: number, h: number, r: number): boolean {
  for (let j = 0; j < upto; j++) {
    if (x < L.x[j] + L.w[j] && L.x[j] < x + w && y < L.y[j] + L.h[j] && L.y[j] < y + h) return true;
  }
  // Every dot, own included (a spot never covers its own dot by construction).
  for (let j = 0; j < L.n; j++) {
    const cx = L.ax[j];
    const cy = L.ay[j];
    if (x < cx + r && cx - r < x + w && y < cy + r && cy - r < y + h) return true;
  }
  return false;
}

// Fills x, y and lead for the first L.n labels. `r` is the dot radius; labels
// are kept inside width × height.
export function placeLabels(L: Labels, r: number, width: number, height: number): void {
  const d = r + GAP;
  for (let i = 0; i < L.n; i++) {
    const ax = L.ax[i];
    const ay = L.ay[i];
    const w = L.w[i];
    const h = L.h[i];
    let bx = ax - w / 2;
    let by = ay - d - h;
    let found = false;
    for (let k = 0; k < 8 + CLIMB && !found; k++) {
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
        default: x = ax - w / 2; y = ay - d - h - (k - 7) * (h + GAP); // climbing
      }
      x = Math.max(0, Math.min(width - w, x));
      y = Math.max(0, Math.min(height - h, y));
      if (!overlaps(L, i, x, y, w, h, r)) {
        bx = x;
        by = y;
        found = true;
        L.lead[i] = k >= 8 ? 1 : 0;
      }
    }
    if (!found) {
      bx = Math.max(0, Math.min(width - w, bx));
      by = Math.max(0, Math.min(height - h, by));
      L.lead[i] = 0;
    }
    L.x[i] = bx;
    L.y[i] = by;
  }
}
