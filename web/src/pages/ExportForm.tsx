// The export request form: what to export (the highlights selection, a review
// finding's moment, whole rounds, or a player's kills, filtered as the export
// allows), how (tactical map or in-game, one file or one per clip, size, rate,
// padding, the view configuration), and the planned clips before sending.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { api, errorText } from "../lib/api";
import { mapName, weaponName } from "../lib/names";
import { config } from "../lib/session";
import type { Advice, Clip, ExportSpec, Findings, GameEvent, Match, RecordingOptions, ViewConfigItem } from "../lib/types";
import { buildSelections, clipSeconds, type ExportSource, killIndex, planLength, selectionKey, SPEC_LIMITS } from "../lib/exports";
import { viewConfigList } from "./ViewConfigs";

const SOURCES: { key: ExportSource; text: string }[] = [
  { key: "highlights", text: "高光选择" },
  { key: "finding", text: "复盘时刻" },
  { key: "rounds", text: "整回合" },
  { key: "player", text: "选手击杀" },
];

export function ExportForm({ demoId, onCreated }: { demoId: string; onCreated: (id: string) => void }) {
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
  const [rec, setRec] = useState<RecordingOptions>({ xray: false, progressBar: false, killFeedOnly: false });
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
    recording: mode === "native" ? rec : undefined,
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
          <a class="active" href={`/exports/${demoId}`}>
            导出
          </a>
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
          {mode === "native" && <RecordingFields rec={rec} onChange={setRec} />}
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
                {plan.clips.length} 个片段 · 总长 {clipSeconds(total)}
              </b>
              <span class="muted"> · {merged ? "合并为 1 个视频" : `${plan.clips.length} 个视频`}</span>
              {plan.busy && <span class="muted"> · 正在更新…</span>}
            </p>
            <ol class="clips">
              {plan.clips.map((c, i) => (
                <li key={i}>
                  第 {c.round} 回合 · {nameOf(c.player)}
                  {c.perspective === "victim" ? "（受害者视角）" : ""} · {clipSeconds(c.end - c.start)} · {c.killIds.length} 次击杀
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

// What the recorder shows in the game's picture. Voice left at "按 Demo" is
// not sent, so the recorder keeps the demo's own setting.
function RecordingFields({ rec, onChange }: { rec: RecordingOptions; onChange: (r: RecordingOptions) => void }) {
  const flag = (key: "xray" | "progressBar" | "killFeedOnly", text: string) => (
    <label class="check">
      <input type="checkbox" checked={rec[key]} onChange={(e) => onChange({ ...rec, [key]: e.currentTarget.checked })} />
      {text}
    </label>
  );
  const voice = (key: "voiceTeammates" | "voiceOpponents", text: string) => (
    <label>
      {text}
      <select
        value={rec[key] === undefined ? "" : rec[key] ? "on" : "off"}
        onChange={(e) => {
          const v = e.currentTarget.value;
          const next = { ...rec };
          if (v === "") delete next[key];
          else next[key] = v === "on";
          onChange(next);
        }}
      >
        <option value="">按 Demo</option>
        <option value="on">开</option>
        <option value="off">关</option>
      </select>
    </label>
  );
  return (
    <div class="recording-options">
      {flag("xray", "透视描边")}
      {flag("progressBar", "显示进度条")}
      {flag("killFeedOnly", "只保留击杀信息")}
      <div class="row">
        <label>
          第一视角
          <select value={rec.firstPerson ?? ""} onChange={(e) => onChange({ ...rec, firstPerson: (e.currentTarget.value || undefined) as RecordingOptions["firstPerson"] })}>
            <option value="">默认</option>
            <option value="observer">观察者</option>
            <option value="trueview">真实视角</option>
            <option value="mirv">HLAE 镜头</option>
          </select>
        </label>
        <label>
          雷达标记
          <select value={rec.radar ?? ""} onChange={(e) => onChange({ ...rec, radar: (e.currentTarget.value || undefined) as RecordingOptions["radar"] })}>
            <option value="">默认</option>
            <option value="all">全部玩家</option>
            <option value="pov">仅本方视野</option>
          </select>
        </label>
      </div>
      <div class="row">
        {voice("voiceTeammates", "队友语音")}
        {voice("voiceOpponents", "对手语音")}
      </div>
    </div>
  );
}
