// /exports and /exports/{demoId}: the form that turns moments of a parsed
// demo into video (ExportForm), and the exports to follow, preview, download,
// retry, cancel or delete. The view configurations for in-game recordings are
// kept here too.
import { useEffect, useState } from "preact/hooks";
import { api, errorText } from "../lib/api";
import { openedDemo } from "../lib/context";
import { formatDate } from "../lib/format";
import { mapName } from "../lib/names";
import type { Demo, ExportJob, Usage } from "../lib/types";
import { clipSeconds, planLength } from "../lib/exports";
import { ExportForm } from "./ExportForm";
import { ViewConfigs } from "./ViewConfigs";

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
          {clipSeconds(length)}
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

