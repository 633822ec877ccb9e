// A tiny history router: the path is the state; links call navigate().
import { useEffect, useState } from "preact/hooks";

const listeners = new Set<() => void>();

export function navigate(to: string, replace = false) {
  if (to === location.pathname + location.search) return;
  if (replace) history.replaceState(null, "", to);
  else history.pushState(null, "", to);
  listeners.forEach((f) => f());
  window.scrollTo(0, 0);
}

window.addEventListener("popstate", () => listeners.forEach((f) => f()));

export function useLocation(): { path: string; query: URLSearchParams } {
  const [, set] = useState(0);
  useEffect(() => {
    const f = () => set((n) => n + 1);
    listeners.add(f);
    return () => void listeners.delete(f);
  }, []);
  return { path: location.pathname, query: new URLSearchParams(location.search) };
}

// Intercepts clicks on same-site links so they route without a reload.
export function linkClick(e: MouseEvent) {
  const a = (e.target as HTMLElement).closest?.("a");
  if (!a || e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || a.target) return;
  const href = a.getAttribute("href");
  if (!href || !href.startsWith("/") || href.startsWith("//") || a.hasAttribute("download")) return;
  e.preventDefault();
  navigate(href);
}

export function replayLink(demoId: string, round?: number, ms?: number, player?: string): string {
  const q = new URLSearchParams();
  if (round) q.set("round", String(round));
  if (ms !== undefined) q.set("t", String(Math.round(ms)));
  if (player) q.set("player", player);
  const s = q.toString();
  return `/replay/${encodeURIComponent(demoId)}${s ? "?" + s : ""}`;
}
