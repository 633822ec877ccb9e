// Chart.js with only the pieces the review page uses; imported lazily so the
// library's code is fetched when a review page opens, not before.
import {
  BarController,
  BarElement,
  CategoryScale,
  Chart,
  Filler,
  Legend,
  LinearScale,
  LineElement,
  PointElement,
  RadarController,
  RadialLinearScale,
  Tooltip,
} from "chart.js";

Chart.register(RadarController, RadialLinearScale, PointElement, LineElement, Filler, Tooltip, Legend, BarController, BarElement, CategoryScale, LinearScale);
Chart.defaults.color = "#aab4c3";
Chart.defaults.borderColor = "rgba(255,255,255,0.08)";
Chart.defaults.font.family = "system-ui, sans-serif";

export { Chart };
