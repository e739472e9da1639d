/** Band levels of about 1 fill a bar; a little headroom above that. */
const FULL_SCALE = 1.15;
const BACKGROUND = "#07080c";
/** Test hooks on the canvas are refreshed at most this often. */
const HOOK_INTERVAL_MS = 100;
/** Without new values for this long the bars sink to silence. */
const FORGET_MS = 1000;

/** Number text for the canvas's data attributes: short, and parseFloat-able. */
function hookText(v: number): string {
  return Number.isFinite(v) ? String(Number(v.toPrecision(4))) : "0";
}

/**
 * Draws the latest spectrum on a canvas once per display frame. Bars rise
 * at once and fall smoothly, so a 60-per-second stream looks steady at any
 * refresh rate. The canvas also carries the latest raw values for tests.
 */
export class SpectrumView {
  private latest: number[] = [];
  private volume = 0;
  private shown: number[] = [];
  private heardAt = 0;
  private hookAt = 0;
  private hookDirty = false;
  private lastFrame = 0;
  private meterShown = -1;
  private running = false;
  private painted: number[] = []; // bar heights on the canvas, in pixels
  private paintedSize = 0;
  private colors: string[] = [];
  private readonly ctx: CanvasRenderingContext2D;

  constructor(private readonly canvas: HTMLCanvasElement, private readonly meter: HTMLElement) {
    this.ctx = canvas.getContext("2d", { alpha: false })!;
    new ResizeObserver(() => this.resize()).observe(canvas);
    this.resize();
  }

  push(values: readonly number[], volume: number): void {
    if (this.heardAt === 0) performance.mark("zarbo:first-result");
    this.latest = Array.from(values);
    this.volume = volume;
    this.heardAt = performance.now();
    this.hookDirty = true;
    this.start();
  }

  /** Draws the latest values now: called from an animation frame, so the
   * values show in the frame that painted them. */
  drawNow(): void {
    this.frame(performance.now());
  }

  /** Draws on every display frame until the bars have settled. */
  start(): void {
    if (this.running) return;
    this.running = true;
    this.lastFrame = 0;
    const tick = (now: number) => {
      this.running = this.frame(now);
      if (this.running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }

  private resize(): void {
    const dpr = Math.min(window.devicePixelRatio || 1, 2);
    const w = Math.max(1, Math.round(this.canvas.clientWidth * dpr));
    const h = Math.max(1, Math.round(this.canvas.clientHeight * dpr));
    if (this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
      this.start(); // a resized canvas is blank until drawn again
    }
  }

  /** One display frame; false once nothing is left to change. */
  private frame(now: number): boolean {
    const first = this.lastFrame === 0;
    const dt = Math.min(100, now - (this.lastFrame || now));
    this.lastFrame = now;
    const fresh = now - this.heardAt < FORGET_MS;
    const n = this.latest.length;
    if (this.shown.length !== n) this.shown = new Array(n).fill(0);
    // Falls by about two thirds in 100 ms, independent of the frame rate.
    const fall = Math.pow(0.34, dt / 100);
    let moving = false;
    for (let i = 0; i < n; i++) {
      const target = fresh ? Math.max(0, this.latest[i]) : 0;
      const next = target >= this.shown[i] ? target : target + (this.shown[i] - target) * fall;
      if (Math.abs(next - this.shown[i]) > 1e-4 || next > 1e-3) moving = true;
      this.shown[i] = next;
    }
    if (moving || first) this.draw();
    // Style changes cost a style pass: only for a visible step.
    const level = Math.round((fresh ? Math.min(1, Math.max(0, this.volume)) : 0) * 500) / 500;
    if (level !== this.meterShown) {
      this.meterShown = level;
      this.meter.style.transform = `scaleY(${level})`;
    }
    if (this.hookDirty && now - this.hookAt >= HOOK_INTERVAL_MS) {
      this.hookAt = now;
      this.hookDirty = false;
      this.canvas.dataset.values = this.latest.map(hookText).join(",");
      this.canvas.dataset.volume = hookText(this.volume);
    }
    return fresh || moving || this.hookDirty;
  }

  /**
   * Paints only what changed since the last frame: the rows a bar grew
   * into or shrank out of. Software-rendered canvases (and the compositor
   * behind them) then touch a few thousand pixels a frame, not all of them.
   */
  private draw(): void {
    const { ctx, canvas, shown } = this;
    const w = canvas.width, h = canvas.height, n = shown.length;
    if (this.painted.length !== n || this.paintedSize !== w * 65536 + h) {
      ctx.fillStyle = BACKGROUND;
      ctx.fillRect(0, 0, w, h);
      this.painted = new Array(n).fill(0);
      this.paintedSize = w * 65536 + h;
      this.colors = Array.from({ length: n }, (_, i) => `hsl(${190 + (150 * i) / Math.max(1, n - 1)} 85% 55%)`);
    }
    const slot = w / n;
    const gap = Math.max(1, Math.floor(slot * 0.18));
    const barW = Math.max(1, Math.round(slot) - gap);
    for (let i = 0; i < n; i++) {
      const barH = Math.round(Math.min(1, shown[i] / FULL_SCALE) * (h - 4));
      const old = this.painted[i];
      if (barH === old) continue;
      const x = Math.round(i * slot) + Math.floor(gap / 2);
      ctx.fillStyle = barH > old ? this.colors[i] : BACKGROUND;
      ctx.fillRect(x, h - Math.max(barH, old), barW, Math.abs(barH - old));
      this.painted[i] = barH;
    }
  }
}
