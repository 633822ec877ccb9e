// Formatting of sizes, times and names, shared by every page.

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return "—";
  if (n < 1024) return `${n} B`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

// A demo-clock span in milliseconds as m:ss (never negative).
export function formatClock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function formatDate(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const p = (x: number) => String(x).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

export const STATUS_TEXT: Record<string, string> = {
  uploading: "上传中",
  queued: "排队中",
  parsing: "解析中",
  ready: "已就绪",
  failed: "解析失败",
  duplicate: "重复 Demo",
  retrying: "等待重试",
};

export function mapLabel(map: string | undefined): string {
  if (!map) return "未知地图";
  const base = map.split(/[\\/]/).pop() ?? map;
  return base.replace(/\.[a-z0-9]+$/i, "");
}

export function percent(part: number, whole: number): number {
  if (!(whole > 0)) return 0;
  return Math.max(0, Math.min(100, (part / whole) * 100));
}
