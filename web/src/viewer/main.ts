import type { AudioAnalysisResult } from "../gen/analysis_pb";
import { makeTransport } from "../shared/transport";
import { ViewerLink, type LinkState } from "./link";
import { drawQr } from "./qr";
import { SpectrumView } from "./spectrum";

/** A tempo older than this is no longer shown. */
const TEMPO_FORGET_MS = 5000;
const INSTANCE_KEY = "zarbo.viewer";

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const stage = $<HTMLElement>("stage");
const connection = $<HTMLElement>("connection");
const tokenText = $<HTMLElement>("token");
const bpmText = $<HTMLElement>("bpm");
const qr = $<HTMLCanvasElement>("qr");
const spectrum = new SpectrumView($<HTMLCanvasElement>("spectrum"), $<HTMLElement>("volume-fill"));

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
function showTempo(bpm: number): void {
  if (Number.isFinite(bpm) && bpm > 0) {
    bpmText.textContent = String(Math.round(bpm));
    tempoAt = performance.now();
  } else {
    bpmText.textContent = "—";
  }
}
setInterval(() => {
  if (tempoAt && performance.now() - tempoAt > TEMPO_FORGET_MS) {
    tempoAt = 0;
    bpmText.textContent = "—";
  }
}, 1000);

// The beat tracker's results carry a tempo and mark the hop of each beat.
interface BeatResult { bpm: number; beat: boolean }

function onResult(r: AudioAnalysisResult): void {
  const result = r.result as { case: string | undefined; value?: unknown };
  switch (result.case) {
    case "spectral": {
      const s = r.result.value as { values: number[]; volume: number };
      spectrum.push(s.values, s.volume);
      break;
    }
    case "bpmDetection":
      showTempo((result.value as { bpm: number }).bpm);
      break;
    case "beat": {
      const b = result.value as BeatResult;
      showTempo(b.bpm);
      if (b.beat) {
        stage.classList.remove("beat");
        void stage.offsetWidth; // restart the flash
        stage.classList.add("beat");
      }
      break;
    }
  }
}

function onAssigned(token: string, id: string): void {
  if (!tokenText.textContent) performance.mark("zarbo:assigned");
  tokenText.textContent = token;
  sessionStorage.setItem(INSTANCE_KEY, JSON.stringify({ token, instanceId: id }));
  const url = new URL(location.href);
  if (url.searchParams.get("session") !== token) {
    url.searchParams.set("session", token);
    history.replaceState(null, "", url);
  }
  if (qr.dataset.text !== location.href) drawQr(qr, location.href);
  $<HTMLElement>("join").hidden = false;
}

function onState(state: LinkState, detail: string): void {
  connection.textContent = state;
  connection.dataset.state = state;
  connection.title = detail;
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
new ViewerLink(makeTransport(), { state: onState, assigned: onAssigned, result: onResult }, requested, instanceId).start();
