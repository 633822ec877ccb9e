import { useEffect, useState } from "preact/hooks";
import { api, errorText } from "../lib/api";
import { formatBytes, percent } from "../lib/format";
import { account } from "../lib/session";
import type { Usage } from "../lib/types";

export function UsageBar({ label, used, max, format }: { label: string; used: number; max: number; format: (n: number) => string }) {
  const pct = percent(used, max);
  return (
    <div class="usage">
      <div class="usage-head">
        <span>{label}</span>
        <span>
          {format(used)} / {max > 0 ? format(max) : "不限"}
        </span>
      </div>
      <div class={`bar ${pct > 90 ? "warn" : ""}`} role="progressbar" aria-label={label} aria-valuenow={Math.round(pct)}>
        <i style={{ width: `${max > 0 ? pct : 0}%` }} />
      </div>
    </div>
  );
}

export function UsageCard() {
  const [usage, setUsage] = useState<Usage | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    api.usage().then(setUsage, (e) => setError(errorText(e)));
  }, []);
  if (error) return <p class="error">{error}</p>;
  if (!usage) return <div class="card usage-card">正在读取用量…</div>;
  return (
    <div class="card usage-card">
      <h2>
        套餐与用量 <span class={`plan plan-${usage.plan}`}>{usage.plan === "plus" ? "Plus" : "免费版"}</span>
      </h2>
      <UsageBar label="存储空间" used={usage.storageBytes + usage.reservedBytes} max={usage.maxStorageBytes} format={formatBytes} />
      <UsageBar label="Demo 数量" used={usage.demoCount} max={usage.maxDemoCount} format={String} />
      {usage.cloudDemoLimitBytes > 0 && <UsageBar label="云端 Demo 空间" used={usage.demoBytes} max={usage.cloudDemoLimitBytes} format={formatBytes} />}
      <p class="muted">
        进行中的导出 {usage.activeExports} / {usage.maxActiveExports > 0 ? usage.maxActiveExports : "不限"}
        {usage.reservedBytes > 0 && `，上传中预留 ${formatBytes(usage.reservedBytes)}`}
      </p>
    </div>
  );
}

function PasswordCard() {
  const [cur, setCur] = useState("");
  const [next, setNext] = useState("");
  const [msg, setMsg] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setMsg(null);
    try {
      await api.changePassword(cur, next);
      setCur("");
      setNext("");
      setMsg({ ok: true, text: "密码已更新，其他设备已退出登录" });
    } catch (err) {
      setMsg({ ok: false, text: errorText(err) });
    } finally {
      setBusy(false);
    }
  }
  return (
    <form class="card" onSubmit={submit}>
      <h2>修改密码</h2>
      <label>
        当前密码
        <input name="currentPassword" type="password" autocomplete="current-password" required value={cur} onInput={(e) => setCur(e.currentTarget.value)} />
      </label>
      <label>
        新密码
        <input name="newPassword" type="password" autocomplete="new-password" required value={next} onInput={(e) => setNext(e.currentTarget.value)} />
        <small>10–72 字节，且与当前密码不同</small>
      </label>
      {msg && (
        <p class={msg.ok ? "ok" : "error"} role="alert">
          {msg.text}
        </p>
      )}
      <button class="primary" disabled={busy}>
        更新密码
      </button>
    </form>
  );
}

export function HomePage() {
  const me = account.use();
  return (
    <div class="page">
      <h1>你好，{me?.email}</h1>
      <p class="muted">
        从 <a href="/library">Demo 库</a> 上传比赛，解析完成后即可回放、复盘和查看高光。
      </p>
      <div class="grid2">
        <UsageCard />
        <PasswordCard />
      </div>
    </div>
  );
}
