import type { AudioAnalysisResult } from "../gen/analysis_pb";

/** How many painted results ?trace=1 keeps in window.zarboTrace. */
const TRACE_KEEP = 2000;
/** Results held for painting at most (a hidden tab paints nothing). */
const QUEUE_KEEP = 600;

export interface TraceEntry {
  analyzer: string;
  sequence: number;
  capture_time_us: number;
  painted_ms: number;
}

/** Where a result is due on the page's clock, in epoch milliseconds. */
export type DueAt = (captureTimeUs: number) => number | undefined;

/**
 * Paints each result in the animation frame nearest to its playout time,
 * capture time plus the session's delay on the page's clock. A result that
 * arrives after that moment is painted in the next frame and counted late;
 * one without a capture time, or before the clock is known, is painted in
 * the next frame and not counted.
 */
export class Playout {
  delayMs = 0;
  received = 0;
  late = 0;
  private queue: { due: number; result: AudioAnalysisResult }[] = [];
  private frameMs = 1000 / 60;
  private lastFrame = 0;
  private scheduled = false;
  private readonly trace: TraceEntry[] | undefined;

  constructor(
    private readonly dueAt: DueAt,
    private readonly paint: (r: AudioAnalysisResult) => void,
    trace: boolean,
  ) {
    if (trace) {
      this.trace = [];
      (window as unknown as { zarboTrace: TraceEntry[] }).zarboTrace = this.trace;
    }
  }

  push(result: AudioAnalysisResult): void {
    this.received++;
    const capture = Number(result.captureTimeUs);
    const at = capture > 0 ? this.dueAt(capture + this.delayMs * 1000) : undefined;
    const now = performance.timeOrigin + performance.now();
    let due = now;
    if (at !== undefined) {
      if (at < now) this.late++;
      else due = at;
    }
    // Results come nearly in order: insert from the back.
    let i = this.queue.length;
    while (i > 0 && this.queue[i - 1].due > due) i--;
    this.queue.splice(i, 0, { due, result });
    if (this.queue.length > QUEUE_KEEP) this.queue.shift();
    this.schedule();
  }

  /** The share of results that arrived after their playout time. */
  get lateShare(): number {
    return this.received ? this.late / this.received : 0;
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame((t) => this.frame(t));
  }

  private frame(t: number): void {
    this.scheduled = false;
    if (this.lastFrame) {
      const dt = t - this.lastFrame;
      if (dt > 4 && dt < 100) this.frameMs += (dt - this.frameMs) * 0.1;
    }
    this.lastFrame = t;
    const now = performance.timeOrigin + performance.now();
    // This frame is the nearest one to everything due before the middle of
    // the gap to the next.
    const until = now + this.frameMs / 2;
    let n = 0;
    while (n < this.queue.length && this.queue[n].due <= until) n++;
    for (const { result } of this.queue.splice(0, n)) {
      this.paint(result);
      if (this.trace) {
        this.trace.push({
          analyzer: result.result.case ?? "",
          sequence: Number(result.sequence),
          capture_time_us: Number(result.captureTimeUs),
          painted_ms: performance.timeOrigin + performance.now(),
        });
        if (this.trace.length > TRACE_KEEP) this.trace.splice(0, this.trace.length - TRACE_KEEP);
      }
    }
    if (this.queue.length) this.schedule();
  }
}
