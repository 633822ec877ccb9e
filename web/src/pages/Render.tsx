// Reserved for the tactical video renderer, which draws with src/draw on this
// page in a headless browser. Until then it is a bare canvas.
export function RenderPage() {
  return <canvas id="render" width={1280} height={720} style={{ display: "block", background: "#0d1117" }} />;
}
