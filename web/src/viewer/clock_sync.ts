import { createClient } from "@connectrpc/connect";
import type { Transport } from "@connectrpc/connect";
import { RemoteViewer } from "../gen/remote_pb";
import { ClockOffsetEstimator } from "./clock_offset";

/** Exchanges at connect, a few at a time, then one every TRICKLE_MS. */
const BURST = 48;
const BURST_PARALLEL = 4;
const TRICKLE_MS = 500;

/** The page's own clock in microseconds since the Unix epoch. */
export function pageClockUs(): number {
  return (performance.timeOrigin + performance.now()) * 1000;
}

/**
 * Keeps the page's estimate of the server's clock with SyncClock exchanges:
 * a burst when it starts, then a steady trickle, so the estimate settles
 * within seconds and follows drift afterwards.
 */
export class ClockSync {
  readonly estimate = new ClockOffsetEstimator();
  private readonly client;
  private stopped = false;

  constructor(transport: Transport) {
    this.client = createClient(RemoteViewer, transport);
  }

  start(): void {
    void this.run();
  }

  stop(): void {
    this.stopped = true;
  }

  /** The server's time `serverUs` on the page's clock, in milliseconds. */
  toPageMs(serverUs: number): number {
    return (serverUs - this.estimate.offsetUs) / 1000;
  }

  private async once(): Promise<void> {
    const clientSend = pageClockUs();
    try {
      const r = await this.client.syncClock({ clientSendUs: BigInt(Math.round(clientSend)) });
      this.estimate.add({
        clientSend,
        serverReceive: Number(r.serverReceiveUs),
        serverSend: Number(r.serverSendUs),
        clientReceive: pageClockUs(),
      });
    } catch {
      await new Promise((r) => setTimeout(r, TRICKLE_MS));
    }
  }

  private async run(): Promise<void> {
    let left = BURST;
    const worker = async () => {
      while (left-- > 0 && !this.stopped) await this.once();
    };
    await Promise.all(Array.from({ length: BURST_PARALLEL }, worker));
    while (!this.stopped) {
      await new Promise((r) => setTimeout(r, TRICKLE_MS));
      await this.once();
    }
  }
}
