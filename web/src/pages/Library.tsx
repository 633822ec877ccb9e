import { useEffect, useRef, useState } from "preact/hooks";
import { api, errorText } from "../lib/api";
import { formatBytes, formatDate, percent, STATUS_TEXT } from "../lib/format";
import { mapName } from "../lib/names";
import { checkDemoFile, NOT_A_DEMO, Upload, type UploadState } from "../lib/upload";
import { config } from "../lib/session";
import type { Demo } from "../lib/types";

const POLL_MS = 2000;
const BUSY = new Set(["uploading", "queued", "parsing", "retrying"]);

interface UploadRow {
  key: number;
  name: string;
  size: number;
  state: UploadState;
  upload?: Upload;
  duplicateOf?: string; // set when the uploaded file turned out to be a demo already in the library
}

type Sort = "new" | "old" | "name" | "size";

function sortDemos(list: Demo[], sort: Sort): Demo[] {
  const out = [...list];
  if (sort === "old") out.reverse();
  else if (sort === "name") out.sort((a, b) => a.name.localeCompare(b.name, "zh-CN"));
  else if (sort === "size") out.sort((a, b) => b.bytes - a.bytes);
  return out;
}

const PHASE_TEXT: Record<string, string> = {
  preparing: "准备上传…",
  uploading: "上传中",
  waiting: "连接中断，正在重试…",
  completing: "正在确认文件…",
  done: "上传完成，等待解析",
  error: "上传失败",
};

let rowKey = 1;

export function LibraryPage() {
  const cfg = config.use();
  const [demos, setDemos] = useState<Demo[] | null>(null);
  const [error, setError] = useState("");
  const [q, setQ] = useState("");
  const [sort, setSort] = useState<Sort>("new");
  const [uploads, setUploads] = useState<UploadRow[]>([]);
  const [confirm, setConfirm] = useState("");
  const [rowError, setRowError] = useState<Record<string, string>>({});
  const [drag, setDrag] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const resumeInput = useRef<HTMLInputElement>(null);
  const resumeFor = useRef<Demo | null>(null);
  const qRef = useRef(q);
  qRef.current = q;

  const uploadsRef = useRef(uploads);
  uploadsRef.current = uploads;

  async function reload() {
    try {
      const list = await api.demos(qRef.current.trim());
      setDemos(list);
      setError("");
      // A finished upload the list does not show may have been a duplicate,
      // which the list leaves out: ask for it by id.
      for (const u of uploadsRef.current) {
        const id = u.state.demo?.id;
        if (u.state.phase !== "done" || !id || u.duplicateOf || list.some((d) => d.id === id)) continue;
        api.demo(id).then(
          (d) => d.status === "duplicate" && update(u.key, { duplicateOf: d.duplicateOf ?? "" }),
          () => undefined,
        );
      }
    } catch (e) {
      setError(errorText(e));
    }
  }

  useEffect(() => {
    const t = setTimeout(reload, 200);
    return () => clearTimeout(t);
  }, [q]);

  // Poll while anything is on its way (an upload of ours, or a parse).
  const busy = (demos ?? []).some((d) => BUSY.has(d.status)) || uploads.some((u) => u.state.phase !== "done" && u.state.phase !== "error");
  useEffect(() => {
    if (!busy) return;
    const t = setInterval(reload, POLL_MS);
    return () => clearInterval(t);
  }, [busy]);

  function update(key: number, patch: Partial<UploadRow>) {
    setUploads((rows) => rows.map((r) => (r.key === key ? { ...r, ...patch } : r)));
  }

  async function startUpload(file: File, resume?: Demo) {
    const key = rowKey++;
    const refused = await checkDemoFile(file).catch(() => NOT_A_DEMO);
    if (refused) {
      setUploads((rows) => [{ key, name: file.name, size: file.size, state: { phase: "error", sent: 0, total: file.size, error: refused } }, ...rows]);
      return;
    }
    // Picking again a file whose upload was left unfinished resumes it.
    const pending = resume ?? demos?.find((d) => d.status === "uploading" && d.name === file.name && d.bytes === file.size);
    const up = new Upload(
      file,
      (state) => {
        update(key, { state });
        if (state.phase === "done") reload();
      },
      pending?.id,
    );
    setUploads((rows) => [{ key, name: file.name, size: file.size, state: up.state, upload: up }, ...rows]);
    up.start();
  }

  function pick(files: FileList | null) {
    if (!files) return;
    for (const f of Array.from(files)) startUpload(f);
  }

  async function act(d: Demo, what: "retry" | "download" | "delete") {
    setRowError((m) => ({ ...m, [d.id]: "" }));
    try {
      if (what === "retry") await api.retry(d.id);
      if (what === "delete") {
        await api.remove(d.id);
        setConfirm("");
      }
      if (what === "download") {
        const { url } = await api.download(d.id);
        const a = document.createElement("a");
        a.href = url;
        a.rel = "noopener";
        a.click();
      }
      await reload();
    } catch (e) {
      setRowError((m) => ({ ...m, [d.id]: errorText(e) }));
    }
  }

  const active = uploads.filter((u) => u.state.phase !== "done");
  const listed = (id: string | undefined) => (id ? demos?.find((d) => d.id === id) : undefined);
  const shown = demos ? sortDemos(demos, sort) : null;

  return (
    <div class="page">
      <div class="page-head">
        <h1>Demo 库</h1>
        <div class="tools">
          <input class="search" type="search" placeholder="搜索名称、来源或地图" value={q} onInput={(e) => setQ(e.currentTarget.value)} aria-label="搜索" />
          <select value={sort} onChange={(e) => setSort(e.currentTarget.value as Sort)} aria-label="排序">
            <option value="new">最新上传</option>
            <option value="old">最早上传</option>
            <option value="name">按名称</option>
            <option value="size">按大小</option>
          </select>
        </div>
      </div>

      <div
        class={`drop ${drag ? "over" : ""}`}
        onDragOver={(e) => (e.preventDefault(), setDrag(true))}
        onDragLeave={() => setDrag(false)}
        onDrop={(e) => {
          e.preventDefault();
          setDrag(false);
          pick(e.dataTransfer?.files ?? null);
        }}
        onClick={() => fileInput.current?.click()}
      >
        <input ref={fileInput} type="file" accept=".dem" multiple hidden data-testid="demo-file" onChange={(e) => (pick(e.currentTarget.files), (e.currentTarget.value = ""))} />
        <input
          ref={resumeInput}
          type="file"
          accept=".dem"
          hidden
          data-testid="resume-file"
          onChange={(e) => {
            const f = e.currentTarget.files?.[0];
            if (f && resumeFor.current) startUpload(f, resumeFor.current);
            e.currentTarget.value = "";
          }}
        />
        <b>拖入 .dem 文件，或点击选择</b>
        <span>文件直接分片上传到存储，断线或刷新后重新选择同一文件即可续传</span>
        {cfg?.mode === "public" && !cfg.cloudDemoUpload && (
          <span class="note">
            本站目前未开放云端上传，请使用 Windows 本机版导入 Demo
            {cfg.windowsDownload && (
              <>
                {" · "}
                <a href={cfg.windowsDownload} onClick={(e) => e.stopPropagation()}>
                  下载 Windows 版
                </a>
              </>
            )}
          </span>
        )}
      </div>

      {uploads.length > 0 && (
        <ul class="uploads">
          {uploads.map((u) => {
            const pct = percent(u.state.sent, u.state.total);
            return (
              <li key={u.key} class={`upload ${u.state.phase}`} data-testid="upload-row">
                <div class="upload-head">
                  <b>{u.name}</b>
                  <span class="muted">{formatBytes(u.size)}</span>
                  <span class="phase">
                    {u.duplicateOf !== undefined
                      ? "与库中已有的 Demo 内容相同，未重复保存"
                      : u.state.phase === "uploading"
                        ? `${PHASE_TEXT.uploading} ${pct.toFixed(0)}%`
                        : u.state.phase === "done" && listed(u.state.demo?.id)
                          ? `上传完成 · ${STATUS_TEXT[listed(u.state.demo?.id)!.status] ?? ""}`
                          : PHASE_TEXT[u.state.phase]}
                  </span>
                  {u.duplicateOf && (
                    <a class="btn small" href={`/replay/${u.duplicateOf}`}>
                      打开已有 Demo
                    </a>
                  )}
                  {u.state.phase === "error" && u.upload && (
                    <button class="small" onClick={() => u.upload!.start()}>
                      继续上传
                    </button>
                  )}
                  {(u.state.phase === "done" || u.state.phase === "error") && (
                    <button class="small ghost" onClick={() => setUploads((rows) => rows.filter((r) => r.key !== u.key))} aria-label="移除">
                      ×
                    </button>
                  )}
                </div>
                <div class="bar" role="progressbar" aria-valuenow={Math.round(pct)} data-testid="upload-progress">
                  <i style={{ width: `${pct}%` }} />
                </div>
                {u.state.error && (
                  <p class={u.state.phase === "error" ? "error" : "muted"} role={u.state.phase === "error" ? "alert" : undefined}>
                    {u.state.error}
                  </p>
                )}
              </li>
            );
          })}
        </ul>
      )}

      {error && <p class="error">{error}</p>}
      {shown && shown.length === 0 && <p class="empty">{q ? "没有匹配的 Demo" : "还没有 Demo。拖入一局比赛开始吧。"}</p>}
      {shown && shown.length > 0 && (
        <table class="demos">
          <thead>
            <tr>
              <th>Demo</th>
              <th>状态</th>
              <th>大小</th>
              <th>来源</th>
              <th>上传时间</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {shown.map((d) => {
              const uploadingHere = active.some((u) => u.state.demo?.id === d.id);
              return (
                <tr key={d.id} data-testid="demo-row" data-status={d.status} data-id={d.id}>
                  <td>
                    <div class="demo-name">{d.status === "ready" ? <a href={`/replay/${d.id}`}>{d.name}</a> : d.name}</div>
                    <div class="muted">{d.map ? mapName(d.map) : ""}</div>
                  </td>
                  <td>
                    <span class={`status s-${d.status}`}>
                      {STATUS_TEXT[d.status] ?? d.status}
                      {d.status === "parsing" && d.progress > 0 ? ` ${d.progress}%` : ""}
                    </span>
                    {(d.status === "parsing" || d.status === "queued" || d.status === "retrying") && (
                      <div class="bar thin" role="progressbar" aria-valuenow={d.progress}>
                        <i style={{ width: `${Math.max(2, Math.min(100, d.progress))}%` }} />
                      </div>
                    )}
                    {d.error && <div class="error small-text">{d.error}</div>}
                    {rowError[d.id] && (
                      <div class="error small-text" role="alert">
                        {rowError[d.id]}
                      </div>
                    )}
                  </td>
                  <td>{formatBytes(d.bytes)}</td>
                  <td class="muted">{d.source || "—"}</td>
                  <td class="muted">{formatDate(d.createdAt)}</td>
                  <td class="actions">
                    {d.status === "ready" && (
                      <>
                        <a class="btn small" href={`/replay/${d.id}`}>
                          回放
                        </a>
                        <a class="btn small ghost" href={`/review/${d.id}`}>
                          复盘
                        </a>
                        <a class="btn small ghost" href={`/highlights/${d.id}`}>
                          高光
                        </a>
                      </>
                    )}
                    {d.status === "uploading" && !uploadingHere && (
                      <button
                        class="small"
                        onClick={() => {
                          resumeFor.current = d;
                          resumeInput.current?.click();
                        }}
                      >
                        继续上传
                      </button>
                    )}
                    {d.status === "failed" && (
                      <button class="small" onClick={() => act(d, "retry")}>
                        重试
                      </button>
                    )}
                    {d.status !== "uploading" && d.status !== "duplicate" && (
                      <button class="small ghost" onClick={() => act(d, "download")}>
                        下载
                      </button>
                    )}
                    {confirm === d.id ? (
                      <span class="confirm">
                        <button class="small danger" onClick={() => act(d, "delete")}>
                          确认删除
                        </button>
                        <button class="small ghost" onClick={() => setConfirm("")}>
                          取消
                        </button>
                      </span>
                    ) : (
                      <button class="small ghost" onClick={() => setConfirm(d.id)}>
                        删除
                      </button>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
