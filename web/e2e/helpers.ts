import { expect, type Page, type Route } from "@playwright/test";
import { randomBytes } from "node:crypto";

export const base = () => process.env.E2E_BASE_URL!;
export const url = (path: string) => base() + path;

export function newEmail(tag: string): string {
  return `${tag}-${randomBytes(5).toString("hex")}@example.test`;
}
export const PASSWORD = "correct-horse-42";

// Each sign-up comes from an address of its own, as different players would:
// the service trusts the loopback proxy (see global-setup.ts) and budgets
// registrations per client address. Only the registration carries it, so
// everything after it is a request from this machine again.
function clientAddress(): string {
  const b = randomBytes(2);
  return `198.18.${b[0]}.${b[1]}`;
}

export async function signUp(page: Page, email: string, password = PASSWORD) {
  const from = clientAddress();
  const register = (route: Route) =>
    route.continue({ headers: { ...route.request().headers(), "x-forwarded-for": from } });
  await page.route("**/api/auth/register", register);
  await page.goto(url("/"));
  await page.getByRole("button", { name: "注册", exact: true }).click();
  await page.getByLabel("邮箱").fill(email);
  await page.getByLabel("密码").fill(password);
  await page.getByRole("button", { name: "注册并登录" }).click();
  await expect(page.getByRole("button", { name: "退出" })).toBeVisible();
  await page.unroute("**/api/auth/register", register);
}

export async function logIn(page: Page, email: string, password = PASSWORD) {
  await submitLogin(page, email, password);
  await expect(page.getByRole("button", { name: "退出" })).toBeVisible();
}

export async function submitLogin(page: Page, email: string, password = PASSWORD) {
  await page.goto(url("/"));
  await page.getByLabel("邮箱").fill(email);
  await page.getByLabel("密码").fill(password);
  await page.locator("form button[type=submit]").click();
}

// Waits until the library row of the named file reaches `status`.
export async function waitStatus(page: Page, name: string, status: string, timeout = 180_000) {
  await expect(page.locator(`[data-testid=demo-row]`, { hasText: name })).toHaveAttribute("data-status", status, { timeout });
}
