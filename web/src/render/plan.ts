// The tactical video's timeline: which clip and which demo moment each video
// frame shows. Pure; the render page and its unit test use it.
import type { Match, RoundData } from "../lib/types";

export interface RenderClip {
  demoId?: string;
  player?: string;
  round: number;
  start: number;
  end: number;
  killIds?: string[];
  perspective?: string;
  replay: RoundData;
}

export interface RenderSpec {
  view: string; // "global" or "follow"
  fps: number;
  width: number;
  merged: boolean;
}

export interface RenderPlan {
  match: Match;
  spec: RenderSpec;
  clips: RenderClip[];
  files: number;
}

// Frames of a clip: its length at the video's rate, at least one.
export function clipFrames(clip: { start: number; end: number }, fps: number): number {
  return Math.max(1, Math.round(((clip.end - clip.start) * fps) / 1000));
}

// The demo moment of frame `i` of a clip.
export function frameTime(clip: { start: number }, fps: number, i: number): number {
  return clip.start + (i * 1000) / fps;
}

// Output height for a width: 16:9, rounded to an even number for the encoder.
export function videoHeight(width: number): number {
  return Math.round((width * 9) / 16 / 2) * 2;
}
