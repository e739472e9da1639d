import { create } from "@bufbuild/protobuf";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { AudioAnalyzerSchema as AnalyzerChoiceSchema } from "../gen/analysis_pb";
import {
  LightStripSchema, LightsState, RemoteController, StreamState,
  type AudioAnalyzerDescriptor, type AudioInputDescriptor, type SessionStatus,
} from "../gen/remote_pb";
import { failureText } from "../shared/status";
import { makeTransport, sessionHeaders } from "../shared/transport";
import { controllerKey, takeKeyFromAddress } from "./key";
import { analyzerKey, analyzerLabel, inputKey, inputLabel, outputKey, outputLabel } from "./descriptors";
import { byId } from "../shared/dom";
import { act, h, setOptions, syncList } from "./dom";
import { BeatLamps } from "./beat_lamp";
import { effectOf } from "./light_effect_form";
import { drawStrip } from "./strip_preview";

const ID_KEY = "zarbo.controller.instance";
const FOLLOW_KEY = "zarbo.controller.follow";
const SESSIONS_EVERY_MS = 2000;
const SPECTRAL = "SpectralAnalyzer";
const BEAT_TRACKER = "BeatTrackingAnalyzer";

// Before anything reads or rewrites the address; again when only the
// fragment changes, which loads no page.
takeKeyFromAddress();
addEventListener("hashchange", takeKeyFromAddress);

// ------------------------------------------------------------ identity
function ownId(): string {
  let id = localStorage.getItem(ID_KEY);
  if (!id) {
    const bytes = crypto.getRandomValues(new Uint8Array(6));
    id = "control-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    localStorage.setItem(ID_KEY, id);
  }
  return id;
}
const me = ownId();
byId("me").textContent = me;

const client = createClient(RemoteController, makeTransport([controllerKey()]));
let session = new URLSearchParams(location.search).get("session") ?? "";
const md = () => ({ headers: sessionHeaders(session, me) });

// Analyzers whose subscriptions follow every viewer, new ones included,
// per session; kept across reloads.
function followed(): Set<string> {
  try {
    return new Set(JSON.parse(localStorage.getItem(`${FOLLOW_KEY}.${session}`) ?? "[]"));
  } catch {
    return new Set();
  }
}
function saveFollowed(s: Set<string>): void {
  localStorage.setItem(`${FOLLOW_KEY}.${session}`, JSON.stringify([...s]));
}

let status: SessionStatus | undefined;

// ------------------------------------------------------------ sessions
const sessionsList = byId<HTMLUListElement>("sessions");
const sessionsError = byId("sessions-error");

async function refreshSessions(): Promise<void> {
  try {
    const { sessions } = await client.getSessions({}, md());
    sessionsError.textContent = "";
    if (!session && sessions.length > 0) choose(sessions[0].sessionToken?.token ?? "");
    syncList(sessionsList, sessions, (s) => s.sessionToken?.token ?? "",
      (s) => h("li", { onclick: () => choose(s.sessionToken?.token ?? "") },
        h("span", { class: "mono" }), h("span", { class: "dim" })),
      (el, s) => {
        const token = s.sessionToken?.token ?? "";
        const connected = s.viewers.filter((v) => v.info?.state === 0).length;
        (el.children[0] as HTMLElement).textContent = token;
        (el.children[1] as HTMLElement).textContent = `${connected}/${s.viewers.length} viewers connected`;
        el.classList.toggle("chosen", token === session);
      });
  } catch (e) {
    sessionsError.textContent = failureText(e);
  }
}

function choose(token: string): void {
  if (token === session && watching) return;
  session = token;
  const url = new URL(location.href);
  url.searchParams.set("session", token);
  history.replaceState(null, "", url);
  byId("session").textContent = token;
  for (const li of Array.from(sessionsList.children) as HTMLElement[])
    li.classList.toggle("chosen", li.dataset.key === token);
  status = undefined;
  watch();
}

byId("session-open").addEventListener("click", () => {
  const token = byId<HTMLInputElement>("session-input").value.trim();
  if (token) choose(token);
});

const beatLamps = new BeatLamps();

// ------------------------------------------------------------ watching
let watching: AbortController | undefined;
const watchState = byId("watch-state"), watchDot = byId("watch-dot"), watchError = byId("watch-error");

function showWatch(state: string, cls: string, error = ""): void {
  watchState.textContent = state;
  watchDot.className = `dot ${cls}`;
  watchError.textContent = error;
}

function watch(): void {
  watching?.abort();
  const abort = (watching = new AbortController());
  void (async () => {
    while (!abort.signal.aborted) {
      showWatch("connecting", "warn");
      try {
        for await (const s of client.watchSession({}, { ...md(), signal: abort.signal })) {
          showWatch("live", "ok");
          status = s;
          render(s);
          follow(s);
        }
        if (!abort.signal.aborted) showWatch("ended", "warn");
      } catch (e) {
        if (abort.signal.aborted) return;
        // A session nobody used for a while is removed; a viewer joining
        // with its token makes it again, so the page keeps trying.
        if (e instanceof ConnectError && e.code === Code.NotFound) {
          showWatch("gone", "bad", `session ${session} is gone: nobody used it for a while`);
          status = undefined;
        } else {
          showWatch("failed", "bad", failureText(e));
        }
      }
      await new Promise((r) => setTimeout(r, 1000));
    }
  })();
}

// ------------------------------------------------------------ devices
const deviceSelect = byId<HTMLSelectElement>("device-select");
const outputDevice = byId<HTMLSelectElement>("output-device");
const portsList = byId("serial-ports");

async function loadDevices(): Promise<void> {
  try {
    const { devices } = await client.listAudioDevices({});
    const label = (d: { name: string; description: string; isDefault: boolean }) =>
      `${d.name}${d.isDefault ? " (default)" : ""}${d.description ? " — " + d.description.split("\n")[0] : ""}`;
    setOptions(deviceSelect, devices.filter((d) => d.capture).map((d) => ({ value: d.name, label: label(d) })));
    setOptions(outputDevice, devices.filter((d) => d.playback).map((d) => ({ value: d.name, label: label(d) })));
  } catch (e) {
    // Without a list, the default devices (an empty name) remain.
    const fallback = [{ value: "", label: "default device" }];
    setOptions(deviceSelect, fallback);
    setOptions(outputDevice, fallback);
    byId("add-input-error").textContent = failureText(e);
  }
  try {
    const { ports } = await client.listSerialPorts({});
    portsList.replaceChildren(...ports.map((p) => h("option", { value: p.path, text: p.description })));
  } catch (e) {
    byId("lights-error").textContent = failureText(e);
  }
}

// ------------------------------------------------------------ graph changes
const addInput = byId("add-input");
addInput.addEventListener("click", () =>
  act(addInput, byId("add-input-error"), () =>
    client.addAudioInputStream({ device: deviceSelect.value }, md())));

const analyzerInput = byId<HTMLSelectElement>("analyzer-input");
const outputInput = byId<HTMLSelectElement>("output-input");
const inputsByKey = new Map<string, AudioInputDescriptor>();
const analyzersByKey = new Map<string, AudioAnalyzerDescriptor>();

function addAnalyzer(button: HTMLElement, choice: "spectral" | "bpmDetection" | "beatTracking"): void {
  const input = inputsByKey.get(analyzerInput.value);
  void act(button, byId("add-analyzer-error"), () => client.addAudioAnalyzer({
    analyzer: create(AnalyzerChoiceSchema, { analyzer: { case: choice, value: {} } }),
    inputDescriptor: input,
  }, md()));
}
const addSpectral = byId("add-spectral"), addTempo = byId("add-tempo"), addBeat = byId("add-beat");
addSpectral.addEventListener("click", () => addAnalyzer(addSpectral, "spectral"));
addTempo.addEventListener("click", () => addAnalyzer(addTempo, "bpmDetection"));
addBeat.addEventListener("click", () => addAnalyzer(addBeat, "beatTracking"));

const addOutput = byId("add-output");
addOutput.addEventListener("click", () =>
  act(addOutput, byId("add-output-error"), () => client.addAudioOutputStream({
    inputDescriptor: inputsByKey.get(outputInput.value), device: outputDevice.value,
  }, md())));

// Subscribing "all viewers" marks the analyzer as followed: viewers that
// join later are subscribed too (see follow()).
const ALL = "*";
const subscribeAnalyzer = byId<HTMLSelectElement>("subscribe-analyzer");
const subscribeAll = byId("subscribe-all");
subscribeAll.addEventListener("click", () =>
  act(subscribeAll, byId("subscribe-error"), async () => {
    const keys = subscribeAnalyzer.value === ALL ? [...analyzersByKey.keys()] : [subscribeAnalyzer.value];
    const f = followed();
    for (const k of keys) f.add(k);
    saveFollowed(f);
    const fresh = await client.getSessionGraph({}, md());
    const viewers = status?.viewers ?? [];
    for (const k of keys) {
      const analyzer = analyzersByKey.get(k);
      for (const v of viewers) {
        const id = v.info?.instanceId?.id ?? "";
        if (fresh.subscriptions.some((s) => s.instanceId?.id === id && analyzerKey(s.audioAnalyzerDescriptor) === k)) continue;
        await client.subscribeToAudioAnalyzer({ instanceId: { id }, audioAnalyzerDescriptor: analyzer }, md());
      }
    }
  }));

const following = new Set<string>(); // subscriptions in flight
function follow(s: SessionStatus): void {
  const g = s.graph;
  if (!g) return;
  const f = followed();
  for (const a of g.analyzers) {
    const k = analyzerKey(a);
    if (!f.has(k)) continue;
    for (const v of s.viewers) {
      const id = v.info?.instanceId?.id ?? "";
      const flight = `${k}|${id}`;
      if (following.has(flight)) continue;
      if (g.subscriptions.some((x) => x.instanceId?.id === id && analyzerKey(x.audioAnalyzerDescriptor) === k)) continue;
      following.add(flight);
      client.subscribeToAudioAnalyzer({ instanceId: { id }, audioAnalyzerDescriptor: a }, md())
        .then(() => (byId("subscribe-error").textContent = ""))
        .catch((e) => (byId("subscribe-error").textContent = `${id}: ${failureText(e)}`))
        .finally(() => setTimeout(() => following.delete(flight), 1000));
    }
  }
}

// ------------------------------------------------------------ lights
const stripsBox = byId("strips");
function addStripRow(pin = 0, leds = 30): void {
  const error = h("span", { class: "error" });
  const row = h("div", { class: "row strip", "data-testid": "strip" },
    h("label", {}, "pin ", h("input", { type: "number", value: pin, min: -128, max: 127, "data-testid": "strip-pin" })),
    h("label", {}, "LEDs ", h("input", { type: "number", value: leds, min: 1, "data-testid": "strip-leds" })),
    h("button", { class: "danger", onclick: () => row.remove() }, "×"), error);
  stripsBox.append(row);
}
addStripRow();
byId("add-strip").addEventListener("click", () => addStripRow(stripsBox.children.length, 30));

const lightsPort = byId<HTMLInputElement>("lights-port");
const lightsTarget = byId<HTMLInputElement>("lights-target");
const lightsAnalyzer = byId<HTMLSelectElement>("lights-analyzer");
const lightsEffect = byId<HTMLSelectElement>("lights-effect");
const lightsBeat = byId<HTMLSelectElement>("lights-beat");
const connectLights = byId("connect-lights");
connectLights.addEventListener("click", () =>
  act(connectLights, byId("lights-error"), () => {
    const effect = effectOf(lightsEffect.value,
      Number(byId<HTMLInputElement>("lights-brightness").value),
      byId<HTMLInputElement>("lights-mirror").checked,
      byId<HTMLInputElement>("lights-colors").value);
    return client.connectLightsToAudioAnalyzer({
      lights: {
        serialPort: lightsPort.value.trim(),
        target: lightsTarget.value.trim(),
        strips: Array.from(stripsBox.querySelectorAll<HTMLElement>("[data-testid=strip]"), (row) =>
          create(LightStripSchema, {
            pin: Number(row.querySelector<HTMLInputElement>("[data-testid=strip-pin]")!.value),
            numLights: Number(row.querySelector<HTMLInputElement>("[data-testid=strip-leds]")!.value),
          })),
        effect,
      },
      audioAnalyzerDescriptor: analyzersByKey.get(lightsAnalyzer.value),
      beatAnalyzerDescriptor: lightsEffect.value === "pulse" ? analyzersByKey.get(lightsBeat.value) : undefined,
    }, md());
  }));

// ------------------------------------------------------------ rendering
const fmt = (v: number, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : "—");
const streamDot = (s: StreamState) =>
  s === StreamState.RUNNING ? "ok" : s === StreamState.RECOVERING ? "warn" : "bad";
const lightsDot = (s: LightsState) =>
  s === LightsState.CONNECTED ? "ok" : s === LightsState.CONNECTING ? "warn" : "bad";
/** dBFS from -60 to 0 as a fraction of the meter. */
const meterFraction = (db: number) => Math.min(1, Math.max(0, (db + 60) / 60));

function removeButton(testid: string, call: () => Promise<unknown>): HTMLElement {
  const error = h("span", { class: "error" });
  const button: HTMLElement = h("button", { class: "danger", "data-testid": testid,
    onclick: () => act(button, error, call) }, "Remove");
  return h("span", {}, button, " ", error);
}

function render(s: SessionStatus): void {
  const g = s.graph;
  const inputs = g?.inputs ?? [], analyzers = g?.analyzers ?? [];
  inputsByKey.clear();
  for (const i of inputs) inputsByKey.set(inputKey(i), i);
  analyzersByKey.clear();
  for (const a of analyzers) analyzersByKey.set(analyzerKey(a), a);

  const inputOptions = inputs.map((i) => ({ value: inputKey(i), label: inputLabel(i) })).reverse();
  setOptions(analyzerInput, inputOptions);
  setOptions(outputInput, inputOptions);
  setOptions(subscribeAnalyzer, [{ value: ALL, label: "every analyzer" },
    ...analyzers.map((a) => ({ value: analyzerKey(a), label: analyzerLabel(a) }))]);
  setOptions(lightsAnalyzer, analyzers.filter((a) => a.name === SPECTRAL)
    .map((a) => ({ value: analyzerKey(a), label: analyzerLabel(a) })));
  setOptions(lightsBeat, analyzers.filter((a) => a.name === BEAT_TRACKER)
    .map((a) => ({ value: analyzerKey(a), label: analyzerLabel(a) })));

  syncList(byId("inputs"), s.inputs, (i) => inputKey(i.inputDescriptor),
    (i) => h("div", { class: "item", "data-testid": "input" },
      h("div", { class: "row" }, h("span", { class: "dot" }), h("b", { text: inputLabel(i.inputDescriptor) }),
        h("span", { class: "dim mono" }),
        removeButton("remove-input", () => client.removeAudioInputStream({ inputDescriptor: i.inputDescriptor }, md()))),
      h("div", { class: "row" },
        h("div", { class: "level", "data-testid": "input-level", "data-dbfs": "-120" },
          h("div", { class: "rms" }), h("div", { class: "peak" })),
        h("span", { class: "mono dim" })),
      h("div", { class: "error" })),
    (el, i) => {
      el.querySelector(".dot")!.className = `dot ${streamDot(i.state)}`;
      el.querySelector(".row .dim.mono")!.textContent =
        `${i.sampleRate} Hz · ${i.channels} ch · ${i.overruns} overruns · ${i.recoveries} recoveries`;
      const level = el.querySelector<HTMLElement>("[data-testid=input-level]")!;
      level.dataset.dbfs = fmt(i.peakDbfs);
      level.dataset.rmsDbfs = fmt(i.rmsDbfs);
      (level.children[0] as HTMLElement).style.width = `${meterFraction(i.rmsDbfs) * 100}%`;
      (level.children[1] as HTMLElement).style.left = `${meterFraction(i.peakDbfs) * 100}%`;
      level.nextElementSibling!.textContent = `peak ${fmt(i.peakDbfs)} dBFS · rms ${fmt(i.rmsDbfs)} dBFS`;
      el.lastElementChild!.textContent = i.error;
    });

  const subs = g?.subscriptions ?? [];
  const f = followed();
  syncList(byId("analyzers"), s.analyzers, (a) => analyzerKey(a.audioAnalyzerDescriptor),
    (a) => h("div", { class: "item", "data-testid": "analyzer" },
      h("div", { class: "row" }, h("b", { text: analyzerLabel(a.audioAnalyzerDescriptor) }),
        h("span", { class: "mono dim", "data-testid": "analyzer-rate" }),
        h("span", { class: "mono", "data-testid": "analyzer-bpm" }),
        h("span", { class: "mono dim", "data-testid": "analyzer-confidence" }),
        ...(a.audioAnalyzerDescriptor?.name === BEAT_TRACKER
          ? [h("span", { class: "lamp", "data-testid": "beat-lamp", "data-beats": "0", title: "beat" })] : []),
        removeButton("remove-analyzer", () =>
          client.removeAudioAnalyzer({ audioAnalyzerDescriptor: a.audioAnalyzerDescriptor }, md()))),
      h("div", { class: "row viewers" }), h("span", { class: "error" })),
    (el, a) => {
      const k = analyzerKey(a.audioAnalyzerDescriptor);
      el.querySelector("[data-testid=analyzer-rate]")!.textContent = `${fmt(a.resultsPerSecond)} results/s`;
      el.querySelector("[data-testid=analyzer-bpm]")!.textContent =
        a.bpm === undefined ? (a.audioAnalyzerDescriptor?.name === SPECTRAL ? "" : "— BPM") : `${fmt(a.bpm, 0)} BPM`;
      el.querySelector("[data-testid=analyzer-confidence]")!.textContent =
        a.confidence === undefined ? "" : `${fmt(a.confidence * 100, 0)}% sure`;
      beatLamps.follow(k, el.querySelector<HTMLElement>("[data-testid=beat-lamp]"), a.bpm, a.beatPhase);
      const error = el.lastElementChild as HTMLElement;
      syncList(el.querySelector<HTMLElement>(".viewers")!, s.viewers, (v) => v.info?.instanceId?.id ?? "",
        (v) => {
          const id = v.info?.instanceId?.id ?? "";
          const box = h("input", { type: "checkbox" });
          box.addEventListener("change", () => {
            const desc = a.audioAnalyzerDescriptor;
            const req = { instanceId: { id }, audioAnalyzerDescriptor: desc };
            if (!box.checked) {
              const ff = followed();
              ff.delete(k);
              saveFollowed(ff);
            }
            void act(box, error, () => box.checked
              ? client.subscribeToAudioAnalyzer(req, md())
              : client.unsubscribeFromAudioAnalyzer(req, md()));
          });
          return h("label", { class: "mono" }, box, ` ${id}`);
        },
        (lbl, v) => {
          const id = v.info?.instanceId?.id ?? "";
          const box = lbl.querySelector("input")!;
          if (!box.disabled)
            box.checked = subs.some((x) => x.instanceId?.id === id && analyzerKey(x.audioAnalyzerDescriptor) === k);
        });
      el.classList.toggle("followed", f.has(k));
    });

  syncList(byId("outputs"), s.outputs, (o) => outputKey(o.outputDescriptor),
    (o) => h("div", { class: "item row", "data-testid": "output" },
      h("span", { class: "dot" }), h("b", { text: outputLabel(o.outputDescriptor) }),
      h("span", { class: "mono dim" }),
      removeButton("remove-output", () => client.removeAudioOutputStream({ outputDescriptor: o.outputDescriptor }, md())),
      h("span", { class: "error" })),
    (el, o) => {
      el.querySelector(".dot")!.className = `dot ${streamDot(o.state)}`;
      el.querySelector(".mono.dim")!.textContent = `${o.underruns} underruns`;
      (el.lastElementChild as HTMLElement).textContent = o.error;
    });

  const lightsName = (l: (typeof s.lights)[number]) =>
    l.connection?.lights?.target || l.connection?.lights?.serialPort || "";
  syncList(byId("lights"), s.lights, lightsName,
    (l) => {
      const port = l.connection?.lights?.serialPort ?? "";
      const target = l.connection?.lights?.target ?? "";
      const error = h("span", { class: "error" });
      const button: HTMLElement = h("button", { class: "danger", "data-testid": "disconnect-lights",
        onclick: () => act(button, error, () =>
          client.disconnectLights(target ? { target } : { serialPort: port }, md())) }, "Disconnect");
      return h("div", { class: "item", "data-testid": "lights-connection" },
        h("div", { class: "row" }, h("span", { class: "dot" }), h("b", { class: "mono", text: lightsName(l) }),
          h("span", { "data-testid": "lights-state" }), h("span", { class: "mono dim" }), button, error),
        h("div", { class: "dim" }), h("div", { class: "error", "data-testid": "lights-error-text" }),
        h("div", { class: "strip-preview", "data-testid": "lights-preview" }));
    },
    (el, l) => {
      const c = l.connection;
      el.querySelector(".dot")!.className = `dot ${lightsDot(c?.state ?? LightsState.FAILED)}`;
      el.querySelector("[data-testid=lights-state]")!.textContent =
        (LightsState[c?.state ?? LightsState.FAILED] ?? "").toLowerCase();
      const network = !!c?.lights?.target;
      el.querySelector(".row .mono.dim")!.textContent = network
        ? `${fmt(l.framesPerSecond)} frames/s` : `${fmt(l.colorsPerSecond)} colours/s`;
      const effect = c?.lights?.effect;
      (el.children[1] as HTMLElement).textContent =
        `${analyzerLabel(c?.audioAnalyzerDescriptor)} · ${effect?.name || "color"}` +
        (effect?.brightness ? ` at ${Math.round(effect.brightness * 100)}%` : "") +
        (effect?.mirror ? ", mirrored" : "") + " · strips " +
        (c?.lights?.strips ?? []).map((x) => network ? `${x.numLights}` : `pin ${x.pin}: ${x.numLights}`).join(", ");
      (el.children[2] as HTMLElement).textContent = c?.error ?? "";
      drawStrip(el.children[3] as HTMLElement, l.pixels);
    });

  syncList(byId("viewers"), s.viewers, (v) => v.info?.instanceId?.id ?? "",
    () => h("div", { class: "row" }, h("span", { class: "dot" }), h("span", { class: "mono" }), h("span", { class: "dim" })),
    (el, v) => {
      const ok = v.info?.state === 0;
      el.children[0].className = `dot ${ok ? "ok" : "bad"}`;
      el.children[1].textContent = v.info?.instanceId?.id ?? "";
      const n = subs.filter((x) => x.instanceId?.id === v.info?.instanceId?.id).length;
      el.children[2].textContent = `${ok ? "connected" : "disconnected"} · ${n} subscriptions`;
    });
}

// ------------------------------------------------------------ start
byId("session").textContent = session;
void loadDevices();
void refreshSessions();
setInterval(() => {
  if (document.visibilityState === "visible") void refreshSessions();
}, SESSIONS_EVERY_MS);
if (session) watch();
