// How the round list tells a side's economy: the kind of buy in the
// interface's words, and amounts of money.

export const BUY_TEXT: Record<string, string> = { pistol: "手枪局", eco: "经济局", force: "强起", full: "全起" };

export function money(n: number | undefined): string {
  if (n === undefined || n < 0) return "";
  return "$" + n.toLocaleString("en-US");
}
