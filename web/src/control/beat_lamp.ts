/**
 * Small lamps that flash on a beat tracker's beats. The session status
 * comes four times a second, too seldom to carry each beat, so every status
 * re-anchors a local beat clock (tempo and phase) and the lamps run on it
 * between statuses.
 */

const LIT_FRACTION = 0.15; // of a beat period

interface Lamp {
  el: HTMLElement;
  periodMs: number;
  anchorMs: number; // a moment at which a beat fell
  lit: boolean;
}

export class BeatLamps {
  private lamps = new Map<string, Lamp>();
  private running = false;

  /** Follows the tracker `key` with lamp `el`: off while there is no tempo. */
  follow(key: string, el: HTMLElement | null, bpm: number | undefined, phase: number | undefined): void {
    if (!el || bpm === undefined || phase === undefined || !(bpm > 0)) {
      const old = this.lamps.get(key);
      if (old) old.el.classList.remove("on");
      this.lamps.delete(key);
      return;
    }
    const periodMs = 60000 / bpm;
    const prev = this.lamps.get(key);
    this.lamps.set(key, {
      el, periodMs, anchorMs: performance.now() - phase * periodMs, lit: prev?.el === el ? prev.lit : false,
    });
    if (!this.running) {
      this.running = true;
      requestAnimationFrame((t) => this.frame(t));
    }
  }

  private frame(now: number): void {
    for (const [key, lamp] of this.lamps) {
      if (!lamp.el.isConnected) {
        this.lamps.delete(key);
        continue;
      }
      const beats = (now - lamp.anchorMs) / lamp.periodMs;
      const lit = beats - Math.floor(beats) < LIT_FRACTION;
      if (lit && !lamp.lit) lamp.el.dataset.beats = String(Number(lamp.el.dataset.beats ?? "0") + 1);
      if (lit !== lamp.lit) lamp.el.classList.toggle("on", lit);
      lamp.lit = lit;
    }
    if (this.lamps.size === 0) {
      this.running = false;
      return;
    }
    requestAnimationFrame((t) => this.frame(t));
  }
}
