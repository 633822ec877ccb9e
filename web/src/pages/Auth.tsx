import { useState } from "preact/hooks";
import { api, errorText } from "../lib/api";
import { account, config } from "../lib/session";

export function AuthPage() {
  const cfg = config.use();
  const [mode, setMode] = useState<"login" | "register">("login");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [invite, setInvite] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      const me =
        mode === "login" ? await api.login(email, password) : await api.register(email, password, cfg?.inviteRequired ? invite : undefined);
      account.set(me);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div class="auth">
      <section class="pitch">
        <h1>把每一局 Demo 变成下一局的胜利</h1>
        <p>上传 CS2 Demo，逐回合 2D 回放、自动复盘建议、九维能力雷达与高光残局，一处看完。</p>
        <ul>
          <li>流畅的 2D 回放：视角、血量、道具轨迹与烟火效果</li>
          <li>每回合的复盘建议，一键跳到发生的那一刻</li>
          <li>击杀、伤害、补枪、道具、枪法等九项评分</li>
        </ul>
      </section>
      <form class="card auth-form" onSubmit={submit}>
        <div class="tabs">
          <button type="button" class={mode === "login" ? "on" : ""} onClick={() => (setMode("login"), setError(""))}>
            登录
          </button>
          <button type="button" class={mode === "register" ? "on" : ""} onClick={() => (setMode("register"), setError(""))}>
            注册
          </button>
        </div>
        <label>
          邮箱
          <input name="email" type="email" autocomplete="email" required value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
        </label>
        <label>
          密码
          <input
            name="password"
            type="password"
            autocomplete={mode === "login" ? "current-password" : "new-password"}
            required
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
          {mode === "register" && <small>10–72 字节</small>}
        </label>
        {mode === "register" && cfg?.inviteRequired && (
          <label>
            公测邀请码
            <input name="inviteCode" required value={invite} onInput={(e) => setInvite(e.currentTarget.value)} />
          </label>
        )}
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <button class="primary" type="submit" disabled={busy}>
          {busy ? "请稍候…" : mode === "login" ? "登录" : "注册并登录"}
        </button>
      </form>
    </div>
  );
}
