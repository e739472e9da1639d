import { createClient } from "@connectrpc/connect";
import type { Transport } from "@connectrpc/connect";
import type { AudioAnalysisResult } from "../gen/analysis_pb";
import { RemoteViewer, type SessionSettings } from "../gen/remote_pb";
import { sessionHeaders } from "../shared/transport";

export type LinkState = "connecting" | "connected" | "reconnecting" | "stalled";

export interface LinkEvents {
  state(state: LinkState, detail: string): void;
  assigned(token: string, instanceId: string): void;
  result(result: AudioAnalysisResult): void;
  settings(settings: SessionSettings): void;
}

/** Shown as "stalled" after this long without any update or heartbeat. */
export const STALL_MS = 10_000;
/** A stream silent for this long is given up and opened anew. */
const ABANDON_MS = 25_000;
const RETRY_FIRST_MS = 250;
const RETRY_MAX_MS = 2_000;

/**
 * A viewer's update stream that stays up by itself: after a dropped stream
 * or a server restart it connects again with the session token and
 * instance identifier it was assigned, so it keeps its place in the session.
 */
export class ViewerLink {
  private readonly client;
  private token: string | undefined;
  private instanceId: string | undefined;
  private lastHeard = 0;
  private current: LinkState = "connecting";
  private abort: AbortController | undefined;
  private stopped = false;

  constructor(transport: Transport, private readonly events: LinkEvents, token?: string, instanceId?: string) {
    this.client = createClient(RemoteViewer, transport);
    this.token = token;
    this.instanceId = instanceId;
  }

  start(): void {
    void this.run();
    setInterval(() => this.watchSilence(), 1000);
  }

  stop(): void {
    this.stopped = true;
    this.abort?.abort();
  }

  private setState(state: LinkState, detail = ""): void {
    this.current = state;
    this.events.state(state, detail);
  }

  private watchSilence(): void {
    if (this.current !== "connected" && this.current !== "stalled") return;
    const silent = performance.now() - this.lastHeard;
    if (silent > ABANDON_MS) this.abort?.abort();
    else if (silent > STALL_MS && this.current === "connected") this.setState("stalled");
  }

  private async run(): Promise<void> {
    let delay = RETRY_FIRST_MS;
    while (!this.stopped) {
      this.abort = new AbortController();
      let detail = "the stream ended";
      try {
        const updates = this.client.connect(
          {},
          { headers: sessionHeaders(this.token, this.instanceId), signal: this.abort.signal },
        );
        for await (const u of updates) {
          this.lastHeard = performance.now();
          if (this.current !== "connected") this.setState("connected");
          delay = RETRY_FIRST_MS;
          switch (u.update.case) {
            case "assignment": {
              this.token = u.update.value.sessionToken?.token ?? this.token;
              this.instanceId = u.update.value.instanceId?.id ?? this.instanceId;
              if (this.token && this.instanceId) this.events.assigned(this.token, this.instanceId);
              break;
            }
            case "audioAnalysisResult":
              this.events.result(u.update.value);
              break;
            case "settings":
              this.events.settings(u.update.value);
              break;
          }
        }
      } catch (e) {
        detail = e instanceof Error ? e.message : String(e);
      }
      if (this.stopped) return;
      this.setState("reconnecting", detail);
      await new Promise((r) => setTimeout(r, delay));
      delay = Math.min(delay * 2, RETRY_MAX_MS);
    }
  }
}
