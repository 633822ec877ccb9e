// The player's view configurations (CFG files of view model, crosshair and
// HUD settings) for in-game recordings: import one and see which commands
// were kept and which statements were dropped; rename, make default, delete.
import { useEffect, useState } from "preact/hooks";
import { api, errorText } from "../lib/api";
import { signal } from "../lib/signal";
import type { ViewConfigItem } from "../lib/types";

// The account's configurations as last read; the export form picks from it.
export const viewConfigList = signal<ViewConfigItem[] | null>(null);

export async function reloadViewConfigs(): Promise<void> {
  viewConfigList.set(await api.viewConfigs());
}

export function ViewConfigs() {
  const list = viewConfigList.use();
  const [error, setError] = useState("");
  const [result, setResult] = useState<ViewConfigItem | null>(null);
  const [name, setName] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [busy, setBusy] = useState(false);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [confirm, setConfirm] = useState("");

  async function reload() {
    try {
      await reloadViewConfigs();
    } catch (e) {
      setError(errorText(e));
    }
  }
  useEffect(() => void reload(), []);

  async function act(f: () => Promise<unknown>) {
    setBusy(true);
    setError("");
    try {
      await f();
      await reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  }
  async function importFile(e: Event) {
    e.preventDefault();
    if (!file) return;
    await act(async () => {
      const content = await file.text();
      setResult(await api.importViewConfig(name.trim() || file.name.replace(/\.cfg$/i, ""), content));
      setName("");
    });
  }

  return (
    <section class="card view-configs" data-testid="view-configs">
      <h2>视角 CFG（游戏原画录制）</h2>
      <p class="muted small-text">只保留持枪视角、准星、HUD 和雷达的数值设置；绑定、别名和其他命令会被忽略。</p>
      <form class="row" onSubmit={importFile}>
        <input type="file" accept=".cfg,text/plain" aria-label="CFG 文件" onChange={(e) => setFile(e.currentTarget.files?.[0] ?? null)} data-testid="cfg-file" />
        <input type="text" placeholder="名称（默认为文件名）" value={name} onInput={(e) => setName(e.currentTarget.value)} aria-label="CFG 名称" />
        <button type="submit" disabled={!file || busy}>
          导入
        </button>
      </form>
      {error && <p class="error">{error}</p>}
      {result && (
        <div class="cfg-result" data-testid="cfg-result">
          <p class="ok">
            已导入「{result.name}」：保留 {result.count} 条命令{result.skipped ? `，忽略 ${result.skipped} 条语句` : ""}
          </p>
          {result.commands && result.commands.length > 0 && (
            <details open>
              <summary>保留的命令</summary>
              <ul class="cmds kept" data-testid="cfg-kept">
                {result.commands.map((c, i) => (
                  <li key={i}>
                    <code>{c}</code>
                  </li>
                ))}
              </ul>
            </details>
          )}
          {result.dropped && result.dropped.length > 0 && (
            <details open>
              <summary>忽略的语句</summary>
              <ul class="cmds dropped" data-testid="cfg-dropped">
                {result.dropped.map((c, i) => (
                  <li key={i}>
                    <code>{c}</code>
                  </li>
                ))}
              </ul>
            </details>
          )}
        </div>
      )}
      {list?.length === 0 && <p class="muted">还没有导入 CFG。</p>}
      <ul class="cfg-list">
        {list?.map((c) => (
          <li key={c.id} data-testid="cfg-row" data-id={c.id}>
            {renaming?.id === c.id ? (
              <form
                class="row"
                onSubmit={(e) => {
                  e.preventDefault();
                  act(async () => {
                    await api.renameViewConfig(c.id, renaming.name.trim());
                    setRenaming(null);
                  });
                }}
              >
                <input type="text" value={renaming.name} onInput={(e) => setRenaming({ id: c.id, name: e.currentTarget.value })} aria-label="新名称" />
                <button type="submit" class="small" disabled={busy}>
                  保存
                </button>
                <button type="button" class="small ghost" onClick={() => setRenaming(null)}>
                  取消
                </button>
              </form>
            ) : (
              <span class="cfg-name">
                <b>{c.name}</b> {c.default && <span class="status s-ready">默认</span>} <span class="muted">{c.count} 条命令</span>
              </span>
            )}
            <span class="actions">
              {!c.default && (
                <button class="small ghost" disabled={busy} onClick={() => act(() => api.defaultViewConfig(c.id))}>
                  设为默认
                </button>
              )}
              <button class="small ghost" disabled={busy} onClick={() => setRenaming({ id: c.id, name: c.name })}>
                重命名
              </button>
              {confirm === c.id ? (
                <span class="confirm">
                  <button class="small danger" disabled={busy} onClick={() => act(async () => (await api.deleteViewConfig(c.id), setConfirm("")))}>
                    确认删除
                  </button>
                  <button class="small ghost" onClick={() => setConfirm("")}>
                    取消
                  </button>
                </span>
              ) : (
                <button class="small ghost" onClick={() => setConfirm(c.id)}>
                  删除
                </button>
              )}
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}
