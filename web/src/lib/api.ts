// The one client for the service's JSON API. Every refusal becomes an ApiError
// carrying the service's own message, which pages show to the user unchanged.
import type { Clip, ExportJob, ExportSpec, ViewConfigItem, Demo, Findings, Match, PublicConfig, RoundData, GameEvent, Usage, Account, PracticeStatus, RecordedThrow, TakeStatus, Tutorial, TutorialPage } from "./types";

export class ApiError extends Error {
  constructor(readonly status: number, message: string) {
    super(message);
  }
}

// Shown when the network or the service fails without a message of its own.
export const NETWORK_ERROR = "无法连接服务，请检查网络后重试";

// `timeoutMs` bounds calls that a caller retries (an answer that never comes
// would otherwise stall it); a timed-out call fails like a lost connection.
// A FormData body is sent as multipart (the browser writes its boundary).
async function call<T>(method: string, path: string, body?: unknown, timeoutMs?: number): Promise<T> {
  const headers: Record<string, string> = {};
  if (method !== "GET") headers["X-Demo-Request"] = "1";
  const form = body instanceof FormData;
  if (body !== undefined && !form) headers["Content-Type"] = "application/json";
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      headers,
      credentials: "same-origin",
      body: body === undefined ? undefined : form ? body : JSON.stringify(body),
      signal: timeoutMs ? AbortSignal.timeout(timeoutMs) : undefined,
    });
  } catch {
    throw new ApiError(0, NETWORK_ERROR);
  }
  if (res.status === 204) return undefined as T;
  const text = await res.text().catch(() => {
    throw new ApiError(0, NETWORK_ERROR);
  });
  let data: unknown = undefined;
  try {
    data = text ? JSON.parse(text) : undefined;
  } catch {
    data = undefined;
  }
  if (!res.ok) {
    const msg = data && typeof (data as { error?: unknown }).error === "string" ? (data as { error: string }).error : `${NETWORK_ERROR}（${res.status}）`;
    if (res.status === 401) onUnauthorized?.();
    throw new ApiError(res.status, msg);
  }
  return data as T;
}

// Set by the app shell: a 401 on any call sends the user back to sign-in.
let onUnauthorized: (() => void) | undefined;
export function setUnauthorizedHandler(f: () => void) {
  onUnauthorized = f;
}

export interface UploadAnswer {
  demo: Demo;
  partSize: number;
  parts?: number[];
}

const enc = encodeURIComponent;
export const api = {
  config: () => call<PublicConfig>("GET", "/api/config"),
  me: () => call<Account>("GET", "/api/me"),
  usage: () => call<Usage>("GET", "/api/me/usage"),
  register: (email: string, password: string, inviteCode?: string) =>
    call<Account>("POST", "/api/auth/register", inviteCode === undefined ? { email, password } : { email, password, inviteCode }),
  login: (email: string, password: string) => call<Account>("POST", "/api/auth/login", { email, password }),
  logout: () => call<void>("POST", "/api/auth/logout"),
  changePassword: (currentPassword: string, newPassword: string) =>
    call<void>("POST", "/api/auth/password", { currentPassword, newPassword }),
  demos: (q = "") => call<Demo[]>("GET", q ? `/api/demos?q=${enc(q)}` : "/api/demos"),
  demo: (id: string) => call<Demo>("GET", `/api/demos/${enc(id)}`),
  createDemo: (name: string, bytes: number, source: string, requestId: string) =>
    call<UploadAnswer>("POST", "/api/demos", { name, source, bytes, requestId }),
  signPart: (id: string, part: number) => call<{ url: string }>("GET", `/api/demos/${enc(id)}/parts/${part}`, undefined, 15000),
  uploadStatus: (id: string) => call<UploadAnswer>("GET", `/api/demos/${enc(id)}/upload-status`),
  complete: (id: string) => call<Demo>("POST", `/api/demos/${enc(id)}/complete`),
  retry: (id: string) => call<void>("POST", `/api/demos/${enc(id)}/retry`),
  download: (id: string) => call<{ url: string }>("GET", `/api/demos/${enc(id)}/download`),
  remove: (id: string) => call<void>("DELETE", `/api/demos/${enc(id)}`),
  match: (id: string) => call<Match>("GET", `/api/demos/${enc(id)}/match`),
  round: (id: string, n: number, from?: number, to?: number) =>
    call<RoundData>("GET", `/api/demos/${enc(id)}/rounds/${n}` + (from !== undefined && to !== undefined ? `?from=${Math.floor(from)}&to=${Math.ceil(to)}` : "")),
  roundEvents: (id: string, n: number) => call<GameEvent[]>("GET", `/api/demos/${enc(id)}/rounds/${n}?eventsOnly=1`),
  findings: (id: string) => call<Findings>("GET", `/api/demos/${enc(id)}/findings`),
  refreshReview: (id: string) => call<void>("POST", `/api/demos/${enc(id)}/refresh-review`),
  refreshVisuals: (id: string) => call<void>("POST", `/api/demos/${enc(id)}/refresh-visuals`),
  throws: (map: string, kind: string, side: string, offset = 0) =>
    call<{ throws: RecordedThrow[]; next?: number }>("GET", `/api/utility/throws?map=${enc(map)}&kind=${enc(kind)}&side=${enc(side)}&offset=${offset}`),
  tutorials: (map: string, offset = 0) => call<TutorialPage>("GET", `/api/utility/tutorials?map=${enc(map)}&offset=${offset}`),
  // 201 with the tutorial, or 200 with only its id when this request was published before.
  publishTutorial: (form: FormData) => call<Tutorial | { id: string }>("POST", "/api/utility/tutorials", form),
  practice: () => call<PracticeStatus>("GET", "/api/practice"),
  startPractice: (map: string) => call<{ map: string }>("POST", "/api/practice", { map }),
  // `keepWindow`: the game is not looked for nor brought to the front first.
  throwLineup: (map: string, source: string, id: string, keepWindow = false) =>
    call<{ thrown: boolean }>("POST", "/api/practice/throw", keepWindow ? { map, source, id, audit: true } : { map, source, id }),
  resetView: () => call<{ reset: boolean }>("POST", "/api/practice/reset"),
  take: () => call<TakeStatus>("GET", "/api/practice/recording"),
  startTake: (map: string) => call<TakeStatus>("POST", "/api/practice/recording", { map }),
  stopTake: (id: string) => call<TakeStatus>("POST", `/api/practice/recording/${enc(id)}/stop`),
  discardTake: (id: string) => call<void>("DELETE", `/api/practice/recording/${enc(id)}`),
  exports: () => call<ExportJob[]>("GET", "/api/exports"),
  previewExport: (demoId: string, spec: ExportSpec) => call<Clip[]>("POST", `/api/demos/${enc(demoId)}/exports/preview`, spec),
  createExport: (demoId: string, spec: ExportSpec) => call<{ id: string }>("POST", `/api/demos/${enc(demoId)}/exports`, spec),
  retryExport: (id: string) => call<void>("POST", `/api/exports/${enc(id)}/retry`),
  cancelExport: (id: string) => call<void>("POST", `/api/exports/${enc(id)}/cancel`),
  deleteExport: (id: string) => call<void>("DELETE", `/api/exports/${enc(id)}`),
  // A signed URL for output file `file` (1-based); `preview` plays inline.
  exportFile: (id: string, file: number, preview = false) =>
    call<{ url: string }>("GET", `/api/exports/${enc(id)}/files/${file}${preview ? "?preview=1" : ""}`),
  viewConfigs: () => call<ViewConfigItem[]>("GET", "/api/view-configs"),
  importViewConfig: (name: string, content: string) => call<ViewConfigItem>("POST", "/api/view-configs", { name, content }),
  renameViewConfig: (id: string, name: string) => call<void>("PUT", `/api/view-configs/${enc(id)}/name`, { name }),
  defaultViewConfig: (id: string) => call<void>("PUT", `/api/view-configs/${enc(id)}/default`),
  deleteViewConfig: (id: string) => call<void>("DELETE", `/api/view-configs/${enc(id)}`),
};

export const tutorialVideoUrl = (id: string) => `/api/utility/tutorials/${enc(id)}/video`;
export const takeVideoUrl = (id: string) => `/api/practice/recording/${enc(id)}/video`;

export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  return NETWORK_ERROR;
}
