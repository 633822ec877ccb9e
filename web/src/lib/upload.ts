// The browser upload engine: a demo goes straight to the object store in 8 MiB
// parts through signed URLs, a few parts in flight, and an interrupted upload
// (lost connection, closed tab) resumes by asking which parts arrived and
// sending only the others.
import { api, ApiError, errorText, NETWORK_ERROR } from "./api";
import type { Demo } from "./types";

export const PART_SIZE = 8 * 1024 * 1024;
export const PARTS_IN_FLIGHT = 3;
const PART_ATTEMPTS = 5;

export interface PartRange {
  number: number; // 1-based, as the store numbers parts
  start: number;
  end: number; // exclusive
}

// Splits a file of `size` bytes into parts of `partSize` (the last one shorter).
export function planParts(size: number, partSize = PART_SIZE): PartRange[] {
  const parts: PartRange[] = [];
  for (let start = 0, n = 1; start < size; start += partSize, n++) {
    parts.push({ number: n, start, end: Math.min(size, start + partSize) });
  }
  return parts;
}

// The parts of `plan` not among `received`, in order.
export function missingParts(plan: PartRange[], received: readonly number[]): PartRange[] {
  const got = new Set(received);
  return plan.filter((p) => !got.has(p.number));
}

// Bytes of `plan` already in the store.
export function receivedBytes(plan: PartRange[], received: readonly number[]): number {
  const got = new Set(received);
  let sum = 0;
  for (const p of plan) if (got.has(p.number)) sum += p.end - p.start;
  return sum;
}

// Wait before attempt `attempt` (1-based) of a part: 0.5 s doubling, capped at 8 s.
export function retryDelay(attempt: number): number {
  return Math.min(8000, 500 * 2 ** Math.max(0, attempt - 1));
}

export function isDemoFileName(name: string): boolean {
  return /\.dem$/i.test(name.trim());
}

// Every CS2 demo begins with "PBDEMS2" and a zero byte.
const SIGNATURE = [0x50, 0x42, 0x44, 0x45, 0x4d, 0x53, 0x32, 0x00];
export function hasDemoSignature(head: Uint8Array): boolean {
  return head.length >= SIGNATURE.length && SIGNATURE.every((b, i) => head[i] === b);
}

export const NOT_A_DEMO = "文件不是有效的 CS2 Demo，请检查下载是否完成";
export const NOT_DEM_NAME = "只能上传 .dem 格式的 CS2 Demo 文件";

// Checks a picked file before anything is sent: its name and its first bytes.
// Returns the message to show, or "" when the file may be uploaded.
export async function checkDemoFile(file: File): Promise<string> {
  if (!isDemoFileName(file.name)) return NOT_DEM_NAME;
  const head = new Uint8Array(await file.slice(0, SIGNATURE.length).arrayBuffer());
  return hasDemoSignature(head) ? "" : NOT_A_DEMO;
}

// One request id per file, kept across reloads, so that creating the demo again
// after a lost answer or a reload resumes the same upload instead of a new one.
function requestIdFor(file: File): string {
  const key = `korvane.upload:${file.name}:${file.size}:${file.lastModified}`;
  let id = "";
  try {
    id = localStorage.getItem(key) ?? "";
  } catch {
    /* storage blocked: a fresh id still works, only without resume by re-creation */
  }
  if (!id) {
    const b = new Uint8Array(16);
    crypto.getRandomValues(b);
    id = "web-" + Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
    try {
      localStorage.setItem(key, id);
    } catch {
      /* see above */
    }
  }
  return id;
}

function forgetRequestId(file: File) {
  try {
    localStorage.removeItem(`korvane.upload:${file.name}:${file.size}:${file.lastModified}`);
  } catch {
    /* nothing kept */
  }
}

export type UploadPhase = "preparing" | "uploading" | "waiting" | "completing" | "done" | "error";

export interface UploadState {
  phase: UploadPhase;
  sent: number; // bytes known to be in the store or in flight and acknowledged
  total: number;
  demo?: Demo;
  error?: string;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function putPart(url: string, body: Blob, onProgress: (loaded: number) => void): Promise<void> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("PUT", url);
    xhr.upload.onprogress = (e) => onProgress(e.loaded);
    xhr.onload = () => (xhr.status >= 200 && xhr.status < 300 ? resolve() : reject(new Error(`store ${xhr.status}`)));
    xhr.onerror = () => reject(new Error("network"));
    xhr.onabort = () => reject(new Error("aborted"));
    xhr.send(body);
  });
}

function waitOnline(): Promise<void> {
  if (typeof navigator === "undefined" || navigator.onLine !== false) return Promise.resolve();
  return new Promise((r) => window.addEventListener("online", () => r(), { once: true }));
}

// Uploads one file; `resumeId` names a demo left "uploading" earlier (after a
// reload the browser must be given the file again). Calls `onChange` with a
// fresh state object on every step.
export class Upload {
  state: UploadState;
  private running = false;

  constructor(
    readonly file: File,
    private readonly onChange: (s: UploadState) => void,
    private readonly resumeId?: string,
    private readonly source = "网页上传",
  ) {
    this.state = { phase: "preparing", sent: 0, total: file.size };
  }

  private set(patch: Partial<UploadState>) {
    this.state = { ...this.state, ...patch };
    this.onChange(this.state);
  }

  async start(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      await this.run();
    } catch (e) {
      this.set({ phase: "error", error: errorText(e) });
    } finally {
      this.running = false;
    }
  }

  private async run() {
    this.set({ phase: "preparing", error: undefined });
    let demo: Demo;
    let partSize = PART_SIZE;
    if (this.resumeId) {
      const st = await api.uploadStatus(this.resumeId);
      demo = st.demo;
      if (demo.name !== this.file.name || demo.bytes !== this.file.size) {
        throw new ApiError(0, "所选文件与待续传的 Demo 不一致，请选择同一个文件");
      }
    } else {
      const created = await api.createDemo(this.file.name, this.file.size, this.source, requestIdFor(this.file));
      demo = created.demo;
      partSize = created.partSize || PART_SIZE;
    }
    this.set({ demo });
    if (demo.status === "uploading") {
      const status = await api.uploadStatus(demo.id);
      partSize = status.partSize || partSize;
      const plan = planParts(this.file.size, partSize);
      const received = status.parts ?? [];
      await this.sendParts(demo.id, missingParts(plan, received), receivedBytes(plan, received));
      this.set({ phase: "completing" });
      demo = await api.complete(demo.id);
    }
    forgetRequestId(this.file);
    this.set({ phase: "done", demo, sent: this.file.size });
  }

  private async sendParts(id: string, todo: PartRange[], done: number) {
    this.set({ phase: "uploading", sent: done });
    const inFlight = new Map<number, number>();
    const report = () => {
      let s = done;
      for (const v of inFlight.values()) s += v;
      this.set({ sent: s });
    };
    let next = 0;
    const worker = async () => {
      while (next < todo.length) {
        const part = todo[next++];
        for (let attempt = 1; ; attempt++) {
          try {
            await waitOnline();
            const { url } = await api.signPart(id, part.number);
            inFlight.set(part.number, 0);
            await putPart(url, this.file.slice(part.start, part.end), (n) => {
              inFlight.set(part.number, n);
              report();
            });
            inFlight.delete(part.number);
            done += part.end - part.start;
            report();
            break;
          } catch (e) {
            inFlight.delete(part.number);
            report();
            // A refusal with a message of the service's own (upload ended,
            // expired) will not change on a retry.
            if (e instanceof ApiError && e.status >= 400 && e.status < 500) throw e;
            if (attempt >= PART_ATTEMPTS) throw new ApiError(0, "上传中断：" + NETWORK_ERROR);
            this.set({ phase: "waiting", error: "连接中断，正在重试…" });
            await sleep(retryDelay(attempt));
            this.set({ phase: "uploading", error: undefined });
          }
        }
      }
    };
    await Promise.all(Array.from({ length: Math.min(PARTS_IN_FLIGHT, todo.length) }, worker));
  }
}
