// The tactical video renderer's page lives in src/render.
export { RenderPage } from "../render/RenderPage";
