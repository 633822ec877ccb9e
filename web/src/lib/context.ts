// The demo last opened, so the header's replay/review/highlights links stay on it.
import { signal } from "./signal";

export const lastDemo = signal<string>(sessionStorage.getItem("korvane.lastDemo") ?? "");

export function openedDemo(id: string) {
  if (lastDemo.get() === id) return;
  sessionStorage.setItem("korvane.lastDemo", id);
  lastDemo.set(id);
}
