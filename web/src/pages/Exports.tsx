// /exports and /exports/{demoId}: turn moments of a parsed demo into video
// (the highlights selection, a review finding's moment, whole rounds, or a
// player's kills), see the plan before sending it, and follow, preview,
// download, retry, cancel or delete the exports. The view configurations for
// in-game recordings are kept here too.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { api, errorText } from "../lib/api";
import { openedDemo } from "../lib/context";
import { formatDate } from "../lib/format";
import { mapName, weaponName } from "../lib/names";
import { config } from "../lib/session";
import type { Advice, Clip, Demo, ExportJob, ExportSelection, ExportSpec, Findings, GameEvent, Match, Usage, ViewConfigItem } from "../lib/types";
import { buildSelections, type ExportSource, killIndex, planLength, selectionKey, SPEC_LIMITS } from "../lib/exports";
import { ViewConfigs, viewConfigList } from "./ViewConfigs";

export const EXPORT_STATUS: Record<string, string> = {
  queued: "排队中",
  waiting_recorder: "等待录制端",
  recording: "录制中",
  exporting: "生成中",
  retrying: "等待重试",
  ready: "已完成",
  failed: "失败",
  cancelling: "正在取消",
  cancelled: "已取消",
};
const ACTIVE = new Set(["queued", "waiting_recorder", "recording", "exporting", "retrying", "cancelling"]);

function seconds(ms: number): string {
  const s = ms / 1000;
  return s >= 60 ? `${Math.floor(s / 60)}:${(s % 60).toFixed(1).padStart(4, "0")}` : `${s.toFixed(1)} 秒`;
}

export function ExportsPage({ demoId }: { demoId: string }) {
  const [jobs, setJobs] = useState<ExportJob[] | null>(null);
  const [usage, setUsage] = useState<Usage | null>(null);
  const [error, setError] = useState("");
  const [fresh, setFresh] = useState("");

  async function reload() {
    try {
      const [list, u] = await Promise.all([api.exports(), api.usage()]);
      setJobs(list);
      setUsage(u);
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  }
  useEffect(() => {
    if (demoId) openedDemo(demoId);
    reload();
  }, [demoId]);
  // Running exports are followed every two seconds.
  const running = jobs?.some((j) => ACTIVE.has(j.status)) ?? false;
  useEffect(() => {
    if (!running) return;
    const t = setInterval(reload, 2000);
    return () => clearInterval(t);
  }, [running]);

  const shown = demoId ? (jobs ?? []).filter((j) => j.demoId === demoId) : jobs ?? [];
  return (
    <div class="page wide exports">
      <div class="page-head">
        <h1>导出</h1>
        {usage && (
          <span class="muted" data-testid="export-quota">
            进行中的导出 {usage.activeExports} / {usage.maxActiveExports > 0 ? usage.maxActiveExports : "不限"}
          </span>
        )}
      </div>
      {demoId ? (
        <ExportForm
          demoId={demoId}
          onCreated={(id) => {
            setFresh(id);
            reload();
          }}
        />
      ) : (
        <DemoChooser />
      )}
      <section class="card export-list">
        <div class="page-head">
          <h2>{demoId ? "这个 Demo 的导出" : "全部导出"}</h2>
          {demoId && <a href="/exports">查看全部导出</a>}
        </div>
        {error && <p class="error">{error}</p>}
        {jobs !== null && shown.length === 0 && <p class="muted">还没有导出。</p>}
        <ul class="jobs">
          {shown.map((j) => (
            <ExportRow key={j.id} job={j} fresh={j.id === fresh} onChange={reload} />
          ))}
        </ul>
      </section>
      <ViewConfigs />
    </div>
  );
}

function DemoChooser() {
  const [demos, setDemos] = useState<Demo[] | null>(null);
  useEffect(() => {
    api.demos().then((d) => setDemos(d.filter((x) => x.status === "ready")), () => setDemos([]));
  }, []);
  return (
    <section class="card">
      <h2>选择 Demo 创建导出</h2>
      {demos?.length === 0 && (
        <p class="muted">
          还没有解析完成的 Demo。先到 <a href="/library">Demo 库</a> 上传一局比赛吧。
        </p>
      )}
      <ul class="picker">
        {demos?.map((d) => (
          <li key={d.id}>
            <a href={`/exports/${d.id}`}>
              <b>{mapName(d.map)}</b> <span>{d.name}</span> <span class="muted">{formatDate(d.createdAt)}</span>
            </a>
          </li>
        ))}
      </ul>
    </section>
  );
}

const SOURCES: { key: ExportSource; text: string }[] = [
  { key: "highlights", text: "高光选择" },
  { key: "finding", text: "复盘时刻" },
  { key: "rounds", text: "整回合" },
  { key: "player", text: "选手击杀" },
];

function ExportForm({ demoId, onCreated }: { demoId: string; onCreated: (id: string) => void }) {
  const cfg = config.use();
  const q = new URLSearchParams(location.search);
  const [match, setMatch] = useState<Match | null>(null);
  const [findings, setFindings] = useState<Findings | null>(null);
  const configs: ViewConfigItem[] = viewConfigList.use() ?? [];
  const [loadError, setLoadError] = useState("");
  const stored = useMemo<string[]>(() => {
    try {
      return JSON.parse(sessionStorage.getItem(selectionKey(demoId)) ?? "[]");
    } catch {
      return [];
    }
  }, [demoId]);
  const [source, setSource] = useState<ExportSource>(() => {
    const s = q.get("source") as ExportSource | null;
    return s && SOURCES.some((x) => x.key === s) ? s : q.get("finding") ? "finding" : stored.length ? "highlights" : "rounds";
  });
  const [finding, setFinding] = useState(q.get("finding") ?? "");
  const [rounds, setRounds] = useState<number[]>(() => (q.get("round") ? [Number(q.get("round"))] : []));
  const [player, setPlayer] = useState(q.get("player") ?? "");
  const [weapon, setWeapon] = useState("");
  const [unticked, setUnticked] = useState<Set<string>>(new Set());
  const [perspective, setPerspective] = useState<"killer" | "victim">("killer");
  const [mode, setMode] = useState<"tactical" | "native">("tactical");
  const [view, setView] = useState("follow");
  const [merged, setMerged] = useState(true);
  const [width, setWidth] = useState(1280);
  const [fps, setFps] = useState(30);
  const [before, setBefore] = useState(3);
  const [after, setAfter] = useState(2);
  const [smart, setSmart] = useState(false);
  const [viewConfigId, setViewConfigId] = useState("");
  const [plan, setPlan] = useState<{ clips: Clip[] | null; error: string; busy: boolean }>({ clips: null, error: "", busy: false });
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState<{ ok: boolean; text: string } | null>(null);

  useEffect(() => {
    Promise.all([api.match(demoId), api.findings(demoId)]).then(
      ([m, f]) => (setMatch(m), setFindings(f)),
      (e) => setLoadError(errorText(e)),
    );
  }, [demoId]);
  // Only the modes the site offers; tactical first.
  useEffect(() => {
    if (!cfg) return;
    if (mode === "tactical" && !cfg.tacticalExport && cfg.nativeExport) setMode("native");
    if (mode === "native" && !cfg.nativeExport && cfg.tacticalExport) setMode("tactical");
  }, [cfg, mode]);
  useEffect(() => {
    const lim = SPEC_LIMITS[mode];
    if (!lim.widths.includes(width)) setWidth(lim.widths[0]);
    if (!lim.fps.includes(fps)) setFps(lim.fps[0]);
  }, [mode]);

  const kills = useMemo(() => (findings ? killIndex(findings.highlights) : new Map<string, GameEvent>()), [findings]);
  const nameOf = (id: string) => match?.players?.find((p) => p.id === id)?.name || id;
  const advice = useMemo(() => (findings?.advice ?? []).filter((a) => a.eventIds.some((id) => kills.has(id))), [findings, kills]);
  const chosen: Advice | undefined = advice.find((a) => a.id === finding) ?? (source === "finding" ? advice[0] : undefined);
  const playerKills = [...kills.values()].filter((k) => k.actor === player && (!weapon || k.weapon === weapon));

  const built = buildSelections({
    source,
    highlights: findings?.highlights ?? [],
    stored,
    kills,
    finding: chosen,
    rounds,
    player,
    weapon,
    unticked,
    perspective,
  });
  const spec: ExportSpec = {
    mode,
    view: mode === "native" ? "pov" : view,
    fps,
    width,
    merged,
    before: Math.round(before * 1000),
    after: Math.round(after * 1000),
    smartPadding: smart || undefined,
    killIds: null,
    selections: built.selections,
    player: built.player,
    rounds: built.rounds,
    weapon: built.weapon,
    viewConfigId: mode === "native" && viewConfigId ? viewConfigId : undefined,
  };
  const specKey = JSON.stringify(spec);

  // The plan follows the form: asked again 300 ms after the last change.
  const asked = useRef(0);
  useEffect(() => {
    if (!findings) return;
    if (built.selections.length === 0) {
      setPlan({ clips: null, error: "", busy: false });
      return;
    }
    const n = ++asked.current;
    setPlan((p) => ({ ...p, busy: true }));
    const t = setTimeout(() => {
      api.previewExport(demoId, spec).then(
        (clips) => n === asked.current && setPlan({ clips, error: "", busy: false }),
        (e) => n === asked.current && setPlan({ clips: null, error: errorText(e), busy: false }),
      );
    }, 300);
    return () => clearTimeout(t);
  }, [specKey, !!findings]);

  async function send() {
    setSending(true);
    setSent(null);
    try {
      const r = await api.createExport(demoId, spec);
      setSent({ ok: true, text: "已加入导出队列" });
      onCreated(r.id);
    } catch (e) {
      setSent({ ok: false, text: errorText(e) });
    } finally {
      setSending(false);
    }
  }

  if (loadError) return <p class="error">{loadError}</p>;
  if (!match || !findings) return <div class="loading">正在读取 Demo…</div>;
  const lim = SPEC_LIMITS[mode];
  const total = plan.clips ? planLength(plan.clips) : 0;
  const weapons = [...new Set([...kills.values()].filter((k) => k.actor === player).map((k) => k.weapon ?? ""))].filter(Boolean);

  return (
    <section class="card export-form" data-testid="export-form">
      <div class="page-head">
        <h2>
          新建导出 <span class="muted">{mapName(match.map)}</span>
        </h2>
        <div class="tabs-inline">
          <a href={`/replay/${demoId}`}>回放</a>
          <a href={`/review/${demoId}`}>复盘</a>
          <a href={`/highlights/${demoId}`}>高光</a>
        </div>
      </div>
      <div class="chips" role="tablist" aria-label="导出内容">
        {SOURCES.map((s) => (
          <button key={s.key} role="tab" aria-selected={source === s.key} class={source === s.key ? "on" : ""} onClick={() => setSource(s.key)}>
            {s.text}
          </button>
        ))}
      </div>
      <div class="export-source">
        {source === "highlights" &&
          (stored.length ? (
            <p>
              高光页已选 {stored.length} 个片段 · <a href={`/highlights/${demoId}`}>修改选择</a>
            </p>
          ) : (
            <p class="muted">
              还没有选择高光。到 <a href={`/highlights/${demoId}`}>高光</a> 页勾选片段。
            </p>
          ))}
        {source === "finding" &&
          (advice.length ? (
            <label>
              复盘建议
              <select value={chosen?.id ?? ""} onChange={(e) => setFinding(e.currentTarget.value)} data-testid="export-finding">
                {advice.map((a) => (
                  <option key={a.id} value={a.id}>
                    第 {a.round} 回合 · {nameOf(a.player)} · {a.title}
                  </option>
                ))}
              </select>
            </label>
          ) : (
            <p class="muted">没有与击杀相关的复盘建议。</p>
          ))}
        {source === "rounds" && (
          <div class="round-picks" aria-label="选择回合">
            {match.rounds.map((r) => (
              <label key={r.number} class="check">
                <input
                  type="checkbox"
                  checked={rounds.includes(r.number)}
                  onChange={(e) => setRounds((cur) => (e.currentTarget.checked ? [...cur, r.number] : cur.filter((x) => x !== r.number)))}
                />
                {r.number}
              </label>
            ))}
            <p class="muted small-text">导出所选回合里的每一次击杀。</p>
          </div>
        )}
        {source === "player" && (
          <div>
            <div class="row">
              <label>
                选手
                <select value={player} onChange={(e) => (setPlayer(e.currentTarget.value), setWeapon(""), setUnticked(new Set()))} data-testid="export-player">
                  <option value="">选择选手</option>
                  {(match.players ?? []).map((p) => (
                    <option key={p.id} value={p.id}>
                      {p.name || p.id}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                枪械
                <select value={weapon} onChange={(e) => setWeapon(e.currentTarget.value)}>
                  <option value="">全部</option>
                  {weapons.map((w) => (
                    <option key={w} value={w}>
                      {weaponName(w)}
                    </option>
                  ))}
                </select>
              </label>
            </div>
            <ul class="kill-picks">
              {playerKills.map((k) => (
                <li key={k.id}>
                  <label class="check">
                    <input
                      type="checkbox"
                      checked={!unticked.has(k.id)}
                      onChange={() =>
                        setUnticked((cur) => {
                          const n = new Set(cur);
                          if (n.has(k.id)) n.delete(k.id);
                          else n.add(k.id);
                          return n;
                        })
                      }
                    />
                    第 {k.round} 回合 · {weaponName(k.weapon)} → {nameOf(k.target ?? "")}
                    {k.headshot ? " · 爆头" : ""}
                  </label>
                </li>
              ))}
            </ul>
          </div>
        )}
      </div>
      <div class="export-options">
        <fieldset>
          <legend>画面</legend>
          <label class="check">
            <input type="radio" name="mode" checked={mode === "tactical"} disabled={!cfg?.tacticalExport} onChange={() => setMode("tactical")} />
            战术地图{cfg && !cfg.tacticalExport && "（未开放）"}
          </label>
          <label class="check">
            <input type="radio" name="mode" checked={mode === "native"} disabled={!cfg?.nativeExport} onChange={() => setMode("native")} />
            游戏原画{cfg && !cfg.nativeExport && "（未开放）"}
          </label>
          {mode === "tactical" && (
            <label>
              视角
              <select value={view} onChange={(e) => setView(e.currentTarget.value)}>
                <option value="follow">跟随选手</option>
                <option value="global">全局地图</option>
              </select>
            </label>
          )}
          {mode === "native" && (
            <label>
              视角 CFG
              <select value={viewConfigId} onChange={(e) => setViewConfigId(e.currentTarget.value)} data-testid="export-view-config">
                <option value="">{configs.some((c) => c.default) ? "默认 CFG" : "不使用"}</option>
                {configs.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.name}
                    {c.default ? "（默认）" : ""}
                  </option>
                ))}
              </select>
            </label>
          )}
          {source !== "highlights" && source !== "finding" && (
            <label>
              镜头跟随
              <select value={perspective} onChange={(e) => setPerspective(e.currentTarget.value as "killer" | "victim")}>
                <option value="killer">击杀者</option>
                <option value="victim">受害者</option>
              </select>
            </label>
          )}
        </fieldset>
        <fieldset>
          <legend>文件</legend>
          <label class="check">
            <input type="radio" name="merged" checked={merged} onChange={() => setMerged(true)} />
            合并为一个视频
          </label>
          <label class="check">
            <input type="radio" name="merged" checked={!merged} onChange={() => setMerged(false)} />
            每个片段一个视频
          </label>
          <div class="row">
            <label>
              宽度
              <select value={String(width)} onChange={(e) => setWidth(Number(e.currentTarget.value))} aria-label="宽度">
                {lim.widths.map((w) => (
                  <option key={w} value={String(w)}>
                    {w} px
                  </option>
                ))}
              </select>
            </label>
            <label>
              帧率
              <select value={String(fps)} onChange={(e) => setFps(Number(e.currentTarget.value))} aria-label="帧率">
                {lim.fps.map((f) => (
                  <option key={f} value={String(f)}>
                    {f} fps
                  </option>
                ))}
              </select>
            </label>
          </div>
        </fieldset>
        <fieldset>
          <legend>前后留白</legend>
          <label class="check">
            <input type="checkbox" checked={smart} onChange={(e) => setSmart(e.currentTarget.checked)} />
            智能留白（按交火自动取舍）
          </label>
          <div class="row">
            <label>
              之前（秒）
              <input type="number" min={0} max={15} step={0.5} value={before} disabled={smart} onInput={(e) => setBefore(Number(e.currentTarget.value) || 0)} />
            </label>
            <label>
              之后（秒）
              <input type="number" min={0} max={15} step={0.5} value={after} disabled={smart} onInput={(e) => setAfter(Number(e.currentTarget.value) || 0)} />
            </label>
          </div>
        </fieldset>
      </div>
      <div class="export-plan" data-testid="export-plan">
        {built.selections.length === 0 ? (
          <p class="muted">选择要导出的内容后，这里显示片段计划。</p>
        ) : plan.error ? (
          <p class="error">{plan.error}</p>
        ) : plan.clips ? (
          <>
            <p>
              <b data-testid="plan-summary">
                {plan.clips.length} 个片段 · 总长 {seconds(total)}
              </b>
              <span class="muted"> · {merged ? "合并为 1 个视频" : `${plan.clips.length} 个视频`}</span>
              {plan.busy && <span class="muted"> · 正在更新…</span>}
            </p>
            <ol class="clips">
              {plan.clips.map((c, i) => (
                <li key={i}>
                  第 {c.round} 回合 · {nameOf(c.player)}
                  {c.perspective === "victim" ? "（受害者视角）" : ""} · {seconds(c.end - c.start)} · {c.killIds.length} 次击杀
                </li>
              ))}
            </ol>
          </>
        ) : (
          <p class="muted">正在计算片段…</p>
        )}
      </div>
      <div class="row">
        <button class="primary" onClick={send} disabled={sending || !plan.clips || plan.busy} data-testid="export-send">
          {sending ? "正在提交…" : "开始导出"}
        </button>
        {sent && <span class={sent.ok ? "ok" : "error"}>{sent.text}</span>}
      </div>
    </section>
  );
}

function ExportRow({ job: j, fresh, onChange }: { job: ExportJob; fresh: boolean; onChange: () => void }) {
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState("");
  const [confirm, setConfirm] = useState(false);
  const [preview, setPreview] = useState("");
  async function act(f: () => Promise<unknown>) {
    setBusy(true);
    setErr("");
    try {
      await f();
      onChange();
    } catch (e) {
      setErr(errorText(e));
    } finally {
      setBusy(false);
    }
  }
  async function download(file: number) {
    await act(async () => {
      const { url } = await api.exportFile(j.id, file);
      const a = document.createElement("a");
      a.href = url;
      a.rel = "noopener";
      document.body.appendChild(a);
      a.click();
      a.remove();
    });
  }
  const s = j.spec;
  const active = ACTIVE.has(j.status);
  const length = planLength(j.clips);
  return (
    <li class={`job s-${j.status} ${fresh ? "fresh" : ""}`} data-testid="export-row" data-id={j.id} data-status={j.status}>
      <div class="job-head">
        <b class="demo-name">{j.demoName}</b>
        <span class="muted">
          {s.mode === "native" ? "游戏原画" : s.view === "follow" ? "战术地图 · 跟随" : "战术地图 · 全局"} · {s.width} px · {s.fps} fps · {j.clips.length} 个片段 ·{" "}
          {seconds(length)}
          {s.viewConfig ? ` · CFG ${s.viewConfig.name}` : ""}
        </span>
        <span class="muted small-text">{formatDate(j.createdAt)}</span>
        <span class={`status s-${j.status}`} data-testid="export-status">
          {EXPORT_STATUS[j.status] ?? j.status}
        </span>
      </div>
      {(active || j.status === "ready") && (
        <div class="bar" role="progressbar" aria-label="导出进度" aria-valuenow={j.progress} aria-valuemin={0} aria-valuemax={100}>
          <i style={{ width: `${j.progress}%` }} />
        </div>
      )}
      {j.error && <p class="error">{j.error}</p>}
      {err && <p class="error">{err}</p>}
      <div class="job-actions">
        {j.status === "ready" && (
          <>
            <button class="small" disabled={busy} onClick={() => act(async () => setPreview(preview ? "" : (await api.exportFile(j.id, 1, true)).url))}>
              {preview ? "收起预览" : "预览"}
            </button>
            {j.files.map((name, k) => (
              <button key={name} class="small" disabled={busy} onClick={() => download(k + 1)} title={name} data-testid="export-download">
                下载{j.files.length > 1 ? ` ${String(k + 1).padStart(2, "0")}` : ""}
              </button>
            ))}
            {confirm ? (
              <span class="confirm">
                <button class="small danger" disabled={busy} onClick={() => act(() => api.deleteExport(j.id))}>
                  确认删除
                </button>
                <button class="small ghost" onClick={() => setConfirm(false)}>
                  取消
                </button>
              </span>
            ) : (
              <button class="small ghost" onClick={() => setConfirm(true)}>
                删除
              </button>
            )}
          </>
        )}
        {j.status === "failed" && (
          <button class="small" disabled={busy} onClick={() => act(() => api.retryExport(j.id))}>
            重试
          </button>
        )}
        {active && j.status !== "cancelling" && (
          <button class="small ghost" disabled={busy} onClick={() => act(() => api.cancelExport(j.id))}>
            取消导出
          </button>
        )}
      </div>
      {preview && <video class="job-preview" controls autoplay muted src={preview} data-testid="export-preview" />}
    </li>
  );
}

export type { ExportSelection };
