// /render: a bare canvas driven by the render script (see renderer.ts).
import { useEffect, useRef } from "preact/hooks";
import { installRenderer } from "./renderer";

export function RenderPage() {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    window.__korvaneRender = installRenderer(canvas.current!);
  }, []);
  return <canvas id="render" ref={canvas} width={1280} height={720} style={{ display: "block", background: "#0d1117" }} />;
}
