// The refusals and breakdowns a player meets, each shown with the service's
// own words: a wrong password, files that are not demos, an upload cut off
// mid-way and resumed after a reload, and the demo limit.
import { expect, test, type Page } from "@playwright/test";
import { randomBytes } from "node:crypto";
import { logIn, newEmail, PASSWORD, signUp, submitLogin, url } from "./helpers";

test.describe.configure({ mode: "serial" });

// One browser page for the whole story, signed in once: the service budgets
// sign-ins per address, and a player does not sign in before every step either.
let page: Page;
test.beforeAll(async ({ browser }) => {
  page = await (await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: "zh-CN" })).newPage();
});
test.afterAll(async () => {
  await page.context().close();
});

const email = newEmail("errors");
const MiB = 1024 * 1024;

// A file that starts like a demo but holds noise: it uploads, then fails to parse.
function fakeDemo(bytes: number): Buffer {
  const b = randomBytes(bytes);
  Buffer.from("PBDEMS2\0", "binary").copy(b, 0);
  return b;
}
const resumable = { name: "cut-off.dem", mimeType: "application/octet-stream", buffer: fakeDemo(20 * MiB) };

test("wrong passwords and a password change", async () => {
  await signUp(page, email);
  await page.getByRole("button", { name: "退出" }).click();
  await submitLogin(page, email, "not-the-password");
  await expect(page.getByRole("alert")).toHaveText("邮箱或密码错误");

  await logIn(page, email);
  await page.locator("input[name=currentPassword]").fill("not-the-password");
  await page.locator("input[name=newPassword]").fill("a-brand-new-password");
  await page.getByRole("button", { name: "更新密码" }).click();
  await expect(page.getByRole("alert")).toHaveText("当前密码不正确");
  await page.locator("input[name=currentPassword]").fill(PASSWORD);
  await page.getByRole("button", { name: "更新密码" }).click();
  await expect(page.getByRole("alert")).toContainText("密码已更新");
  // The old password no longer opens the account; the new one does.
  await page.getByRole("button", { name: "退出" }).click();
  await submitLogin(page, email, PASSWORD);
  await expect(page.getByRole("alert")).toHaveText("邮箱或密码错误");
  await logIn(page, email, "a-brand-new-password");
});

test("files that are not demos are refused before anything is sent", async () => {
  await page.goto(url("/library"));
  const creates: string[] = [];
  page.on("request", (r) => r.method() === "POST" && r.url().endsWith("/api/demos") && creates.push(r.url()));
  await page.getByTestId("demo-file").setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hello") });
  await expect(page.getByTestId("upload-row").first()).toContainText("只能上传 .dem 格式的 CS2 Demo 文件");
  await page.getByTestId("demo-file").setInputFiles({ name: "video.dem", mimeType: "application/octet-stream", buffer: randomBytes(4096) });
  await expect(page.getByTestId("upload-row").first()).toContainText("文件不是有效的 CS2 Demo，请检查下载是否完成");
  expect(creates).toEqual([]);
});

test("an upload cut off mid-way resumes after a reload, sending only the missing parts", async () => {
  await page.goto(url("/library"));
  // The store takes part 1 and then the connection drops for every later part.
  await page.route(/partNumber=\d+/, (route) =>
    /partNumber=1(&|$)/.test(route.request().url()) ? route.continue() : route.abort("connectionreset"),
  );
  await page.getByTestId("demo-file").setInputFiles(resumable);
  const row = page.getByTestId("upload-row").first();
  await expect(row).toContainText("连接中断，正在重试");
  await expect(row).toContainText("上传失败", { timeout: 60_000 });
  await expect(row.getByRole("alert")).toContainText("上传中断");
  const stalled = Number(await row.getByTestId("upload-progress").getAttribute("aria-valuenow"));
  expect(stalled).toBeGreaterThanOrEqual(39);
  expect(stalled).toBeLessThan(100);

  // The tab is reloaded: the demo waits in the library for the same file.
  await page.unroute(/partNumber=\d+/);
  await page.reload();
  const demo = page.locator("[data-testid=demo-row]", { hasText: "cut-off.dem" });
  await expect(demo).toHaveAttribute("data-status", "uploading");
  const sent: string[] = [];
  page.on("request", (r) => {
    const m = /partNumber=(\d+)/.exec(r.url());
    if (r.method() === "PUT" && m) sent.push(m[1]);
  });
  const chooser = page.waitForEvent("filechooser");
  await demo.getByRole("button", { name: "继续上传" }).click();
  await (await chooser).setFiles(resumable);
  await expect(page.getByTestId("upload-row").first()).toContainText("上传完成", { timeout: 60_000 });
  expect(sent.sort()).toEqual(["2", "3"]);

  // Noise does not parse: the row says so in the service's words.
  await expect(demo).toHaveAttribute("data-status", /retrying|failed/, { timeout: 120_000 });
  await expect(demo.locator(".error")).toHaveText(/解析未完成，任务将自动重试|解析失败。请检查文件是否为完整的 CS2 Demo 后重试/);
});

test("the demo limit is shown as the service words it", async () => {
  await page.goto(url("/library"));
  await page.getByTestId("demo-file").setInputFiles({ name: "one-too-many.dem", mimeType: "application/octet-stream", buffer: fakeDemo(64 * 1024) });
  await expect(page.getByTestId("upload-row").first().getByRole("alert")).toHaveText("Demo 数量已到上限，请先删除不再需要的 Demo");
  await page.goto(url("/"));
  await expect(page.getByRole("progressbar", { name: "Demo 数量" })).toHaveAttribute("aria-valuenow", "100");
});
