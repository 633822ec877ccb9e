import { useEffect, useState } from "preact/hooks";
import { api, errorText } from "../lib/api";
import { formatDate } from "../lib/format";
import { mapName } from "../lib/names";
import type { Demo } from "../lib/types";

const TITLES = { replay: "选择要回放的 Demo", review: "选择要复盘的 Demo", highlights: "选择要查看高光的 Demo" };

export function DemoPicker({ target }: { target: "replay" | "review" | "highlights" }) {
  const [demos, setDemos] = useState<Demo[] | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    api.demos().then((d) => setDemos(d.filter((x) => x.status === "ready")), (e) => setError(errorText(e)));
  }, []);
  return (
    <div class="page">
      <h1>{TITLES[target]}</h1>
      {error && <p class="error">{error}</p>}
      {demos && demos.length === 0 && (
        <p class="muted">
          还没有解析完成的 Demo。先到 <a href="/library">Demo 库</a> 上传一局比赛吧。
        </p>
      )}
      <ul class="picker">
        {demos?.map((d) => (
          <li key={d.id}>
            <a href={`/${target}/${d.id}`}>
              <b>{mapName(d.map)}</b> <span>{d.name}</span> <span class="muted">{formatDate(d.createdAt)}</span>
            </a>
          </li>
        ))}
      </ul>
    </div>
  );
}
