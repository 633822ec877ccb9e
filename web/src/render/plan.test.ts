import { describe, expect, it } from "vitest";
import { clipFrames, frameTime, videoHeight } from "./plan";

describe("render timeline", () => {
  it.each([
    [{ start: 1000, end: 4000 }, 30, 90],
    [{ start: 1000, end: 4010 }, 60, 181],
    [{ start: 5, end: 5 }, 30, 1],
  ])("clip %o at %i fps has %i frames", (clip, fps, frames) => {
    expect(clipFrames(clip, fps)).toBe(frames);
  });
  it("steps frames by the frame period", () => {
    expect(frameTime({ start: 1000 }, 30, 3)).toBe(1100);
  });
  it("sizes 16:9", () => {
    expect(videoHeight(1280)).toBe(720);
    expect(videoHeight(1920)).toBe(1080);
  });
});
