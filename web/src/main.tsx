import { render } from "preact";
import { useEffect } from "preact/hooks";
import "./styles.css";
import { api, setUnauthorizedHandler } from "./lib/api";
import { linkClick, navigate, useLocation } from "./lib/router";
import { account, config } from "./lib/session";
import { lastDemo } from "./lib/context";
import { AuthPage } from "./pages/Auth";
import { HomePage } from "./pages/Home";
import { LibraryPage } from "./pages/Library";
import { ReplayPage } from "./pages/Replay";
import { ReviewPage } from "./pages/Review";
import { HighlightsPage } from "./pages/Highlights";
import { SoonPage } from "./pages/Soon";
import { DemoPicker } from "./pages/DemoPicker";
import { RenderPage } from "./pages/Render";
import { NadesPage } from "./pages/Nades";
import { ExportsPage } from "./pages/Exports";
import { pageTitle } from "./lib/title";

// The pages of the navigation: one name each, used by the link and the tab title.
export const PAGE_NAMES: Record<string, string> = {
  "": "账户与用量",
  library: "Demo 库",
  replay: "回放",
  review: "复盘",
  highlights: "高光",
  exports: "导出",
  nades: "道具教学",
};

setUnauthorizedHandler(() => account.set(null));

function Header({ path }: { path: string }) {
  const me = account.use();
  const demo = lastDemo.use();
  const section = path.split("/")[1] ?? "";
  const link = (href: string, key: string, text: string) => (
    <a href={href} class={section === key ? "active" : ""}>
      {text}
    </a>
  );
  const withDemo = (key: string) => (demo ? `/${key}/${demo}` : `/${key}`);
  return (
    <header class="top">
      <a href="/" class="brand">
        <span class="logo">K</span>Korvane
      </a>
      {me && (
        <nav>
          {link("/library", "library", PAGE_NAMES.library)}
          {link(withDemo("replay"), "replay", PAGE_NAMES.replay)}
          {link(withDemo("review"), "review", PAGE_NAMES.review)}
          {link(withDemo("highlights"), "highlights", PAGE_NAMES.highlights)}
          {link("/exports", "exports", PAGE_NAMES.exports)}
          {link("/nades", "nades", PAGE_NAMES.nades)}
        </nav>
      )}
      <div class="spacer" />
      {me && (
        <div class="who">
          <a href="/" class={section === "" ? "active" : ""} title="账户与用量">
            {me.email}
          </a>
          <span class={`plan plan-${me.plan}`}>{me.plan === "plus" ? "Plus" : "免费版"}</span>
          <button
            class="ghost"
            onClick={async () => {
              try {
                await api.logout();
              } finally {
                account.set(null);
                navigate("/");
              }
            }}
          >
            退出
          </button>
        </div>
      )}
    </header>
  );
}

function Page({ path }: { path: string }) {
  const [, section, id] = path.split("/");
  const demoId = id ? decodeURIComponent(id) : "";
  switch (section) {
    case "":
      return <HomePage />;
    case "library":
      return <LibraryPage />;
    case "replay":
      return demoId ? <ReplayPage demoId={demoId} /> : <DemoPicker target="replay" />;
    case "review":
      return demoId ? <ReviewPage demoId={demoId} /> : <DemoPicker target="review" />;
    case "highlights":
      return demoId ? <HighlightsPage demoId={demoId} /> : <DemoPicker target="highlights" />;
    case "exports":
      return <ExportsPage demoId={demoId} />;
    case "nades":
      return <NadesPage />;
    default:
      return <SoonPage title="找不到页面" text="这个地址没有对应的页面。" />;
  }
}

function App() {
  const { path } = useLocation();
  const me = account.use();
  const cfg = config.use();
  useEffect(() => {
    api.config().then(config.set, () => config.set(null));
    api.me().then(account.set, () => account.set(null));
  }, []);
  // The tab's title names the page; the replay adds its map and round itself.
  const section = path.split("/")[1] ?? "";
  useEffect(() => {
    if (path === "/render" || section === "replay") return;
    const name = me === null ? "登录" : section in PAGE_NAMES ? PAGE_NAMES[section] : "找不到页面";
    document.title = pageTitle(name);
  }, [path, me === null]);
  if (path === "/render") return <RenderPage />;
  return (
    <div class="shell" onClick={linkClick as never}>
      <Header path={path} />
      {cfg?.announcement && <div class="announce">{cfg.announcement}</div>}
      <main>{me === undefined ? <div class="loading">加载中…</div> : me === null ? <AuthPage /> : <Page path={path} />}</main>
      <footer>
        Korvane · CS2 Demo 复盘
        {cfg?.feedbackUrl && (
          <>
            {" · "}
            <a href={cfg.feedbackUrl} target="_blank" rel="noopener noreferrer">
              反馈
            </a>
          </>
        )}
      </footer>
    </div>
  );
}

render(<App />, document.getElementById("app")!);
