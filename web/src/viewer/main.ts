import type { AudioAnalysisResult } from "../gen/analysis_pb";
import { byId } from "../shared/dom";
import { makeTransport } from "../shared/transport";
import type { SessionSettings } from "../gen/remote_pb";
import { ClockSync } from "./clock_sync";
import { ViewerLink, type LinkState } from "./link";
import { Playout } from "./playout";
import { drawQr } from "./qr";
import { SpectrumView } from "./bars_view";

/** A tempo older than this is no longer shown. */
const TEMPO_FORGET_MS = 5000;
const INSTANCE_KEY = "zarbo.viewer";

const stage = byId<HTMLElement>("stage");
const connection = byId<HTMLElement>("connection");
const tokenText = byId<HTMLElement>("token");
const bpmText = byId<HTMLElement>("bpm");
const qr = byId<HTMLCanvasElement>("qr");
const spectrum = new SpectrumView(byId<HTMLCanvasElement>("spectrum"), byId<HTMLElement>("volume-fill"));

const params = new URLSearchParams(location.search);
const requested = params.get("session") || undefined;
// A reload of this tab keeps its instance in the session it was in.
let remembered: { token: string; instanceId: string } | undefined;
try {
  remembered = JSON.parse(sessionStorage.getItem(INSTANCE_KEY) ?? "null") ?? undefined;
} catch {
  remembered = undefined;
}
const instanceId = remembered && remembered.token === requested ? remembered.instanceId : undefined;

let tempoAt = 0;
// Tempo results come as often as spectra: touch the page only on a change.
function setTempoText(text: string): void {
  if (bpmText.textContent !== text) bpmText.textContent = text;
}
function showTempo(bpm: number): void {
  if (Number.isFinite(bpm) && bpm > 0) {
    setTempoText(String(Math.round(bpm)));
    tempoAt = performance.now();
  } else {
    setTempoText("—");
  }
}
setInterval(() => {
  if (tempoAt && performance.now() - tempoAt > TEMPO_FORGET_MS) {
    tempoAt = 0;
    setTempoText("—");
  }
}, 1000);

function paint(r: AudioAnalysisResult): void {
  switch (r.result.case) {
    case "spectral":
      spectrum.push(r.result.value.values, r.result.value.volume);
      spectrum.drawNow();
      break;
    case "bpmDetection":
      showTempo(r.result.value.bpm);
      break;
    case "beat":
      // The beat tracker's tempo, and a flash on the hop of each beat.
      showTempo(r.result.value.bpm);
      if (r.result.value.beat) {
        stage.classList.remove("beat");
        void stage.offsetWidth; // restarts the flash animation
        stage.classList.add("beat");
      }
      break;
  }
}

function onAssigned(token: string, id: string): void {
  // A stream without a settings message after its assignment has no delay.
  playout.delayMs = 0;
  if (!tokenText.textContent) performance.mark("zarbo:assigned");
  tokenText.textContent = token;
  sessionStorage.setItem(INSTANCE_KEY, JSON.stringify({ token, instanceId: id }));
  const url = new URL(location.href);
  if (url.searchParams.get("session") !== token) {
    url.searchParams.set("session", token);
    history.replaceState(null, "", url);
  }
  if (qr.dataset.text !== location.href) drawQr(qr, location.href);
  byId<HTMLElement>("join").hidden = false;
}

const transport = makeTransport();
const clock = new ClockSync(transport);
const playout = new Playout(
  (serverUs) => (clock.estimate.ready ? clock.toPageMs(serverUs) : undefined),
  paint,
  params.get("trace") === "1",
);

function onResult(r: AudioAnalysisResult): void {
  playout.push(r);
}

function onSettings(s: SessionSettings): void {
  playout.delayMs = s.playoutDelayMs;
}

let linkState: LinkState = "connecting";
let showDetail = false;
// The badge's detail: how well the page knows the server's clock, and how
// many results came too late to be painted on time.
function badgeDetail(): string {
  const est = clock.estimate;
  const sure = est.ready ? `±${(est.uncertaintyUs / 1000).toFixed(1)} ms` : "clock unknown";
  return `${sure} · ${(playout.lateShare * 100).toFixed(1)}% late · ${playout.delayMs} ms delay`;
}
function showBadge(): void {
  const text = showDetail ? `${linkState} · ${badgeDetail()}` : linkState;
  if (connection.textContent !== text) connection.textContent = text;
  const est = clock.estimate;
  connection.dataset.offsetMs = est.ready ? (est.offsetUs / 1000).toFixed(3) : "";
  connection.dataset.uncertaintyMs = est.ready ? (est.uncertaintyUs / 1000).toFixed(3) : "";
  connection.dataset.late = playout.lateShare.toFixed(4);
}
setInterval(showBadge, 1000);
connection.addEventListener("click", (e) => {
  e.stopPropagation();
  showDetail = !showDetail;
  showBadge();
});

function onState(state: LinkState, detail: string): void {
  linkState = state;
  connection.dataset.state = state;
  connection.title = detail;
  showBadge();
}

stage.addEventListener("click", (e) => {
  if ((e.target as HTMLElement).closest("#join")) return;
  if (document.fullscreenElement) void document.exitFullscreen();
  else void stage.requestFullscreen?.().catch(() => undefined);
});

// A phone held up at a party should not go dark.
async function keepAwake(): Promise<void> {
  try {
    await (navigator as Navigator & { wakeLock?: { request(t: string): Promise<unknown> } }).wakeLock?.request("screen");
  } catch {
    // Not granted: the screen may sleep.
  }
}
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") void keepAwake();
});
void keepAwake();

spectrum.start();
clock.start();
new ViewerLink(
  transport,
  { state: onState, assigned: onAssigned, result: onResult, settings: onSettings },
  requested,
  instanceId,
).start();
