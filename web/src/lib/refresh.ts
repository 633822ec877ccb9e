// Replays parsed before the players' money and equipment were read (visual
// generation below 5) are brought up to date by the service's visual refresh;
// opening one asks for it once per page life. Refusals (the web replay
// switched off) and failures are quiet: the page works without the detail.
import { api } from "./api";
import type { Match } from "./types";

export const VISUAL_VERSION = 5;
const asked = new Set<string>();

export function ensureVisuals(demoId: string, match: Pick<Match, "visualVersion">) {
  if ((match.visualVersion ?? 0) >= VISUAL_VERSION || asked.has(demoId)) return;
  asked.add(demoId);
  api.refreshVisuals(demoId).catch(() => undefined);
}
