import { describe, expect, it } from "vitest";
import { hasDemoSignature, isDemoFileName, missingParts, PART_SIZE, planParts, receivedBytes, retryDelay } from "./upload";

const MiB = 1024 * 1024;

describe("upload part planning", () => {
  it.each([
    [8, [8]],
    [PART_SIZE, [PART_SIZE]],
    [PART_SIZE + 1, [PART_SIZE, 1]],
    [20 * MiB, [8 * MiB, 8 * MiB, 4 * MiB]],
  ])("a file of %d bytes is cut into parts of %j", (size, lengths) => {
    const plan = planParts(size);
    expect(plan.map((p) => p.end - p.start)).toEqual(lengths);
    expect(plan.map((p) => p.number)).toEqual(lengths.map((_, i) => i + 1));
    expect(plan[plan.length - 1].end).toBe(size);
  });

  it("sends only the parts the store has not got", () => {
    const plan = planParts(20 * MiB);
    expect(missingParts(plan, [1, 3]).map((p) => p.number)).toEqual([2]);
    expect(missingParts(plan, []).length).toBe(3);
    expect(missingParts(plan, [1, 2, 3])).toEqual([]);
    expect(receivedBytes(plan, [1, 3])).toBe(12 * MiB);
  });

  it("backs off between attempts, up to 8 s", () => {
    expect([1, 2, 3, 4, 5, 9].map(retryDelay)).toEqual([500, 1000, 2000, 4000, 8000, 8000]);
  });

  it("recognises demo files by name and signature", () => {
    expect(isDemoFileName("match.DEM")).toBe(true);
    expect(isDemoFileName("match.dem.gz")).toBe(false);
    expect(hasDemoSignature(new TextEncoder().encode("PBDEMS2\0rest"))).toBe(true);
    expect(hasDemoSignature(new TextEncoder().encode("PBDEMS2"))).toBe(false);
    expect(hasDemoSignature(new TextEncoder().encode("HL2DEMO\0"))).toBe(false);
  });
});
