// Watching a demo inside CS2 from the replay viewer, as a player on their own
// PC does: open the shown moment in the game, let the game follow the viewer
// (play, speed, seek, pause), look at the game's live picture, close the game.
// The game is the fake one of tests/fakegame; the picture comes from FFmpeg.
import { expect, test, type Page } from "@playwright/test";
import { readFileSync } from "node:fs";
import { fakeGames } from "./fake-game";
import { newEmail, signUp, url, waitStatus } from "./helpers";

test.describe.configure({ mode: "serial" });

let page: Page;
test.beforeAll(async ({ browser }) => {
  page = await (await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: "zh-CN" })).newPage();
});
test.afterAll(async () => {
  await page.context().close();
});

const gameLog = () => {
  try {
    return readFileSync(process.env.E2E_FAKE_CONSOLE_LOG!, "utf8");
  } catch {
    return "";
  }
};
// The game's console log since `from` (its length before a step).
async function expectLog(from: number, text: string | RegExp) {
  await expect.poll(() => gameLog().slice(from), { timeout: 20_000 }).toMatch(text);
}

let demoId = "";

test("a ready demo's replay offers to open it in CS2", async () => {
  await signUp(page, newEmail("gamer"));
  await page.goto(url("/library"));
  await page.getByTestId("demo-file").setInputFiles(process.env.E2E_FORGED_DEM!);
  await waitStatus(page, "forged-full-match.dem", "ready");
  demoId = (await page.locator("[data-testid=demo-row]", { hasText: "forged-full-match.dem" }).getAttribute("data-id"))!;
  await page.goto(url(`/replay/${demoId}?round=2`));
  await page.waitForFunction(() => window.__replay && !window.__replay.loading);
  await expect(page.getByTestId("open-in-game")).toHaveText("在 CS2 中打开");
});

test("the game opens at the viewer's moment and follows play, speed, seek and pause", async () => {
  const before = gameLog().length;
  await page.getByTestId("open-in-game").click();
  await expect(page.getByTestId("game-status")).toHaveText("CS2 已打开，跟随回放", { timeout: 60_000 });
  expect(fakeGames(process.env.E2E_FAKE_CS2!)).toHaveLength(1);
  await expectLog(before, /Playing demo from .*match\.dem/);
  await expectLog(before, /Demo: goto tick \d+/);

  let mark = gameLog().length;
  await page.getByTestId("play").click();
  await expectLog(mark, "Demo resumed");

  mark = gameLog().length;
  await page.getByTestId("speed").selectOption("2");
  await expectLog(mark, "Demo timescale 2");
  // A viewer speed the game lacks goes to the game's fastest.
  mark = gameLog().length;
  await page.getByTestId("speed").selectOption("8");
  await expectLog(mark, "Demo timescale 4");

  mark = gameLog().length;
  const bar = page.getByTestId("timeline");
  const box = (await bar.boundingBox())!;
  await page.mouse.click(box.x + box.width * 0.8, box.y + box.height / 2);
  await expectLog(mark, /Demo: goto tick \d+/);

  mark = gameLog().length;
  await page.getByTestId("play").click();
  await expectLog(mark, "Demo paused");
});

test("the game's live picture shows in the page", async () => {
  await page.getByTestId("toggle-feed").click();
  const img = page.getByTestId("game-feed");
  await expect(img).toBeVisible();
  await expect.poll(() => img.evaluate((el) => (el as HTMLImageElement).naturalWidth), { timeout: 20_000 }).toBeGreaterThan(0);
  // One page at a time: a second viewer of the same picture is refused.
  const second = await page.evaluate(async (id) => (await fetch(`/api/demos/${id}/game-feed`)).status, demoId);
  expect(second).toBe(409);
  await page.getByTestId("toggle-feed").click();
  await expect(img).toHaveCount(0);
});

test("closing the game ends the session", async () => {
  await page.getByTestId("close-game").click();
  await expect(page.getByTestId("open-in-game")).toHaveText("在 CS2 中打开");
  await expect.poll(() => fakeGames(process.env.E2E_FAKE_CS2!).length, { timeout: 20_000 }).toBe(0);
  // The service forgot it: controls are refused until the next open.
  await expect
    .poll(() =>
      page.evaluate(
        async (id) =>
          (
            await fetch(`/api/demos/${id}/game-controls`, {
              method: "POST",
              headers: { "X-Demo-Request": "1", "Content-Type": "application/json" },
              body: JSON.stringify({ action: "play" }),
            })
          ).status,
        demoId,
      ),
    )
    .toBe(404);
});
