// The grenade tutorial library as a player meets it: a file that is not an
// MP4 is refused with the service's words, a real MP4 is published, listed
// for its map (and only there) and plays in the page.
import { expect, test } from "@playwright/test";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { newEmail, signUp, url } from "./helpers";

function makeMp4(): Buffer {
  const dir = mkdtempSync(join(tmpdir(), "korvane-nade-"));
  const out = join(dir, "smoke.mp4");
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30", "-t", "3",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-y", out], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
  const bytes = readFileSync(out);
  rmSync(dir, { recursive: true, force: true });
  return bytes;
}

test("publish a smoke tutorial and watch it", async ({ page }) => {
  await signUp(page, newEmail("nades"));
  await page.getByRole("link", { name: "道具教学" }).click();
  await expect(page.getByRole("heading", { name: "道具教学", exact: true })).toBeVisible();
  await page.getByTestId("nades-map").selectOption("de_nuke");
  await expect(page.getByTestId("tutorials-empty")).toBeVisible();
  // Beside them, the player's own throws: none without parsed demos.
  await expect(page.getByTestId("my-throws")).toContainText("你的 Demo 里还没有这张地图的投掷记录。");

  const form = page.getByTestId("publish-form");
  await form.getByLabel("道具").selectOption("smoke");
  await form.getByLabel("标题").fill("外场烟封天台");
  await form.getByLabel("落点").fill("外场天台");
  await form.getByLabel("说明").fill("站在车库门口，准星对准天线顶端，跳投。");

  await form.getByTestId("tutorial-file").setInputFiles({ name: "notes.mp4", mimeType: "video/mp4", buffer: Buffer.from("x".repeat(4096)) });
  await form.getByRole("button", { name: "发布" }).click();
  await expect(form.getByRole("alert")).toHaveText("文件不是有效的 MP4 视频");

  await form.getByTestId("tutorial-file").setInputFiles({ name: "smoke.mp4", mimeType: "video/mp4", buffer: makeMp4() });
  await form.getByRole("button", { name: "发布" }).click();
  await expect(form.getByRole("alert")).toHaveText("教学已发布");

  const card = page.getByTestId("tutorial");
  await expect(card).toHaveCount(1);
  await expect(card).toContainText("外场烟封天台");
  await expect(card).toContainText("烟雾弹 · 落点：外场天台");
  await expect(card).toContainText("站在车库门口");

  // The video comes through the signed link and plays.
  const video = card.locator("video");
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.duration), { timeout: 20_000 }).toBeGreaterThan(2.5);
  await video.evaluate((v: HTMLVideoElement) => {
    v.muted = true;
    return v.play();
  });
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 20_000 }).toBeGreaterThan(0.5);

  // Listed for its own map only, also after a reload.
  await page.goto(url("/nades?map=de_mirage"));
  await expect(page.getByTestId("tutorials-empty")).toBeVisible();
  await page.goto(url("/nades?map=de_nuke"));
  await expect(page.getByTestId("tutorial")).toContainText("外场烟封天台");
});
