// The link between the replay viewer and CS2 on the player's own PC: opens
// the shown moment in the game, then keeps the game in step with the viewer
// (play, pause, speed, seek) until it is closed. One link per viewer page.
import { ApiError, errorText } from "./api";

export interface GamePosition {
  round: number;
  ms: number;
  player: string;
}

// The speeds the game plays demos at; faster viewer speeds map to the fastest.
export const GAME_RATES = [0.25, 0.5, 1, 1.5, 2, 4] as const;
export function gameRate(speed: number): number {
  let best: number = GAME_RATES[0];
  for (const r of GAME_RATES) if (r <= speed) best = r;
  return best;
}

const SEEK_DELAY_MS = 350;

async function post(path: string, body: unknown): Promise<unknown> {
  let res: Response;
  try {
    res = await fetch(path, {
      method: "POST",
      headers: { "X-Demo-Request": "1", "Content-Type": "application/json" },
      credentials: "same-origin",
      body: JSON.stringify(body),
    });
  } catch {
    throw new ApiError(0, errorText(null));
  }
  if (res.status === 204) return undefined;
  const data = await res.json().catch(() => undefined);
  if (!res.ok) throw new ApiError(res.status, (data as { error?: string } | undefined)?.error ?? errorText(null));
  return data;
}

export type GameState = "closed" | "opening" | "open";

export class GameLink {
  state: GameState = "closed";
  positioned = false;
  error = "";
  private seekTimer = 0;

  constructor(readonly demoId: string, private readonly changed: () => void) {}

  private get base() {
    return `/api/demos/${encodeURIComponent(this.demoId)}`;
  }
  get feedUrl() {
    return `${this.base}/game-feed`;
  }

  // Opens the moment in the game, or moves the open game there.
  async open(at: GamePosition, playing: boolean, speed: number) {
    if (this.state === "opening") return;
    const wasOpen = this.state === "open";
    this.state = "opening";
    this.error = "";
    this.changed();
    try {
      const answer = (await post(`${this.base}/play-in-cs2`, at)) as { positioned?: boolean } | undefined;
      this.state = "open";
      if (answer) this.positioned = !!answer.positioned;
      if (!wasOpen || answer) {
        await this.control({ action: "rate", rate: gameRate(speed) });
        if (playing) await this.control({ action: "play" });
      }
    } catch (e) {
      this.state = wasOpen ? "open" : "closed";
      this.error = errorText(e);
    }
    this.changed();
  }

  playing(on: boolean) {
    void this.control({ action: on ? "play" : "pause" });
  }
  speed(speed: number) {
    void this.control({ action: "rate", rate: gameRate(speed) });
  }
  // Seeks after the viewer's position settled (a dragged timeline sends one seek).
  moved(at: GamePosition) {
    if (this.state !== "open") return;
    window.clearTimeout(this.seekTimer);
    this.seekTimer = window.setTimeout(() => void this.control({ action: "seek", ...at }), SEEK_DELAY_MS);
  }
  async close() {
    window.clearTimeout(this.seekTimer);
    await this.control({ action: "close" });
    this.state = "closed";
    this.changed();
  }

  private async control(body: Record<string, unknown>) {
    if (this.state !== "open") return;
    try {
      await post(`${this.base}/game-controls`, body);
      if (this.error) {
        this.error = "";
        this.changed();
      }
    } catch (e) {
      // The session is gone (the game was closed): the link is closed too.
      if (e instanceof ApiError && e.status === 404) this.state = "closed";
      else this.error = errorText(e);
      this.changed();
    }
  }
}
