// The grenade page: the chosen map's published tutorials with their videos,
// the form that publishes one (an MP4 file, or the take recorded on this PC),
// and, where the game runs on this machine, the practice controls: start a
// practice session, throw a line-up, restore the view, record a take.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, errorText, takeVideoUrl, tutorialVideoUrl } from "../lib/api";
import { navigate, useLocation } from "../lib/router";
import { config } from "../lib/session";
import { formatClock } from "../lib/format";
import { loadCatalog, type CatalogLineup, type LineupSource } from "../lib/lineups";
import { mapKey, mapName } from "../lib/names";
import type { GrenadeKind, PracticeStatus, RecordedThrow, TakeStatus, Tutorial } from "../lib/types";
import { ThrowMap } from "./ThrowMap";

const MAPS = ["de_mirage", "de_inferno", "de_dust2", "de_nuke", "de_ancient", "de_anubis", "de_vertigo", "de_overpass", "de_train"];
const MAP_PATTERN = /^[a-z0-9][a-z0-9_]{1,63}$/;

export const KIND_TEXT: Record<GrenadeKind, string> = {
  smoke: "烟雾弹",
  flash: "闪光弹",
  hegrenade: "手雷",
  molotov: "燃烧瓶",
  incendiary: "燃烧弹",
  decoy: "诱饵弹",
};

const TAKE_TEXT: Record<string, string> = {
  starting: "正在寻找 CS2 窗口…",
  recording: "录制中",
  finishing: "正在保存录像…",
  ready: "录像已就绪",
  error: "录制失败",
};

export function NadesPage() {
  const { query } = useLocation();
  const cfg = config.use();
  const asked = query.get("map") ?? "";
  // Without a map in the address the page opens on the map the player has
  // the most parsed demos of.
  const [usual, setUsual] = useState<string | null>(MAP_PATTERN.test(asked) ? asked : null);
  useEffect(() => {
    if (MAP_PATTERN.test(asked)) return;
    api.demos().then(
      (ds) => {
        const count = new Map<string, number>();
        for (const d of ds) {
          const k = mapKey(d.map);
          if (d.status === "ready" && MAP_PATTERN.test(k)) count.set(k, (count.get(k) ?? 0) + 1);
        }
        const best = [...count.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
        setUsual(best ?? MAPS[0]);
      },
      () => setUsual(MAPS[0]),
    );
  }, [asked]);
  const map = MAP_PATTERN.test(asked) ? asked : usual ?? "";
  const [items, setItems] = useState<Tutorial[] | null>(null);
  const [next, setNext] = useState<number | undefined>(undefined);
  const [error, setError] = useState("");
  const [take, setTake] = useState<TakeStatus | null>(null);

  async function load(offset = 0) {
    try {
      const page = await api.tutorials(map, offset);
      setItems((old) => (offset === 0 ? page.items : [...(old ?? []), ...page.items]));
      setNext(page.next);
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  }
  useEffect(() => {
    if (!map) return;
    setItems(null);
    load(0);
  }, [map]);

  if (!map) return <div class="loading">正在读取…</div>;
  return (
    <div class="page nades">
      <div class="page-head">
        <h1>道具教学</h1>
        <label class="inline">
          地图
          <select data-testid="nades-map" value={map} onChange={(e) => navigate(`/nades?map=${e.currentTarget.value}`)}>
            {(MAPS.includes(map) ? MAPS : [map, ...MAPS]).map((m) => (
              <option value={m}>{mapName(m)}</option>
            ))}
          </select>
        </label>
      </div>
      {cfg?.practice && <PracticePanel map={map} onTake={setTake} />}
      <PublishForm map={map} take={take} onPublished={() => load(0)} />
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {items === null ? (
        <p class="muted">正在读取教学…</p>
      ) : items.length === 0 ? (
        <p class="muted" data-testid="tutorials-empty">这张地图还没有道具教学。</p>
      ) : (
        <ul class="tutorials">
          {items.map((t) => (
            <TutorialCard key={t.id} t={t} />
          ))}
        </ul>
      )}
      {next !== undefined && (
        <button class="ghost" onClick={() => load(next)}>
          加载更多
        </button>
      )}
      <MyThrows map={map} />
    </div>
  );
}

const WEAPON_TEXT: Record<string, string> = { ...KIND_TEXT };

// The grenades the player threw in their own parsed demos on this map, each
// a link to its moment in the replay.
function MyThrows({ map }: { map: string }) {
  const [kind, setKind] = useState("");
  const [side, setSide] = useState("");
  const [rows, setRows] = useState<RecordedThrow[] | null>(null);
  const [next, setNext] = useState<number | undefined>(undefined);
  const [error, setError] = useState("");

  async function load(offset = 0) {
    try {
      const page = await api.throws(map, kind, side, offset);
      setRows((old) => (offset === 0 ? page.throws : [...(old ?? []), ...page.throws]));
      setNext(page.next);
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  }
  useEffect(() => {
    setRows(null);
    load(0);
  }, [map, kind, side]);

  return (
    <section class="card my-throws" data-testid="my-throws">
      <div class="page-head">
        <h2>我的投掷</h2>
        <div class="row">
          <select value={kind} onChange={(e) => setKind(e.currentTarget.value)} aria-label="道具筛选">
            <option value="">全部道具</option>
            <option value="smoke">烟雾弹</option>
            <option value="flash">闪光弹</option>
            <option value="fire">燃烧瓶和燃烧弹</option>
            <option value="hegrenade">手雷</option>
            <option value="decoy">诱饵弹</option>
          </select>
          <select value={side} onChange={(e) => setSide(e.currentTarget.value)} aria-label="阵营筛选">
            <option value="">双方</option>
            <option value="CT">CT</option>
            <option value="T">T</option>
          </select>
        </div>
      </div>
      {error && <p class="error">{error}</p>}
      {rows !== null && rows.length === 0 && <p class="muted">你的 Demo 里还没有这张地图的投掷记录。</p>}
      {rows !== null && rows.length > 0 && <ThrowMap map={map} rows={rows} />}
      {rows !== null && rows.length > 0 && (
        <table class="throws">
          <tbody>
            {rows.map((t) => (
              <tr key={`${t.demoId}-${t.id}`}>
                <td>{WEAPON_TEXT[t.weapon ?? ""] ?? t.weapon}</td>
                <td>{t.side}</td>
                <td>{t.playerName}</td>
                <td class="muted">{t.demoName}</td>
                <td>
                  第 {t.round} 回合 {formatClock(t.ms - t.roundStart)}
                </td>
                <td>
                  <a href={`/replay/${encodeURIComponent(t.demoId)}?round=${t.round}&t=${t.ms}${t.actor ? `&player=${encodeURIComponent(t.actor)}` : ""}`}>在回放中查看</a>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {next !== undefined && (
        <button class="ghost" onClick={() => load(next)}>
          加载更多
        </button>
      )}
    </section>
  );
}

function TutorialCard({ t }: { t: Tutorial }) {
  return (
    <li class="card tutorial" data-testid="tutorial">
      <video controls preload="metadata" src={tutorialVideoUrl(t.id)} aria-label={t.title} />
      <div>
        <h3>{t.title}</h3>
        <p class="muted">
          {KIND_TEXT[t.kind] ?? t.kind} · 落点：{t.target}
        </p>
        {t.instructions && <p class="instructions">{t.instructions}</p>}
      </div>
    </li>
  );
}

function PublishForm({ map, take, onPublished }: { map: string; take: TakeStatus | null; onPublished: () => void }) {
  const [kind, setKind] = useState<GrenadeKind>("smoke");
  const [title, setTitle] = useState("");
  const [target, setTarget] = useState("");
  const [instructions, setInstructions] = useState("");
  const [useTake, setUseTake] = useState(false);
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState<{ ok: boolean; text: string } | null>(null);
  const file = useRef<HTMLInputElement>(null);
  // One id per publication: a retry after a lost answer publishes nothing twice.
  const requestId = useRef(crypto.randomUUID());
  const takeReady = take?.phase === "ready" && take.map === map;

  async function submit(e: Event) {
    e.preventDefault();
    const video = file.current?.files?.[0];
    const fromTake = useTake && takeReady;
    if (!fromTake && !video) {
      setMsg({ ok: false, text: "请选择 MP4 视频文件" });
      return;
    }
    const form = new FormData();
    const meta: Record<string, string> = { map, kind, title, target, instructions, requestId: requestId.current };
    if (fromTake) meta.recordingId = take!.id;
    form.append("metadata", JSON.stringify(meta));
    if (!fromTake) form.append("video", video!, video!.name);
    setBusy(true);
    setMsg(null);
    try {
      await api.publishTutorial(form);
      requestId.current = crypto.randomUUID();
      setTitle("");
      setTarget("");
      setInstructions("");
      if (file.current) file.current.value = "";
      setMsg({ ok: true, text: "教学已发布" });
      onPublished();
    } catch (err) {
      setMsg({ ok: false, text: errorText(err) });
    } finally {
      setBusy(false);
    }
  }

  return (
    <form class="card publish" onSubmit={submit} data-testid="publish-form">
      <h2>发布道具教学</h2>
      <div class="grid2">
        <label>
          道具
          <select name="kind" value={kind} onChange={(e) => setKind(e.currentTarget.value as GrenadeKind)}>
            {(Object.keys(KIND_TEXT) as GrenadeKind[]).map((k) => (
              <option value={k}>{KIND_TEXT[k]}</option>
            ))}
          </select>
        </label>
        <label>
          落点
          <input name="target" maxLength={40} value={target} onInput={(e) => setTarget(e.currentTarget.value)} />
        </label>
      </div>
      <label>
        标题
        <input name="title" maxLength={80} value={title} onInput={(e) => setTitle(e.currentTarget.value)} />
      </label>
      <label>
        说明
        <textarea name="instructions" rows={3} maxLength={1600} value={instructions} onInput={(e) => setInstructions(e.currentTarget.value)} />
      </label>
      {takeReady && (
        <label class="check">
          <input type="checkbox" checked={useTake} onChange={(e) => setUseTake(e.currentTarget.checked)} />
          发布本机录制的教学录像
        </label>
      )}
      {!(useTake && takeReady) && (
        <label>
          MP4 视频（不超过 64 MB）
          <input ref={file} name="video" type="file" accept="video/mp4,.mp4" data-testid="tutorial-file" />
        </label>
      )}
      {msg && (
        <p class={msg.ok ? "ok" : "error"} role="alert">
          {msg.text}
        </p>
      )}
      <button class="primary" disabled={busy}>
        发布
      </button>
    </form>
  );
}

const PHASE_TEXT: Record<string, string> = {
  starting: "游戏启动中，正在加载地图…",
  ready: "已就绪，可以投掷",
  disconnected: "游戏已离开跑图地图",
};

// What each running step is doing, shown while its request is out.
const BUSY_TEXT: Record<string, string> = {
  start: "正在启动 CS2…",
  throw: "正在示范投掷：移动到站位、对准并出手…",
  reset: "正在恢复视角…",
  record: "正在开始录制…",
  stop: "正在停止录制…",
  discard: "正在丢弃录像…",
};

// Seconds since `busy` last became non-empty, ticking while it stays so.
function useElapsed(busy: string): number {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    setSeconds(0);
    if (!busy) return;
    const started = Date.now();
    const t = setInterval(() => setSeconds(Math.floor((Date.now() - started) / 1000)), 1000);
    return () => clearInterval(t);
  }, [busy]);
  return seconds;
}

function PracticePanel({ map, onTake }: { map: string; onTake: (t: TakeStatus | null) => void }) {
  const cfg = config.use();
  const [status, setStatus] = useState<PracticeStatus | null>(null);
  const [catalog, setCatalog] = useState<CatalogLineup[] | null>(null);
  const [take, setTake] = useState<TakeStatus | null>(null);
  const [source, setSource] = useState<LineupSource>("community");
  const [lineup, setLineup] = useState("");
  const [keepWindow, setKeepWindow] = useState(false);
  const [busy, setBusy] = useState("");
  const [msg, setMsg] = useState<{ ok: boolean; text: string } | null>(null);
  const elapsed = useElapsed(busy);

  async function refresh() {
    try {
      const [p, t] = await Promise.all([api.practice(), api.take()]);
      setStatus(p);
      const mine = t.phase ? t : null;
      setTake(mine);
      onTake(mine);
    } catch {
      /* shown on the next action */
    }
  }
  useEffect(() => {
    refresh();
    const t = setInterval(refresh, 1500);
    return () => clearInterval(t);
  }, []);
  useEffect(() => {
    setCatalog(null);
    loadCatalog(source, map, cfg?.mapAssets).then((list) => {
      setCatalog(list);
      setLineup((old) => (list.some((l) => l.id === old) ? old : (list[0]?.id ?? "")));
    });
  }, [map, source, cfg]);

  async function act(name: string, f: () => Promise<unknown>, done?: string) {
    setBusy(name);
    setMsg(null);
    try {
      await f();
      if (done) setMsg({ ok: true, text: done });
    } catch (e) {
      setMsg({ ok: false, text: errorText(e) });
    } finally {
      setBusy("");
      refresh();
    }
  }

  if (!status) return null;
  if (!status.available) return <div class="card muted">本机没有找到 CS2 或 Steam，无法在游戏内练习。</div>;
  const active = status.active?.map;
  const phase = status.phase ?? "";
  const here = active === map;
  const unprepared = status.config && !status.prepared?.includes(map);
  const chosen = catalog?.find((l) => l.id === lineup);
  return (
    <div class="card practice" data-testid="practice">
      <h2>本机练习</h2>
      <p class="muted" data-testid="practice-phase" data-phase={active ? phase : ""}>
        {active ? `跑图中：${active} · ${PHASE_TEXT[phase] ?? phase}` : "未开始跑图"}
        {unprepared ? " · 此地图尚未安装跑图配置" : ""}
      </p>
      <div class="row">
        <button disabled={!!busy || (here && phase !== "disconnected")} onClick={() => act("start", () => api.startPractice(map), "已开始跑图，请等待游戏加载地图")}>
          在游戏中打开 {map}
        </button>
        <button disabled={!!busy || !here || phase !== "ready"} onClick={() => act("reset", () => api.resetView(), "视角已恢复")}>
          恢复视角
        </button>
      </div>
      {status.engine && (
        <div class="lineup">
          <div class="row">
            <select value={source} onChange={(e) => setSource(e.currentTarget.value as LineupSource)} aria-label="点位来源" disabled={!!busy}>
              <option value="community">社区点位</option>
              <option value="official">官方点位</option>
              <option value="cs2util">cs2util</option>
            </select>
            {catalog !== null && catalog.length > 0 && (
              <select value={lineup} onChange={(e) => setLineup(e.currentTarget.value)} aria-label="点位" disabled={!!busy} data-testid="lineup">
                {catalog.map((l) => (
                  <option value={l.id}>{`${KIND_TEXT[l.kind as GrenadeKind] ?? l.kind} · ${l.setup || l.id}`}</option>
                ))}
              </select>
            )}
            <button disabled={!!busy || !chosen} onClick={() => act("throw", () => api.throwLineup(map, source, lineup, keepWindow), "道具已出手")}>
              实机投掷
            </button>
          </div>
          {catalog !== null && catalog.length === 0 && <p class="muted">这个来源没有 {map} 的点位。</p>}
          {chosen?.aim && <p class="muted">瞄点：{chosen.aim}</p>}
          <label class="check">
            <input type="checkbox" checked={keepWindow} disabled={!!busy} onChange={(e) => setKeepWindow(e.currentTarget.checked)} />
            不切换游戏窗口（游戏窗口自己保持可见时）
          </label>
        </div>
      )}
      {status.capture && (
        <div class="take" data-testid="take">
          <div class="row">
            <span data-testid="take-phase" data-phase={take?.phase ?? ""}>
              {take ? `${TAKE_TEXT[take.phase] ?? take.phase}${take.message ? "：" + take.message : ""}` : "没有教学录像"}
            </span>
            {!take && (
              <button disabled={!!busy} onClick={() => act("record", () => api.startTake(map))}>
                开始录制
              </button>
            )}
            {take && (take.phase === "starting" || take.phase === "recording") && (
              <button disabled={!!busy} onClick={() => act("stop", () => api.stopTake(take.id))}>
                停止录制
              </button>
            )}
            {take && (take.phase === "ready" || take.phase === "error") && (
              <button class="ghost" disabled={!!busy} onClick={() => act("discard", () => api.discardTake(take.id), "录像已丢弃")}>
                丢弃录像
              </button>
            )}
          </div>
          {take?.phase === "ready" && <video controls preload="metadata" src={takeVideoUrl(take.id)} aria-label="录像预览" />}
        </div>
      )}
      {busy && (
        <p class="muted" role="status" data-testid="practice-progress">
          {BUSY_TEXT[busy] ?? "请稍候…"}
          {elapsed > 0 ? `（${elapsed} 秒）` : ""}
        </p>
      )}
      {msg && (
        <p class={msg.ok ? "ok" : "error"} role="alert" data-testid="practice-msg">
          {msg.text}
        </p>
      )}
    </div>
  );
}
