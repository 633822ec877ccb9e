// What the replay page exposes on window for the browser tests and the render
// page's driver: the scene and view of the last drawn frame, and the playback.
import type { View } from "./draw/draw";
import type { Scene } from "./draw/track";

declare global {
  interface Window {
    __scene?: Scene;
    __view?: View;
    // The map drawn under the players: the radar image, the walkable area drawn
    // from the match, or none yet; its floors with the heights they cover.
    __map?: { kind: "radar" | "walkable" | "none"; levels: { name: string; altitudeMin: number; altitudeMax: number }[] };
    __replay?: { t: number; round: number; playing: boolean; loading: boolean; drawMs: number[]; status?: import("./draw/roundstate").RoundStatus };
  }
}
